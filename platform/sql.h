// The generic SQL connection-pool layer: opens pools by driver name and
// connection text, leases connections, runs requests with a context and
// bound arguments, and hands out rows that close themselves when the
// request's context ends.
//
//   auto [db, err] = plat::SqlOpen("corvanta", sConnectionText);  // no connect yet
//   auto [conn, err2] = db->Conn(plat::Background());           // opens a session
//   auto [rows, err3] = conn->QueryContext(ctx, "SELECT ...", {plat::SqlValue(int64_t(1))});
//   while (rows->Next()) { std::vector<plat::SqlValue> row; rows->Scan(row); ... }
//   if (plat::Error e = rows->Err()) ...
//   rows->Close(); conn->Close(); db->Close();
//
// Serialisation. Every call that reaches a driver's connection, its rows,
// statements or results takes that connection's lock, so a session sees one
// call at a time while several rows objects may be open on it. The lock is
// not held between calls.
//
// Rows and contexts. A rows object watches the context of its request: when
// that context ends, the rows object is closed, together with the other
// rows of the connection that the same end closes (SqlDriverConn::
// CloseRows), by the deadline the cancel that ended it gave (Context::
// closeDeadline). When no call is in flight on the connection, this
// happens on the thread that ends the context, before the cancel returns;
// otherwise right after the call in flight ends, on the thread that made
// it, so the close is always serialised with any fetch on the same
// connection and the canceller never waits for one. A
// rows object is also closed when Next finds the end of the last result
// set, when NextResultSet finds none or fails, when Next fails, when its
// connection is released, and when its last reference goes.
//
// Pools. Opening a pool does not connect. Conn() hands out an idle
// connection or opens a new one through the driver; Close() of the lease
// closes the rows and statements still open on it and returns the
// connection to the pool, which keeps a few idle connections and closes the
// rest. Closing the pool closes its idle connections and reports their
// close errors; leased connections are closed when they are released.
//
// Everything here may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/close_deadline.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/sql_driver.h"
#include "platform/sql_value.h"

namespace plat {

// "rows are closed": a column question to a closed rows object.
const Error& ErrRowsClosed();
// "connection is already closed": a call on a released lease, or on a
// statement of one.
const Error& ErrConnDone();
// "database is closed": a lease from a closed pool.
const Error& ErrDBClosed();
// "statement is closed".
const Error& ErrStmtClosed();
// A rows close whose connection another call held past the close's
// deadline: the rows are closed when that call lets go of the connection.
const Error& ErrRowsCloseLeftToCallInFlight();

namespace sql_detail {
struct ConnCore;
struct DBCore;
struct RowsState;
struct StmtState;
}  // namespace sql_detail

// One column of the current result set, as far as the driver knows it.
struct SqlColumnType {
  std::string sName;
  std::string sDatabaseTypeName;
  SqlLength length;
  SqlNullable nullable;
  SqlPrecisionScale precisionScale;
  SqlScanType scanType;
};

class SqlRows {
 public:
  // Made by the layer only.
  SqlRows(std::shared_ptr<sql_detail::ConnCore> core, std::shared_ptr<sql_detail::RowsState> state);
  // Closes the rows if they are open, which takes the connection's lock:
  // do not drop the last reference while holding a lock that a call in
  // flight on the same connection may wait for.
  ~SqlRows();
  SqlRows(const SqlRows&) = delete;
  SqlRows& operator=(const SqlRows&) = delete;

  // Advances to the next row of the current result set; false at its end,
  // on an error (see Err) and once the rows are closed.
  bool Next();
  // The current row's values, handed over unchanged; an error before the
  // first Next, after the end and on closed rows.
  Error Scan(std::vector<SqlValue>& aDest);
  // The same values without a copy: fn(pContext, values) runs under the
  // connection's lock and may read them only during the call; it must not
  // call into the layer. For a reader that writes a row out at once.
  using RowReader = void (*)(void* pContext, std::span<const SqlValue> aValues);
  Error ScanWith(RowReader fn, void* pContext);
  template <typename F>
  Error ScanWith(F&& f) {
    return ScanWith([](void* p, std::span<const SqlValue> a) { (*static_cast<std::remove_reference_t<F>*>(p))(a); },
                    &f);
  }
  // Next and ScanWith in one step under one take of the connection's lock,
  // for a reader that writes every row out at once: true with fn run on
  // the new row; false at the end of the current result set, with the
  // error Err would then give; false with the closed rows' error when the
  // rows were closed before the call.
  Result<bool> NextWith(RowReader fn, void* pContext);
  template <typename F>
  Result<bool> NextWith(F&& f) {
    return NextWith([](void* p, std::span<const SqlValue> a) { (*static_cast<std::remove_reference_t<F>*>(p))(a); },
                    &f);
  }
  // NextWith for a sink that the driver writes the row to (SqlRowSink): the
  // driver may write it in a form that it and the sink share, with no slot
  // filled, so Scan has no row to give afterwards.
  Result<bool> NextTo(SqlRowSink& sink);
  // Up to nMax rows of the current result set written to the sink under one
  // take of the connection's lock. It stops early when the sink is full or
  // when work or another thread waits for the lock (a close on the end of
  // the request's context, another call on the connection), so that no one
  // waits for a whole batch. nRows is the
  // number of rows written; bEnded that the result set ended (with the
  // error Err would give, or the closed rows' error); neither means that
  // more may follow.
  struct Batch {
    size_t nRows = 0;
    bool bEnded = false;
    Error err;
  };
  Batch NextBatchTo(SqlRowSink& sink, size_t nMax);
  // The error that ended the rows, if any: none at the end of the data; the
  // context's error when its end closed the rows before they were read to
  // the end.
  Error Err();
  Result<std::vector<std::string>> Columns();
  // The number of columns of the current result set, as Columns() counts
  // them and with its errors, without building their names.
  Result<size_t> ColumnCount();
  Result<std::vector<SqlColumnType>> ColumnTypes();
  // Moves to the next result set; false when there is none or the move
  // failed (see Err), and the rows are then closed.
  bool NextResultSet();
  // Closes the rows; the driver's rows are closed exactly once. The first
  // Close after the layer closed the rows by itself reports the error that
  // closing met then; later calls report nothing. `by`: the deadline of
  // the host call that causes the close, or CloseDeadline::ofItsOwn().
  // With a deadline, the wait for the connection's lock ends by it too:
  // when another call on the connection still holds the lock then (one
  // waiting on something no cut reaches), the close is queued on the lock,
  // runs as that call lets go (by a reply time of its own: the host call
  // that caused it has returned), and ErrRowsCloseLeftToCallInFlight() is
  // reported.
  Error Close(const CloseDeadline& by);

  bool IsClosed();

 private:
  // Next, with the connection's lock held; with a sink, the row goes to it.
  bool nextLocked(SqlRowSink* pSink = nullptr);
  // The outcome of a call that got no row, with the lock held.
  Error noRowErrorLocked() const;
  // Close, with the lock held.
  Error closeHeld(const CloseDeadline& by);
  std::shared_ptr<sql_detail::ConnCore> m_core;
  std::shared_ptr<sql_detail::RowsState> m_state;
};

// The outcome of an exec request. Its questions reach the driver under the
// connection's lock, also after the lease was released.
class SqlResult {
 public:
  SqlResult() = default;
  SqlResult(std::shared_ptr<sql_detail::ConnCore> core, std::shared_ptr<SqlDriverResult> resi)
      : m_core(std::move(core)), m_resi(std::move(resi)) {}
  Result<int64_t> RowsAffected() const;
  Result<int64_t> LastInsertId() const;

 private:
  std::shared_ptr<sql_detail::ConnCore> m_core;
  std::shared_ptr<SqlDriverResult> m_resi;
};

// A statement prepared on a leased connection; usable until it or the
// lease is closed.
class SqlStmt {
 public:
  // Made by the layer only.
  SqlStmt(std::shared_ptr<sql_detail::ConnCore> core, std::shared_ptr<sql_detail::StmtState> state);
  ~SqlStmt();
  SqlStmt(const SqlStmt&) = delete;
  SqlStmt& operator=(const SqlStmt&) = delete;

  // The driver's NumInput is checked against the number of arguments
  // unless it is negative.
  Result<std::shared_ptr<SqlRows>> QueryContext(const Context& ctx, std::vector<SqlArg> args = {});
  Result<SqlResult> ExecContext(const Context& ctx, std::vector<SqlArg> args = {});
  Error Close();

 private:
  std::shared_ptr<sql_detail::ConnCore> m_core;
  std::shared_ptr<sql_detail::StmtState> m_state;
};

// One connection leased from a pool.
class SqlConn {
 public:
  // Made by the layer only.
  SqlConn(std::shared_ptr<sql_detail::DBCore> db, std::shared_ptr<sql_detail::ConnCore> core, uint64_t uLease);
  // Releases the lease if Close was not called.
  ~SqlConn();
  SqlConn(const SqlConn&) = delete;
  SqlConn& operator=(const SqlConn&) = delete;

  // Runs a request that answers with rows. The arguments are numbered from
  // 1 and checked by the driver's CheckNamedValue; a context that is done
  // before the connection is free fails the call with its error. A driver
  // may take a boxed value without a copy only from its last holder: move
  // a vector in (a braced list copies its elements) and keep no copy.
  Result<std::shared_ptr<SqlRows>> QueryContext(const Context& ctx, std::string_view sQuery,
                                                std::vector<SqlArg> args = {});
  Result<SqlResult> ExecContext(const Context& ctx, std::string_view sQuery, std::vector<SqlArg> args = {});
  Result<std::shared_ptr<SqlStmt>> PrepareContext(const Context& ctx, std::string_view sQuery);
  Error PingContext(const Context& ctx);
  // Runs `fn` on the driver's connection under the connection's lock.
  Error Raw(const std::function<Error(SqlDriverConn&)>& fn);
  // Runs `fn(false)` under the connection's lock once the lock is this
  // thread's, waiting for it until t (without t, for as long as it takes),
  // and returns true. A holder that keeps the lock past t is left
  // `fn(true)`, which it runs under the lock as it lets go, and the call
  // returns false at once: a close gives up waiting without giving up its
  // work. The work is made before the wait, so that leaving it allocates
  // nothing; what `fn` throws where it is left is dropped.
  bool RunLockedBy(const std::optional<MonoTime>& t, const std::function<void(bool bLeftToHolder)>& fn);
  // Closes the rows and statements still open on the lease and returns the
  // connection to its pool (closing it when the pool is closed or has
  // enough idle connections). Reports the first error met; a second Close
  // reports ErrConnDone(). Every close it causes ends by `by`.
  Error Close(const CloseDeadline& by);

 private:
  std::shared_ptr<sql_detail::DBCore> m_db;
  std::shared_ptr<sql_detail::ConnCore> m_core;
  const uint64_t m_uLease;
  std::atomic<bool> m_bReleased{false};
};

class SqlDB {
 public:
  // Made by SqlOpen.
  explicit SqlDB(std::shared_ptr<sql_detail::DBCore> db) : m_db(std::move(db)) {}
  // Closes the pool if Close was not called.
  ~SqlDB();
  SqlDB(const SqlDB&) = delete;
  SqlDB& operator=(const SqlDB&) = delete;

  // Leases one connection: an idle one, or a new one from the driver's
  // Open, whose error comes back unchanged.
  Result<std::shared_ptr<SqlConn>> Conn(const Context& ctx);
  // Idle connections kept for later leases (default 2; 0 keeps none).
  void SetMaxIdleConns(int n);
  // Connections open now, leased or idle.
  int OpenConnections() const;
  // Closes the idle connections and refuses further leases; reports the
  // first close error. A second Close does nothing. Every close it causes
  // ends by `by`.
  Error Close(const CloseDeadline& by);

 private:
  std::shared_ptr<sql_detail::DBCore> m_db;
};

// A pool for the driver registered under the name. Does not connect.
Result<std::shared_ptr<SqlDB>> SqlOpen(std::string_view sDriverName, std::string sConnectionText);

}  // namespace plat
