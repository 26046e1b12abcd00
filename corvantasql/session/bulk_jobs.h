// The session's Bulkfill and Bulkdrain jobs as the rest of the driver sees
// them: the connection keeps them by the trimmed translated request text.
// The jobs themselves are made by a maker installed once per process; until
// one is installed the request dispatch runs every request as an ordinary
// one, and a request that must be a bulk job fails with a driver error that
// says so. A CSV file of bound values is opened through a seam of its own
// either way (request/file_importer.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvantasql/value/bind_metadata.h"
#include "corvantasql/value/bound_values.h"
#include "platform/close_deadline.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/sql_driver.h"

namespace corvantasql {

class corvantaConnection;
class CorvantaRows;
class fileExporter;
class fileImporter;
class recordSink;

class bulkJob {
 public:
  virtual ~bulkJob() = default;
  // The job's sessions are logged on.
  virtual bool isConnected() const = 0;
  // The session that controls the job.
  virtual corvantaConnection* getControlSession() const = 0;
  virtual std::vector<std::string> getWarnings() const = 0;

  // --- What the request dispatch asks of a job ---
  // The defaults answer as a job that refused nothing and runs nothing.

  // The job refused the request it was made for, with warnings: that
  // request runs as an ordinary one.
  virtual bool hadWarningsAtNew() const { return false; }
  virtual void setWarningsAtNew(bool) {}
  virtual void setWarnings(std::vector<std::string>) {}
  // The application's session; none means the session of the request.
  virtual corvantaConnection* getAppCon() const { return nullptr; }
};

// Closing a session ends its jobs through the operations below. Their
// defaults do nothing and succeed, as for a job that is not connected.
class bulkfillManager : public bulkJob {
 public:
  // The job's load has begun and not yet ended.
  virtual bool bulkfilling() const { return false; }
  // When connected and loading: aborts the load and closes the job; the
  // abort's error, else the close's. The loading state is cleared in any
  // case. ctx is the context of the request that asks for it (the
  // background one for a close): its cancel ends the abort's waits.
  virtual plat::Error rollbackBulkfill(const plat::Context& ctx) {
    (void)ctx;
    return plat::Error();
  }
  // When connected: closes the job's extra sessions, their errors chained,
  // every Logoff ending by `by`; afterwards the job is not connected.
  virtual plat::Error closeBulkfill(const plat::CloseDeadline& by) {
    (void)by;
    return plat::Error();
  }
  // The close of the application session: a load still running is rolled
  // back (rollbackBulkfill), then the job is closed (closeBulkfill), their
  // errors chained; every wait of both ends by `by`. The default rolls
  // back by its own reply times.
  virtual plat::Error closeBulkfillBy(const plat::CloseDeadline& by);
  // When a load this job began still holds its table: the error that says
  // it was left open, made as the load began, so that a close that fails
  // for want of memory can still say so. None otherwise.
  virtual plat::Error leftOpenError() const noexcept { return plat::Error(); }
  // The words of the stage the job's load stands in (committed, left
  // holding the table, rolled back, ...), made before the load began, so
  // that a failure past the load's end can still tell what the end did;
  // none when no load of the job's has a stage worth telling. Allocates
  // nothing.
  virtual plat::Error stageWords() const noexcept { return plat::Error(); }

  // The CSV job reads its rows from the importer; others ignore it.
  virtual void setFileImporter(std::shared_ptr<fileImporter>) {}
  // Loads one INSERT's rows (the whole file for the CSV job) and stores
  // the number of rows sent in uActivityCount; under auto-commit the job
  // ends itself. When some bound types cannot be cast it loads nothing,
  // returns no error and leaves those warnings in getWarningsAtTypeCast.
  // ctx is the context of the request that runs this execution: its end (a
  // cancel, a time-out) ends every wait of the execution.
  virtual plat::Error executeInsert(uint64_t& uActivityCount, std::vector<NamedValue>& aValues,
                                    const plat::Context& ctx) {
    (void)uActivityCount;
    (void)aValues;
    (void)ctx;
    return plat::Error::New("Bulkfill is not available");
  }
  virtual std::vector<std::string> getWarningsAtTypeCast() const { return {}; }
  // The bound values were a batch, and the bind metadata the job built for
  // them, which the ordinary INSERT then uses.
  virtual bool isBatchInsert() const { return false; }
  virtual std::vector<bindMetadata> getBindMetadata() const { return {}; }
  // Ended by auto-commit inside executeInsert.
  virtual bool alreadyAutoCommitted() const { return false; }
  // The job was run while auto-commit was on.
  virtual bool saveErrorsAndWarnings() const { return false; }
  // Ends the load (a commit request of the application); ctx is that
  // request's context, whose end (a cancel, a time-out) ends the waits.
  virtual plat::Error endBulkfill(const plat::Context& ctx) {
    (void)ctx;
    return plat::Error();
  }
};

class bulkdrainManager : public bulkJob {
 public:
  // When connected: ends the export, closes the export and control
  // sessions, their errors chained, every wait ending by `by` (the close
  // of the application session that runs the job, say); afterwards the job
  // is not connected. The driver's jobs close their sessions and let go of
  // their rows whatever they meet on the way (out of memory included), and
  // do not throw.
  virtual plat::Error closeBulkdrainBy(const plat::CloseDeadline& by) {
    (void)by;
    return plat::Error();
  }
  virtual std::shared_ptr<fileExporter> getFileExporter() const = 0;
  // 1 = CSV.
  virtual int getFileExporterType() const = 0;

  // The CSV file that receives the export.
  virtual void setFileExportPath(std::string) {}
  // A request runs the job (a later one may run a job that an earlier one
  // made and that is not connected): the job reports to that request's
  // rows. It lives by a context of its own from now on, a child of ctxHost
  // (the host's, which a cancel ends) that its close ends; ctxRequest (the
  // request's, which may carry the request's time-out) bounds its creation
  // only, until createdFor.
  virtual void useRequest(const std::shared_ptr<CorvantaRows>&, const plat::Context& ctxHost,
                          const plat::Context& ctxRequest) {
    (void)ctxHost;
    (void)ctxRequest;
  }
  // The request that made the rows returns them: the request's time-out no
  // longer bounds the job.
  virtual void createdFor() {}
  // The job's own context (see useRequest): the background one before.
  virtual plat::Context lifeContext() const { return plat::Context(); }
  // Logs the export sessions on, begins the export, runs the SELECT on the
  // control session and puts the first block requests in flight.
  virtual plat::Error executeSelect(std::vector<NamedValue>& aValues) {
    (void)aValues;
    return plat::Error::New("Bulkdrain is not available");
  }
  // executeSelect found, in try mode, that the export cannot run (its
  // warnings say why) and closed the job's sessions: the request runs as an
  // ordinary one.
  virtual bool refusedAtRun() const { return false; }

  // --- What the rows of the job consult while they are read ---
  // The defaults answer as a job with no export session in use: no rows,
  // no blocks.

  // The rows of the current export session, or none.
  virtual std::shared_ptr<CorvantaRows> getBulkdrainRows() { return nullptr; }
  // Moves round-robin to the next export session in use that is not
  // skipped and returns its rows; none when a whole round finds none.
  virtual std::shared_ptr<CorvantaRows> getNextBulkdrainRows() { return nullptr; }
  // The index of the current export session.
  virtual int getBulkdrainRowsIndex() const { return 0; }
  // The statement whose blocks are being fetched.
  virtual uint32_t getStatementNumber() const { return 0; }
  // The control session's rows object, while anyone holds it.
  virtual std::shared_ptr<CorvantaRows> getControlRows() { return nullptr; }
  // The control session's rows of the SELECT that executeSelect ran,
  // handed to the request that ran it, which hands them out in its rows'
  // place: from then on the job holds them no longer (they hold it). The
  // default hands out getControlRows().
  virtual std::shared_ptr<CorvantaRows> takeControlRows() { return getControlRows(); }
  // Starts the block numbering for the control rows' current statement.
  virtual void initStatementBlock() {}
  // Builds the metadata parameters that every block receive sends.
  virtual void initBindMetadata() {}
  // Puts the next block requests in flight on the export sessions.
  virtual plat::Error requestResults() { return plat::Error(); }
  // Reads the blocks in flight; their rows become the sessions' rows.
  virtual plat::Error receiveResults() { return plat::Error(); }
  // The number of the next block to receive, and the statement's count.
  virtual uint64_t getBlkNumberReceive() const { return 1; }
  virtual uint64_t getBlkCount() const { return 0; }
  // Installs the current statement's columns into the control rows.
  virtual void copyColMDToControlRows() {}
  // Moves every export session in use to the next result set.
  virtual plat::Error nextExportResultSet() { return plat::Error(); }
  // The application's own rows object of the job.
  virtual std::shared_ptr<CorvantaRows> getAppRows() { return nullptr; }
  // The export sessions read their blocks ahead of the application: the
  // control rows' next row is nextAheadRow's (one slot per column;
  // ErrEndOfData after the statement's last row), or nextAheadRecord's
  // for a record sink. The first fetch of a statement chooses: rows read
  // into values (pSink null) are decoded ahead; rows written to a sink
  // that can have rows written ahead are written ahead in its form; rows
  // for any other sink are read on the fetching thread (err: the failure
  // of the blocks' first round then).
  virtual bool readsAhead(const recordSink* pSink, plat::Error& err) {
    (void)pSink;
    (void)err;
    return false;
  }
  virtual plat::Error nextAheadRow(CorvantaRows&, std::span<plat::SqlValue>) { return plat::ErrEndOfData(); }
  // aSlots: room for a row's values, should the rows have been read ahead
  // as values.
  virtual plat::Error nextAheadRecord(CorvantaRows&, recordSink&, std::span<plat::SqlValue>) {
    return plat::ErrEndOfData();
  }
};

// Ends the Bulkdrain jobs of con side by side, every wait ending by `by`:
// an export's end waits only on sessions of its own (END BULKDRAIN, the
// replies in flight, its Logoffs), so a gateway that answers none of them
// holds the caller until that deadline once, not once per export.
// One error for each job, in their order; a job whose end throws is left to
// end with its sessions when it goes.
std::vector<plat::Error> endBulkdrainsBy(corvantaConnection& con, std::span<bulkdrainManager* const> aJobs,
                                         const plat::CloseDeadline& by);

// Makes the jobs and the CSV importer. Each error is returned unchanged by
// the request that asked.
class bulkJobMaker {
 public:
  virtual ~bulkJobMaker() = default;
  // rows: the application's rows object; ctx: the request context (with
  // the request deadline when one is set). A Bulkfill job is made under it
  // and keeps none: each later call brings its own.
  virtual plat::Result<std::shared_ptr<bulkfillManager>> newBulkfillManager(const std::shared_ptr<CorvantaRows>& rows,
                                                                           const plat::Context& ctx) = 0;
  virtual plat::Result<std::shared_ptr<bulkdrainManager>> newBulkdrainManager(
      const std::shared_ptr<CorvantaRows>& rows, const plat::Context& ctx) = 0;
};

// The installed maker (nullptr while none is), and its installation, which
// returns the one replaced. Not owned here: it must outlive the requests
// that use it.
bulkJobMaker* getBulkJobMaker();
bulkJobMaker* setBulkJobMaker(bulkJobMaker* p);

}  // namespace corvantasql
