// The status parcels: the first byte chooses the operation, the rest is
// the parcel (or the reply message). Any bytes must end in a result or an
// error in the driver's form, never a read past the bytes or the parcel's
// declared length; refused parcels return nothing of their content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/session/logon_facts.h"
#include "corvantasql/wire/status_parcels.h"
#include "fuzz_support.h"

using namespace corvantasql;
using namespace fuzzing;

namespace {

void checkOutcome(const plat::Result<statementOutcome>& r, bool bMayHaveNumbersWithError) {
  if (!r.err) return;
  check(isDriverOrDatabaseError(r.err));
  check(r.value.m_uWarningCode == 0 && r.value.m_sRawWarningMsg.empty() && r.value.m_sWarningMsg.empty());
  if (!bMayHaveNumbersWithError) check(r.value.m_uStatementNumber == 0 && r.value.m_uActivityCount == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  corvantaConnection& con = sessionWithoutSocket();
  if (nSize == 0) return 0;
  const uint8_t uChoice = pData[0];
  const std::vector<uint8_t> ab(pData + 1, pData + nSize);

  switch (uChoice % 8) {
    case 0:
      checkOutcome(processSuccessParcel(con, ab), false);
      break;
    case 1: {
      plat::Result<statementOutcome> r = processStatementStatusParcel(con, ab);
      // Error 549 keeps the statement's numbers.
      checkOutcome(r, r.err && r.err.text().find("[Error 549]") != std::string::npos);
      if (!r.err && !r.value.m_sWarningMsg.empty()) check(!r.value.m_sRawWarningMsg.empty());
      break;
    }
    case 2: {
      plat::Result<errorParcelDetails> r = retrieveErrorParcelDetails(con, ab);
      if (r.err) check(isDriverOrDatabaseError(r.err) && r.value.m_sErrorMsg.empty());
      else check(r.value.m_sErrorMsg.size() + 8 <= ab.size());
      break;
    }
    case 3: {
      const plat::Error cause = plat::Error::New("cause");
      plat::Result<warningOutcome> r = processErrorParcel(con, cause, ab);
      if (r.err) {
        check(isDriverOrDatabaseError(r.err) && r.err.is(cause) && r.value.m_uWarningCode == 0);
      } else {
        check(r.value.m_uWarningCode == 3514 || r.value.m_uWarningCode == 3747);
      }
      break;
    }
    case 4:
    case 5: {
      plat::Error err = processMessageSuccessOrError(con, ab, uChoice % 8 == 5);
      if (err) check(isDriverOrDatabaseError(err));
      break;
    }
    case 6: {
      const uint32_t uLSN = con.m_uLogonSequenceNumber;
      plat::Error err = (uChoice & 0x80) ? processSecurityPolicyParcel(con, ab) : processLSNParcel(con, ab);
      if (err) check(isDriverOrDatabaseError(err) && con.m_uLogonSequenceNumber == uLSN);
      break;
    }
    case 7: {
      const uint32_t uSession = con.m_uSessionNumber;
      plat::Error err = parseAssignResponse(con, ab);
      if (ab.size() < 52) check(err && con.m_uSessionNumber == uSession);
      if (err) check(isDriverOrDatabaseError(err));
      break;
    }
  }
  return 0;
}
