// The configuration exchange's parcels: the first message exchange on a
// connected socket sends a fixed Config message, and the gateway answers
// with the database's limits, feature levels and version (`config`), the
// gateway's capabilities (`gtwConfig`), and the logon mechanisms that
// gateway and client share. The exchange itself, which keeps the records
// in the session, is session/connection_config.h.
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

class driverContext;

// One message exchange as the transport provides it: sends the request
// message and returns the whole reply message (52-byte header and body, in
// the clear), or the exchange's error. The transport checks the reply's
// declared body length against its bound before it allocates the body.
using messageExchange = std::function<plat::Result<plat::Bytes>(plat::ByteView abRequest)>;

// The client's configuration parcel: always the same 54 bytes.
plat::Bytes makeClientConfigParcel();

// Decodes the body of a Config Response parcel into a new record. A body
// too short for its fixed part, or an item cut short or running past the
// body, is a malformed parcel: the error says so and the record is empty.
plat::Result<config> parseConfigResponse(const driverContext& con, plat::ByteView abBody);

// Decodes a gateway configuration parcel, from its header on, into a new
// record; malformed input as above.
plat::Result<gtwConfig> parseGtwConfig(const driverContext& con, plat::ByteView abParcel);

}  // namespace corvantasql
