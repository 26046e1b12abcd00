// The configuration exchange of a session: it sends the Config message and
// keeps what the gateway answers in the session (the records of
// wire/config_exchange.h), and hands the logon mechanisms that gateway and
// client share to the security bridge.
#pragma once

#include "corvantasql/wire/config_exchange.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

class corvantaConnection;

// The Config request message (class Request, kind Config, request number
// 0) stamped with the session's numbers; it takes one nonce.
plat::Bytes makeConfigMessage(corvantaConnection& con);

// Runs the exchange: on success m_config holds the new record, m_gtwConfig
// the gateway record when the reply held one, and the security bridge has
// seen every mechanism parcel (its record in m_pSecurity). An error of the
// exchange itself is returned unchanged and leaves the records as they
// were.
plat::Error configMessageHandshake(corvantaConnection& con, const messageExchange& fnExchange);

}  // namespace corvantasql
