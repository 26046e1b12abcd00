// The session's Bulkfill and Bulkdrain jobs as the rest of the driver sees
// them: the connection keeps them by the trimmed translated request text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace corvantasql {

class corvantaConnection;
class CorvantaRows;
class fileExporter;

class bulkJob {
 public:
  virtual ~bulkJob() = default;
  // The job's sessions are logged on.
  virtual bool isConnected() const = 0;
  // The session that controls the job.
  virtual corvantaConnection* getControlSession() const = 0;
  virtual std::vector<std::string> getWarnings() const = 0;
};

// Closing a session ends its jobs through the operations below. Their
// defaults do nothing and succeed, as for a job that is not connected.
class bulkfillManager : public bulkJob {
 public:
  // The job's load has begun and not yet ended.
  virtual bool bulkfilling() const { return false; }
  // When connected and loading: aborts the load and closes the job; the
  // abort's error, else the close's. The loading state is cleared in any
  // case.
  virtual plat::Error rollbackBulkfill() { return plat::Error(); }
  // When connected: closes the job's extra sessions, their errors chained;
  // afterwards the job is not connected.
  virtual plat::Error closeBulkfill() { return plat::Error(); }
};

class bulkdrainManager : public bulkJob {
 public:
  // When connected: ends the export, closes the export and control
  // sessions, their errors chained; afterwards the job is not connected.
  virtual plat::Error closeBulkdrain() { return plat::Error(); }
  virtual std::shared_ptr<fileExporter> getFileExporter() const = 0;
  // 1 = CSV.
  virtual int getFileExporterType() const = 0;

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
  // The control session's rows object.
  virtual std::shared_ptr<CorvantaRows> getControlRows() { return nullptr; }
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
};

}  // namespace corvantasql
