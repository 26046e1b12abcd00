// The configuration exchange: the first message exchange on a connected
// socket. The session sends a fixed Config message and keeps what the
// gateway answers: the database's limits, feature levels and version
// (`config`), the gateway's capabilities (`gtwConfig`), and the logon
// mechanisms that gateway and client share (handed to the security bridge).
//
// The exchange does not touch a socket itself: the caller passes the
// transport's send-and-receive for the socket and context it chose (the
// chosen socket during the logon, or a candidate socket while the connect
// vets sockets), so the same exchange serves both.
#pragma once

#include <cstdint>
#include <functional>

#include "corvantasql/wire/config_records.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

class corvantaConnection;
class driverContext;

// One message exchange as the transport provides it: sends the request
// message and returns the whole reply message (52-byte header and body, in
// the clear), or the exchange's error. The transport checks the reply's
// declared body length against its bound before it allocates the body.
using messageExchange = std::function<plat::Result<plat::Bytes>(plat::ByteView abRequest)>;

// The client's configuration parcel: always the same 54 bytes.
plat::Bytes makeClientConfigParcel();

// The Config request message (class Request, kind Config, request number
// 0) stamped with the session's numbers; it takes one nonce.
plat::Bytes makeConfigMessage(corvantaConnection& con);

// Decodes the body of a Config Response parcel into a new record. A body
// too short for its fixed part, or an item cut short or running past the
// body, is a malformed parcel: the error says so and the record is empty.
plat::Result<config> parseConfigResponse(const driverContext& con, plat::ByteView abBody);

// Decodes a gateway configuration parcel, from its header on, into a new
// record; malformed input as above.
plat::Result<gtwConfig> parseGtwConfig(const driverContext& con, plat::ByteView abParcel);

// Runs the exchange: on success m_config holds the new record, m_gtwConfig
// the gateway record when the reply held one, and the security bridge has
// seen every mechanism parcel (its record in m_pSecurity). An error of the
// exchange itself is returned unchanged and leaves the records as they
// were.
plat::Error configMessageHandshake(corvantaConnection& con, const messageExchange& fnExchange);

}  // namespace corvantasql
