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
  // unchanged), then logs a session on with newCorvantaConnection. The
  // session is counted from here on, so that its rows can hold it.
  plat::Result<std::shared_ptr<plat::SqlDriverConn>> Open(std::string_view sConnectionText) override;
};

// Registers one corvantaDriver under "corvanta", having installed the
// SQL operations its connections run (connection_sql.h); later calls do
// nothing. The library's start-up calls it after building the tables.
void registerCorvantaDriver();

}  // namespace corvantasql
