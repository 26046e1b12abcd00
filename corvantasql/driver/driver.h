// The driver object registered with the generic SQL layer under the name
// "corvanta": the layer calls its Open whenever a pool opened with that
// name needs a connection. It has no state and serves every connection.
#pragma once

#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/sql_driver.h"

namespace corvantasql {

inline constexpr std::string_view kDriverName = "corvanta";

class corvantaDriver : public plat::SqlDriver {
 public:
  // Parses the connection text (its error comes back at once and
  // unchanged), then logs a session on with newCorvantaConnection, its
  // session commands run through the request path. The connection that
  // comes back owns the session (driver_connection.h).
  plat::Result<std::shared_ptr<plat::SqlDriverConn>> Open(std::string_view sConnectionText) override;
};

// Registers one corvantaDriver under "corvanta"; later calls do nothing.
// The driver's assembly (assembly.h) calls it.
void registerCorvantaDriver();

}  // namespace corvantasql
