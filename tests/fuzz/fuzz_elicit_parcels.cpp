// The database's elicit parcels and the replies to an upload, from the
// network: a PCLELICITDATA or PCLELICITFILE parcel, then the bytes the peer
// answers the Elicit messages (and the Abort) with. Any bytes must give an
// upload's outcome or an error, never a crash, a hang or a read past the
// bytes; a value is taken out of the registry at most once; and a file is
// opened only under the one name the request text gives, which does not
// exist.
//
// Input: byte 0 chooses the kind of parcel, the server limits and the
// deferred value's length; bytes 1-2 give the parcel's length; then the
// parcel; the rest is the peer's stream, handed out in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "memory_conn.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/request/elicit_upload.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "fuzz_support.h"

using namespace corvantasql;
using namespace fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 3) return 0;
  const uint8_t bySelect = pData[0];
  const size_t nParcel = std::min<size_t>(plat::getU16(pData + 1), nSize - 3);
  const plat::ByteView abParcel(pData + 3, nParcel);
  const plat::ByteView abPeer(pData + 3 + nParcel, nSize - 3 - nParcel);

  // The parsers alone.
  plat::Result<int32_t> token = readElicitDataParcel(corvantaConnection(), abParcel);
  if (token.err) check(!token.err.text().empty());
  plat::Result<elicitFileRequest> file = readElicitFileParcel(corvantaConnection(), abParcel);
  if (file.err) check(!file.err.text().empty());
  else check(file.value.sFileName.size() + 10 <= abParcel.size());

  // An upload over a peer that answers with the rest of the input.
  auto pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it
  corvantaConnection& con = *pCon;
  con.m_socket = std::make_unique<MemoryConn>(abPeer.first(std::min<size_t>(abPeer.size(), 4)), abPeer,
                                               (bySelect & 0x80) != 0);
  // Limits of 0, 100, 101 or 164 bytes: none, too small, and chunks of 1
  // and 64 bytes.
  static constexpr uint32_t kLimits[] = {0, 100, 101, 164};
  con.m_config.M_uMaxUsingDataSizeInBytes = kLimits[(bySelect >> 1) & 3];
  con.m_config.M_uMaxRequestSizeInBytes = kLimits[(bySelect >> 3) & 3];
  const size_t nValue = size_t(bySelect >> 5) * 40;  // 0 to 280 bytes
  const int32_t nRegistered = con.registerDeferredLob(plat::Bytes(nValue, 0x5A));
  CorvantaRows rows;
  rows.m_con = pCon;
  rows.m_uRequestNumber = 7;
  rows.m_sNativeSQL = "CREATE FUNCTION f() EXTERNAL NAME '/nonexistent/cvt-fuzz/f.c'";

  elicitResult out = (bySelect & 1) ? processElicitFileParcel(rows, plat::Context(), abParcel)
                                    : processElicitDataParcel(rows, plat::Context(), abParcel);
  if (out.errCon) check(!out.errCon.text().empty());
  if (out.errFile) check(!out.errFile.text().empty());
  if (out.parcels.m_pMessage) {
    const plat::Bytes& ab = *out.parcels.m_pMessage;
    for (plat::ByteView v : out.parcels.m_aViews) {
      check(v.data() >= ab.data() && v.data() + v.size() <= ab.data() + ab.size());
    }
  }
  // A value that was elicited is gone from the registry.
  if (!(bySelect & 1) && !token.err && token.value == nRegistered && !out.errCon) {
    check(con.m_mapDeferredLobs.empty());
  }
  return 0;
}
