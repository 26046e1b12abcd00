// The session facts of the logon, stored in the session as the parcels of
// wire/status_parcels.h give them: the logon sequence number, the security
// policy, and the session number and host id of the Assign reply. A parcel
// that the reader refuses leaves the session as it was.
#pragma once

#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

class corvantaConnection;

// An LSN parcel: sets m_uLogonSequenceNumber.
plat::Error processLSNParcel(corvantaConnection& con, plat::ByteView abParcel);

// A security-policy parcel: sets m_uSecurityRequired,
// m_uConfidentialityRequired and m_uSecurityLevel.
plat::Error processSecurityPolicyParcel(corvantaConnection& con, plat::ByteView abParcel);

// The whole Assign reply: m_uSessionNumber from its header, whatever
// follows; m_uHostID from an Assign-response first parcel.
plat::Error parseAssignResponse(corvantaConnection& con, plat::ByteView abMessage);

}  // namespace corvantasql
