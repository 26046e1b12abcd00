// The parcels with which the database reports how a statement or a request
// ended (Success, StatementStatus, Failure, Error), the judgement of a whole
// reply by its first parcel, and the session facts of the logon (Assign
// reply, logon sequence number, security policy).
//
// Each operation takes one parcel from its header on (a whole message where
// it says so) and never reads past the bytes given or past the parcel's own
// declared length. A parcel too short for its fields, or whose texts or
// extensions run past it, is malformed: the result's error then says so in
// the driver's error form, and nothing of the parcel is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

class driverContext;

// How a statement ended, as Success and StatementStatus parcels tell it.
struct statementOutcome {
  uint32_t m_uStatementNumber = 0;
  uint16_t m_uActivityType = 0;
  uint64_t m_uActivityCount = 0;
  uint16_t m_uWarningCode = 0;  // the last warning's code for a statement status
  std::string m_sRawWarningMsg;
  plat::ErrorText m_sWarningMsg;  // "[Corvanta Database] [Warning N] text" lines, or empty
};

// What an Error or Failure parcel tells when it counts as a warning.
struct warningOutcome {
  uint16_t m_uWarningCode = 0;
  std::string m_sRawWarningMsg;
  plat::ErrorText m_sWarningMsg;
};

// The fields of a Failure, Error or statement-error parcel.
struct errorParcelDetails {
  uint16_t m_uErrorCode = 0;
  std::string m_sErrorMsg;
  uint16_t m_uStatementNumber = 0;
};

// A Success parcel. Its warning code is returned also when its text is
// empty.
plat::Result<statementOutcome> processSuccessParcel(const driverContext& con, plat::ByteView abParcel);

// A StatementStatus parcel. A non-zero status gives the statement's numbers
// without warnings and driver error 549; otherwise the warning extensions
// are gathered, one line per warning with text.
plat::Result<statementOutcome> processStatementStatusParcel(const driverContext& con, plat::ByteView abParcel);

// Statement number, error code and message of a Failure, Error or
// statement-error parcel; no log line.
plat::Result<errorParcelDetails> retrieveErrorParcelDetails(const driverContext& con, plat::ByteView abParcel);

// A Failure or Error parcel: codes 3514 and 3747 are warnings (no error);
// any other code is the database error chained to the cause.
plat::Result<warningOutcome> processErrorParcel(const driverContext& con, const plat::Error& cause,
                                                plat::ByteView abParcel);

// Judges a whole reply message (header and parcels) by its first parcel:
// Success is fine, Failure and Error are the database error, a statement
// status with a non-zero status is error 549, and any other parcel (or none)
// is an error only when bResultRequired.
plat::Error processMessageSuccessOrError(const driverContext& con, plat::ByteView abMessage,
                                         bool bResultRequired);

// The session facts of the logon, as the parcels give them; the session
// stores them (session/logon_facts.h).
struct lsnFacts {
  uint16_t m_uCookedFlavor = 0;
  uint32_t m_uLogonSequenceNumber = 0;
};
struct securityPolicyFacts {
  uint16_t m_uCookedFlavor = 0;
  uint8_t m_uSecurityRequired = 0;
  uint8_t m_uConfidentialityRequired = 0;
  uint32_t m_uSecurityLevel = 0;
};

// An LSN parcel: its logon sequence number.
plat::Result<lsnFacts> readLSNParcel(const driverContext& con, plat::ByteView abParcel);

// A security-policy parcel: whether security and confidentiality are
// required, and the security level.
plat::Result<securityPolicyFacts> readSecurityPolicyParcel(const driverContext& con, plat::ByteView abParcel);

// The parcels of an Assign reply, after its header: the host id when the
// first parcel is an Assign response, none for any other first parcel.
plat::Result<std::optional<uint16_t>> readAssignHostID(const driverContext& con, plat::ByteView abParcels);

}  // namespace corvantasql
