// corvantaConnection's operations for the generic SQL layer, handed over
// to the installed table of them (sql_operations.h).
#include "corvantasql/session/sql_operations.h"

#include <atomic>

#include "corvantasql/session/connection.h"

namespace corvantasql {

namespace {

// Constant-initialised, so code that runs during static initialisation already reads null here.
std::atomic<connectionSqlOperations*> g_pConnectionSqlOperations{nullptr};

// The table, or the error of a connection that has none.
connectionSqlOperations* operationsOf(const corvantaConnection& con, Error& err) {
  // The error is written only when the pointer is null, so callers can decide on the returned
  // pointer alone. The pointer is read afresh for each operation: a table installed later serves
  // connections that already exist, and a replaced one may still be running calls that fetched it
  // earlier.
  connectionSqlOperations* p = getConnectionSqlOperations();
  if (p == nullptr) err = con.makeDriverError(Error(), "The SQL operations of the connection are not installed");
  return p;
}

}  // namespace

connectionSqlOperations* getConnectionSqlOperations() {
  return g_pConnectionSqlOperations.load(std::memory_order_acquire);
}

connectionSqlOperations* setConnectionSqlOperations(connectionSqlOperations* p) {
  // Release ordering publishes the table's contents to the acquire load above. The old pointer
  // goes back to the caller, which can reinstall it later; nothing is deleted here.
  return g_pConnectionSqlOperations.exchange(p, std::memory_order_acq_rel);
}

plat::Result<std::shared_ptr<plat::SqlDriverStmt>> corvantaConnection::Prepare(std::string_view sRequestText) {
  Error err;
  connectionSqlOperations* p = operationsOf(*this, err);
  // The null test must precede the call through p; the failure result pairs an empty statement
  // pointer with the error.
  if (p == nullptr) return {nullptr, err};
  return p->prepare(*this, sRequestText);
}

plat::Result<std::shared_ptr<plat::SqlDriverStmt>> corvantaConnection::PrepareContext(
    const plat::Context& ctx, std::string_view sRequestText) {
  Error err;
  connectionSqlOperations* p = operationsOf(*this, err);
  if (p == nullptr) return {nullptr, err};
  return p->prepareContext(*this, ctx, sRequestText);
}

plat::Result<std::shared_ptr<plat::SqlDriverResult>> corvantaConnection::ExecContext(
    const plat::Context& ctx, std::string_view sRequestText, std::span<plat::NamedValue> args) {
  Error err;
  connectionSqlOperations* p = operationsOf(*this, err);
  if (p == nullptr) return {nullptr, err};
  // The span is a view of the caller's values, not a copy, so they must stay alive throughout the
  // call.
  return p->execContext(*this, ctx, sRequestText, args);
}

plat::Result<std::shared_ptr<plat::SqlDriverRows>> corvantaConnection::QueryContext(
    const plat::Context& ctx, std::string_view sRequestText, std::span<plat::NamedValue> args) {
  Error err;
  connectionSqlOperations* p = operationsOf(*this, err);
  if (p == nullptr) return {nullptr, err};
  return p->queryContext(*this, ctx, sRequestText, args);
}

// The value goes on by reference, so whatever the table changes in it is seen by the caller.
Error corvantaConnection::CheckNamedValue(plat::NamedValue& nv) {
  Error err;
  connectionSqlOperations* p = operationsOf(*this, err);
  // With a table present its own error is returned and the local one stays unused; without one,
  // operationsOf has filled the local one.
  return p ? p->checkNamedValue(*this, nv) : err;
}

Error corvantaConnection::Ping(const plat::Context& ctx) {
  Error err;
  connectionSqlOperations* p = operationsOf(*this, err);
  return p ? p->ping(*this, ctx) : err;
}

Error corvantaConnection::Query(std::string_view sRequestText, std::span<plat::NamedValue> args) {
  Error err;
  connectionSqlOperations* p = operationsOf(*this, err);
  return p ? p->query(*this, sRequestText, args) : err;
}

Error corvantaConnection::executeSessionCommand(const plat::Context& ctx, std::string_view sRequestText) {
  Error err;
  connectionSqlOperations* p = operationsOf(*this, err);
  return p ? p->executeSessionCommand(*this, ctx, sRequestText) : err;
}

}  // namespace corvantasql
