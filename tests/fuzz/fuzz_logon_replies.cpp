// The logon's replies: the first byte chooses the reply (Assign, single-
// sign-on or Connect), the rest is the whole message. Any bytes must end in
// a token or an error in the driver's or the database's form, never a read
// past the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/session/logon.h"
#include "corvantasql/session/logon_facts.h"
#include "corvantasql/wire/status_parcels.h"
#include "fuzz_support.h"

using namespace corvantasql;
using namespace fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  corvantaConnection& con = sessionWithoutSocket();
  if (nSize == 0) return 0;
  const uint8_t uChoice = pData[0] % 3;
  const std::vector<uint8_t> ab(pData + 1, pData + nSize);
  if (uChoice == 2) {
    if (processMessageSuccessOrError(con, ab, true)) return 0;
    plat::Error err = processConnectReplyParcels(con, ab);
    if (err) check(isDriverOrDatabaseError(err));
    return 0;
  }
  if (uChoice == 0) (void)parseAssignResponse(con, ab);
  plat::Result<plat::Bytes> body = ssoResponseOfReply(con, ab, uChoice == 0);
  if (body.err) {
    check(isDriverOrDatabaseError(body.err));
    check(body.value.empty());
    return 0;
  }
  check(body.value.size() < ab.size());
  plat::Result<plat::Bytes> token = parseSSOResponseToken(con, body.value);
  if (token.err) {
    check(isDriverOrDatabaseError(token.err));
  } else {
    check(token.value.size() + 6 <= body.value.size());
  }
  return 0;
}
