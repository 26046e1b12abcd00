// What a database driver implements for the generic SQL layer (platform/
// sql.h), and the process-wide registry of drivers by name.
//
// A driver opens connections from a connection text. A connection runs
// requests with a context and bound arguments and hands back rows or an
// exec result; it may also prepare statements. The layer serialises every
// call on one connection, on its rows and on its results, so a driver's
// objects are used by one thread at a time and need no locks of their own
// for that. Calls on different connections run in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/close_deadline.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/sql_value.h"

namespace plat {

// "end of data": what Next answers when the current result set has no
// further row, and NextResultSet when there is no further result set. It
// is not an error; callers recognise it with Error::is.
const Error& ErrEndOfData();

// Column facts a driver may know; `known` is false where it does not.
struct SqlLength {
  int64_t nLength = 0;
  bool bKnown = false;
};
struct SqlNullable {
  bool bNullable = false;
  bool bKnown = false;
};
struct SqlPrecisionScale {
  int64_t nPrecision = 0;
  int64_t nScale = 0;
  bool bKnown = false;
};

// Where a caller has rows written as they are read (SqlRows::NextTo): the
// layer hands it to the driver, which writes each row to it in its own way.
// Every driver can write a row's slots (writeValues); a driver and a caller
// that share a faster form recognise each other by m_pKind, an address the
// driver publishes, and the driver then writes rows in that form instead.
class SqlRowSink {
 public:
  // Writes one row from its slots, which are readable only during the call.
  virtual void writeValues(std::span<const SqlValue> aValues) = 0;
  // Set by the sink when it can take no further row (its memory ran out):
  // a batch stops after the row that set it.
  bool m_bFull = false;
  const void* m_pKind = nullptr;

 protected:
  ~SqlRowSink() = default;
};

// The rows of one request: one current result set at a time.
class SqlDriverRows {
 public:
  virtual ~SqlDriverRows() = default;

  // The column names of the current result set.
  virtual std::vector<std::string> Columns() = 0;
  // Writes the next row into `aDest`, one slot per column of Columns();
  // ErrEndOfData() when the current result set has no further row.
  virtual Error Next(std::span<SqlValue> aDest) = 0;
  // Whether every row that Next returns without error has every slot
  // written. The layer then hands Next the slots of the row before as
  // they are, so that the driver can reuse what they hold (a text's
  // buffer, a record no one else holds); otherwise it empties each slot
  // first, so that a slot the driver leaves alone reads as null.
  // Asked once a result set, before its first row.
  virtual bool WritesEverySlot() const { return false; }
  // Reads the next row as Next does and writes it to the sink. aSlots are
  // the layer's slots for the row (as Next gets them), which a driver may
  // use for rows that it writes as values; it need not fill them.
  virtual Error NextTo(SqlRowSink& sink, std::span<SqlValue> aSlots) {
    Error err = Next(aSlots);
    if (!err) sink.writeValues(aSlots);
    return err;
  }
  // Ends the request early if it has not ended; called exactly once by
  // the layer (or through SqlDriverConn::CloseRows). Every wait ends by
  // the deadline `by` carries when a host's close or cancel caused it.
  virtual Error Close(const CloseDeadline& by) = 0;

  // Whether another result set follows the current one.
  virtual bool HasNextResultSet() { return false; }
  // Makes the next result set current; ErrEndOfData() when there is none.
  virtual Error NextResultSet() { return ErrEndOfData(); }

  // Column types of the current result set, by 0-based index.
  virtual std::string ColumnTypeDatabaseTypeName(size_t iColumn) { return {}; }
  virtual SqlLength ColumnTypeLength(size_t iColumn) { return {}; }
  virtual SqlNullable ColumnTypeNullable(size_t iColumn) { return {}; }
  virtual SqlPrecisionScale ColumnTypePrecisionScale(size_t iColumn) { return {}; }
  virtual SqlScanType ColumnTypeScanType(size_t iColumn) { return {}; }
};

// The outcome of an exec request.
class SqlDriverResult {
 public:
  virtual ~SqlDriverResult() = default;
  virtual Result<int64_t> RowsAffected() = 0;
  virtual Result<int64_t> LastInsertId() = 0;
};

// A prepared request text on one connection.
class SqlDriverStmt {
 public:
  virtual ~SqlDriverStmt() = default;
  virtual Error Close() = 0;
  // The number of bound arguments the statement takes; -1 when the driver
  // does not say, and the layer then does not check the count.
  virtual int NumInput() { return -1; }
  virtual Result<std::shared_ptr<SqlDriverRows>> QueryContext(const Context& ctx, std::span<NamedValue> args) = 0;
  virtual Result<std::shared_ptr<SqlDriverResult>> ExecContext(const Context& ctx,
                                                               std::span<NamedValue> args) = 0;
};

// One session with the database. The bound arguments of a call are the
// driver's for that call: it may move their values out.
class SqlDriverConn {
 public:
  virtual ~SqlDriverConn() = default;

  virtual Result<std::shared_ptr<SqlDriverStmt>> Prepare(std::string_view sQuery) = 0;
  virtual Result<std::shared_ptr<SqlDriverStmt>> PrepareContext(const Context& ctx, std::string_view sQuery) {
    return Prepare(sQuery);
  }
  virtual Result<std::shared_ptr<SqlDriverRows>> QueryContext(const Context& ctx, std::string_view sQuery,
                                                              std::span<NamedValue> args) = 0;
  virtual Result<std::shared_ptr<SqlDriverResult>> ExecContext(const Context& ctx, std::string_view sQuery,
                                                               std::span<NamedValue> args) = 0;
  // Checks, and may convert, one bound argument before a request runs. The
  // default accepts every kind of value except opaque ones, which only a
  // driver that knows them can accept.
  virtual Error CheckNamedValue(NamedValue& nv);
  // Whether the session still answers; the default trusts that it does.
  virtual Error Ping(const Context& ctx) { return ctx.Err(); }
  // Ends the session, every wait by the deadline `by` carries. Called
  // exactly once by the layer.
  virtual Error Close(const CloseDeadline& by) = 0;
  // Closes rows of this connection that one end of a context closes
  // together (the cancel of their requests), in place of a Close of each;
  // one error for each, in their order. A driver whose rows' ends wait on
  // sessions of their own may end them side by side by the one deadline;
  // the default closes them in turn.
  virtual std::vector<Error> CloseRows(std::span<SqlDriverRows* const> aRows, const CloseDeadline& by) {
    std::vector<Error> aErrors;
    aErrors.reserve(aRows.size());
    for (SqlDriverRows* pRows : aRows) aErrors.push_back(pRows->Close(by));
    return aErrors;
  }
};

class SqlDriver {
 public:
  virtual ~SqlDriver() = default;
  // Opens a new session from the connection text. Called for every
  // connection a pool needs, possibly on several threads at once. The
  // session is shared: the driver's own objects (its rows) may hold it past
  // the layer's close, and whoever lets go last frees it.
  virtual Result<std::shared_ptr<SqlDriverConn>> Open(std::string_view sConnectionText) = 0;
};

// Registers a driver under a name. A name is registered once; a second
// registration of it, an empty name and a null driver are errors.
Error RegisterSqlDriver(std::string sName, std::shared_ptr<SqlDriver> driver);
// The driver registered under the name, or null.
std::shared_ptr<SqlDriver> SqlDriverByName(std::string_view sName);
// The registered names in ascending order.
std::vector<std::string> SqlDriverNames();

}  // namespace plat
