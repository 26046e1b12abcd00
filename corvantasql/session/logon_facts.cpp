/*
 * Copies what the wire readers decode into the session object. The two parcel functions let a
 * reader take the bytes apart into a result of its own, return the reader's error if there is one,
 * and only then write to con, so their debug lines print values already stored.
 * parseAssignResponse works on a whole message instead and stores in two steps, header first and
 * then the parcel behind it.
 */
#include "corvantasql/session/logon_facts.h"

#include "corvantasql/base/log.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/wire/status_parcels.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

Error processLSNParcel(corvantaConnection& con, plat::ByteView abParcel) {
  plat::Result<lsnFacts> lsn = readLSNParcel(con, abParcel);
  if (lsn.err) return lsn.err;
  con.m_uLogonSequenceNumber = lsn.value.m_uLogonSequenceNumber;
  if (con.hasDebugLog()) {
    debugLog(plat::Logf("processLSNParcel: %v %v m_uLogonSequenceNumber=%v", con,
                           nameOf(FLAVOR, lsn.value.m_uCookedFlavor), con.m_uLogonSequenceNumber));
  }
  return Error();
}

Error processSecurityPolicyParcel(corvantaConnection& con, plat::ByteView abParcel) {
  plat::Result<securityPolicyFacts> policy = readSecurityPolicyParcel(con, abParcel);
  if (policy.err) return policy.err;
  const securityPolicyFacts& f = policy.value;
  // The three fields change together, after the only check that can fail, so con does not end up
  // with a mix of an old and a new policy.
  con.m_uSecurityRequired = f.m_uSecurityRequired;
  con.m_uConfidentialityRequired = f.m_uConfidentialityRequired;
  con.m_uSecurityLevel = f.m_uSecurityLevel;
  if (con.hasDebugLog()) {
    debugLog(plat::Logf(
        "processSecurityPolicyParcel: %v %v con.m_uSecurityRequired=%v con.m_uConfidentialityRequired=%v "
        "con.m_uSecurityLevel=%v",
        con, nameOf(FLAVOR, f.m_uCookedFlavor), con.m_uSecurityRequired, con.m_uConfidentialityRequired,
        con.m_uSecurityLevel));
  }
  return Error();
}

Error parseAssignResponse(corvantaConnection& con, plat::ByteView abMessage) {
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter parseAssignResponse %v", con.String()));
  // Failures are collected here rather than returned at once, so that the leave line is traced on
  // every path.
  Error err;
  plat::Result<MessageHeader> header = readMessageHeader(abMessage);
  if (header.err) {
    err = con.makeDriverError(header.err, "Malformed Assign reply");
  } else {
    // Stored before the host id is looked for: an error from readAssignHostID returns with the new
    // session number already in con.
    con.m_uSessionNumber = header.value.uSessionNumber;
    if (con.hasDebugLog()) debugLog(plat::Logf("Session Number = %v", con.m_uSessionNumber));

    plat::Result<std::optional<uint16_t>> hostID = readAssignHostID(con, abMessage.subspan(MESSAGE_HEADER_LENGTH));
    if (hostID.err) {
      err = hostID.err;
    } else if (hostID.value) {
      // An empty optional is not an error; con then keeps the host id it had.
      con.m_uHostID = *hostID.value;
    }
  }
  if (con.hasTraceLog()) traceLog(plat::Logf("< leave parseAssignResponse %v", con.String()));
  return err;
}

}  // namespace corvantasql
