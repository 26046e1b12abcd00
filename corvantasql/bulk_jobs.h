// The session's Bulkfill and Bulkdrain jobs as the rest of the driver sees
// them: the connection keeps them by the trimmed translated request text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace corvantasql {

class corvantaConnection;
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
};

}  // namespace corvantasql
