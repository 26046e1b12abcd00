/*
 * Turns a connection text into a session wrapped for the generic SQL layer, and registers the
 * driver object that does so. Open parses the text first, since the parsed parameters decide
 * whether it traces, then logs on and hands the session to the wrapper. Registration runs once per
 * process.
 */
#include "corvantasql/driver/driver.h"

#include <mutex>

#include "corvantasql/driver/driver_connection.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/conparams.h"
#include "corvantasql/base/log.h"
#include "platform/format.h"

namespace corvantasql {

plat::Result<std::shared_ptr<plat::SqlDriverConn>> corvantaDriver::Open(std::string_view sConnectionText) {
  auto [params, errParse] = ParseConParams(sConnectionText);
  if (errParse) return {nullptr, errParse};
  const bool bTrace = params.hasTraceLog();
  if (bTrace) traceLog("> enter Driver.Open");
  auto [con, err] = newCorvantaConnection(params, &executeSessionCommand);
  if (bTrace) {
    // Written before the error check, so a failed logon also leaves a line, with <nil> for the
    // connection.
    traceLog(con ? plat::Logf("< leave Driver.Open %v", *con) : plat::LogText("< leave Driver.Open <nil>"));
  }
  if (err) return {nullptr, err};
  return {std::make_shared<corvantaDriverConnection>(std::move(con)), Error()};
}

void registerCorvantaDriver() {
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    // The name is ours alone, so registering it once cannot fail.
    (void)plat::RegisterSqlDriver(std::string(kDriverName), std::make_shared<corvantaDriver>());
  });
}

}  // namespace corvantasql
