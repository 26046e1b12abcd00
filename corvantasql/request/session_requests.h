// The requests that the driver's own code runs on a session it holds:
// a request for rows, a request for its outcome, and a session command.
// The driver's connection runs the generic SQL layer's requests through
// them as well, so that a request reads the same in the TRACE lines
// whoever sent it. Each makes a statement for its text, which holds the
// session counted; without a socket each fails with "Connection is closed"
// and touches no network.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "corvantasql/base/log.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/source_location.h"
#include "platform/sql_driver.h"

namespace corvantasql {

class corvantaConnection;

// A connection operation's enter and leave lines, both placed at the
// operation that opened the scope: "> enter LABEL CONNECTION", and with
// bSQL " sql=TEXT" behind it.
class sqlTraceScope {
 public:
  sqlTraceScope(const corvantaConnection& con, std::string_view sLabel, std::string_view sSQL = {},
                bool bSQL = false, const plat::SourceLocation& loc = plat::SourceLocation::current());
  ~sqlTraceScope();
  sqlTraceScope(const sqlTraceScope&) = delete;
  sqlTraceScope& operator=(const sqlTraceScope&) = delete;

 private:
  const corvantaConnection& m_con;
  bool m_bOn;
  std::string_view m_sLabel;
  std::string m_sSuffix;
  plat::SourceLocation m_loc;
};

// The request for its outcome (TRACE "ExecerContext.ExecContext").
plat::Result<std::shared_ptr<plat::SqlDriverResult>> execOnSession(const std::shared_ptr<corvantaConnection>& con,
                                                                   const plat::Context& ctx,
                                                                   std::string_view sRequestText,
                                                                   std::span<plat::NamedValue> args);
// The request for rows (TRACE "Conn.QueryContext" with the text).
plat::Result<std::shared_ptr<plat::SqlDriverRows>> queryOnSession(const std::shared_ptr<corvantaConnection>& con,
                                                                  const plat::Context& ctx,
                                                                  std::string_view sRequestText,
                                                                  std::span<plat::NamedValue> args);
// execOnSession with no bound values; only the error is kept. Requests the
// driver sends without a request context pass the background context.
plat::Error executeSessionCommand(const std::shared_ptr<corvantaConnection>& con, const plat::Context& ctx,
                                  std::string_view sRequestText);

}  // namespace corvantasql
