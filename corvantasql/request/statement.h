// The statement and the exec result through which the generic SQL layer
// runs a request text on a connection. A statement holds its session,
// counted, and its text and nothing else: no prepared state, no parameter
// count, no result. Every request of the driver reaches newCorvantaRows
// through one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/sql_driver.h"

namespace corvantasql {

class corvantaConnection;
class CorvantaRows;

class corvantaStatement : public plat::SqlDriverStmt, public std::enable_shared_from_this<corvantaStatement> {
 public:
  // Never null: rows made for the statement hold it too, so that they
  // never outlive their session.
  std::shared_ptr<corvantaConnection> m_con;
  std::string m_sRequestText;  // as submitted, before escape translation

  // Runs the request for rows: newCorvantaRows with a result set expected.
  // The rows object comes back together with any error; a failed request's
  // entry in the rows-handle registry is removed.
  plat::Result<std::shared_ptr<plat::SqlDriverRows>> QueryContext(const plat::Context& ctx,
                                                                  std::span<plat::NamedValue> args) override;
  // Runs the request for its outcome: newCorvantaResult.
  plat::Result<std::shared_ptr<plat::SqlDriverResult>> ExecContext(const plat::Context& ctx,
                                                                   std::span<plat::NamedValue> args) override;
  // -1: the generic layer does not count the bound values.
  int NumInput() override;
  // Does nothing: the statement holds nothing to release.
  plat::Error Close() override;
  // The forms without a context. Query is deprecated and always fails; Exec
  // runs ExecContext under the background context.
  plat::Error Query(std::span<plat::NamedValue> args);
  plat::Result<std::shared_ptr<plat::SqlDriverResult>> Exec(std::span<plat::NamedValue> args);

  // "<connection> stmt=<address> sql=<request text>".
  std::string String() const;
};

void formatValue(std::string& out, const corvantaStatement& stmt, char verb);

// A statement for the text on the session, which must be given; the
// context is not used.
std::shared_ptr<corvantaStatement> newCorvantaStatement(std::shared_ptr<corvantaConnection> con,
                                                        const plat::Context& ctx, std::string_view sRequestText);

// The outcome of an exec call: its rows object, whose activity count is
// the number of rows affected.
class corvantaResult : public plat::SqlDriverResult {
 public:
  std::shared_ptr<CorvantaRows> m_rows;

  plat::Result<int64_t> RowsAffected() override;
  // The database reports no generated identifier this way.
  plat::Result<int64_t> LastInsertId() override;

  // "<rows> res=<address>".
  std::string String() const;
};

void formatValue(std::string& out, const corvantaResult& res, char verb);

// Runs the request without a result set expected. The result holds the
// rows object even when an error comes with it. On success the rows are
// closed before the result is returned (which ends the request on the
// database), except for a send-only request, whose response a later
// receive-only request reads.
plat::Result<std::shared_ptr<corvantaResult>> newCorvantaResult(const std::shared_ptr<corvantaStatement>& stmt,
                                                                const plat::Context& ctx,
                                                                std::span<plat::NamedValue> args);

// Makes the rows object of one request on the statement's connection and
// runs the request: escape translation, registration under its rows
// handle, dispatch (request_dispatch.cpp). The rows object comes back
// together with the error of a failed request.
plat::Result<std::shared_ptr<CorvantaRows>> newCorvantaRows(std::shared_ptr<corvantaStatement> stmt,
                                                            const plat::Context& ctx,
                                                            std::span<plat::NamedValue> args,
                                                            bool bResultSetExpected);

// Gives the rows what they read of the statement they run for: its session,
// counted, and its request text; the rows keep the statement alive.
void setRowsStatement(CorvantaRows& rows, std::shared_ptr<corvantaStatement> stmt);

// The bound values as TRACE lines show them: "[{name ordinal value} ...]".
std::string bindValuesText(std::span<plat::NamedValue> args);

}  // namespace corvantasql
