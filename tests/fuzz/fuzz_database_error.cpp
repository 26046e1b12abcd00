// Any bytes handed over as an Error or Failure parcel must give an error
// (the database error, or a driver error for a malformed parcel), never a
// crash or a read past the bytes given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvantasql/session/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static corvantasql::corvantaConnection* const s_pCon = new corvantasql::corvantaConnection();
  // An exact-size copy, so that a read past the end is caught.
  std::vector<uint8_t> ab(pData, pData + nSize);
  plat::Error err = s_pCon->makeDatabaseError(ab);
  if (!err || err.text().empty()) __builtin_trap();
  const bool bDatabase = err.text().find("] [Corvanta Database] [Error ") != std::string::npos;
  const bool bDriver = err.text().find("] [Corvanta SQL Driver] Malformed ") != std::string::npos;
  if (bDatabase == bDriver) __builtin_trap();
  int64_t nCode = s_pCon->getErrorCode(err);
  if (nCode < 0 || nCode > 0xffff || (bDriver && nCode != 0)) __builtin_trap();
  return 0;
}
