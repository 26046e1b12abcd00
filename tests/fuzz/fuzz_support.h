// What the fuzz targets share: the check that stops a run, the tests on
// where a view lies and what form an error has, and the session (and
// statement) without a socket that a target keeps for all its runs, so
// that a response running past its message ends with the transport's
// error instead of a Continue.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "corvantasql/session/connection.h"
#include "corvantasql/result/column_metadata.h"
#include "corvantasql/wire/vocab.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace fuzzing {

inline void check(bool b) {
  if (!b) std::abort();
}

// Whether abInner lies inside abOuter (an empty view lies anywhere).
inline bool inside(plat::ByteView abInner, plat::ByteView abOuter) {
  if (abInner.empty()) return true;
  return abInner.data() >= abOuter.data() && abInner.data() + abInner.size() <= abOuter.data() + abOuter.size();
}

inline bool isDriverOrDatabaseError(const plat::Error& err) {
  const std::string& s = err.text();
  return s.find("] [Corvanta SQL Driver] ") != std::string::npos ||
         s.find("] [Corvanta Database] [Error ") != std::string::npos;
}

// Built once and never destroyed: the runs share it, and the fuzzer may
// end the process from any run. Counted, as every session that rows hold
// is: the rows objects of a run hold it.
inline const std::shared_ptr<corvantasql::corvantaConnection>& countedSessionWithoutSocket() {
  static const std::shared_ptr<corvantasql::corvantaConnection>* const s_pCon =
      new std::shared_ptr<corvantasql::corvantaConnection>(std::make_shared<corvantasql::corvantaConnection>());
  return *s_pCon;
}

inline corvantasql::corvantaConnection& sessionWithoutSocket() { return *countedSessionWithoutSocket(); }

// A result column from three input bytes: an index into every field layout
// (with some types that cannot be decoded), a byte count and a scale.
inline corvantasql::columnMetadata columnFromBytes(const uint8_t* p) {
  static constexpr uint16_t kTypes[] = {400, 416, 852, 880, 408, 424, 448, 456, 688, 696, 844, 848, 860, 884,
                                        604, 452, 480, 484, 496, 500, 600, 692, 748, 752, 756, 760, 764, 768,
                                        772, 776, 800, 812, 824, 832, 836, 840, 404, 464, 888, 0};
  corvantasql::columnMetadata col;
  col.M_uCookedDataType = kTypes[p[0] % (sizeof kTypes / sizeof kTypes[0])];
  col.M_uRawDataType = col.M_uCookedDataType;
  col.M_uByteCount = p[1];
  col.M_uScale = p[2];
  col.M_sTypeName = std::string(corvantasql::dataTypeInfo(col.M_uCookedDataType).sTypeName);
  return col;
}

}  // namespace fuzzing
