// The session's Bulkfill and Bulkdrain jobs as the rest of the driver sees
// them: the connection keeps them by the trimmed translated request text.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

class bulkfillManager : public bulkJob {};

class bulkdrainManager : public bulkJob {
 public:
  virtual std::shared_ptr<fileExporter> getFileExporter() const = 0;
  // 1 = CSV.
  virtual int getFileExporterType() const = 0;
};

}  // namespace corvantasql
