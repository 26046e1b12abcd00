// What every exchange of a request does with the database's answer, the
// Start exchange's as well as a procedure piece's or an elicited chunk's:
// the reply cut into its parcels, and the warnings that mean the request
// failed turned into its error.
#pragma once

#include <cstdint>
#include <string_view>

#include "corvantasql/wire/response_parcels.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

class CorvantaRows;
class corvantaConnection;

// The parcels of a reply message. A reply too short for its header is a
// malformed response, a driver error. When puRequestNumber is given it
// receives the header's request number as soon as the header is there, also
// when the parcels cannot be split. The parcels are logged under sTitle when
// the session logs DEBUG lines.
plat::Result<responseParcels> splitReplyParcels(const corvantaConnection& con, plat::Bytes abReply,
                                                std::string_view sTitle, uint32_t* puRequestNumber);

// The error a request ends with when the database answered it with one of
// the warnings that mean it did not do what was asked (5526, 5603, 7980);
// no error otherwise. The caller logs it, naming what it ran.
plat::Error warningAsError(const CorvantaRows& rows);

// Whether a statement of this activity type produces a result set (what a
// CSV export writes into a file).
bool producesResultSet(uint16_t uActivityType);

}  // namespace corvantasql
