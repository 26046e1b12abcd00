// The run of one request behind newCorvantaRows: the state it carries from
// the escape translation through the dispatch to its way of execution
// (a single Start exchange, batch segments, a CSV import, procedure text,
// a Bulkfill or Bulkdrain job) and the transaction commands around it.
// Used by the request path's own files only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvantasql/value/bind_metadata.h"
#include "corvantasql/request/bound_value_validation.h"
#include "corvantasql/value/bound_values.h"
#include "corvantasql/base/errors.h"
#include "platform/context.h"
#include "platform/sql_value.h"

namespace corvantasql {

class bulkJob;
class bulkdrainManager;
class bulkfillManager;
class CorvantaRows;
class corvantaConnection;

// The prefix that keeps the driver's own commands free of transaction
// commands.
inline constexpr std::string_view kBypassTxCommands = "{fn corvanta_bypass_tx_commands}";

// How many COMMIT or ET commands end the transaction after a request at
// most. Each ET closes one level of BT; a session whose replies still show
// an open transaction after this many is not going to end it, and the
// request ends with an error instead of sending commands for ever.
inline constexpr int kMaxTransactionEndCommands = 64;

class requestDispatch {
 public:
  requestDispatch(std::shared_ptr<CorvantaRows> rows, std::span<plat::NamedValue> args);

  // Everything after the record is made: the rows handed back (the
  // request's own, or a Bulkdrain job's control rows) and the request's
  // error.
  plat::Result<std::shared_ptr<CorvantaRows>> run(const plat::Context& ctx);

 private:
  // The ways of execution (request_dispatch.cpp).
  Error normalPath();
  Error afterLoadEnds();
  // A failure past the loads this request ended: the words of what their
  // ends did (rows committed, say), behind the failure's own when there is
  // memory to join them; none when no ended load has words to tell.
  Error failedPastLoadEnds(const std::exception& e) const noexcept;
  Error execute();
  Error endTransaction();
  void endBulkfillJobs();
  // A batch still in the host's bytes decoded for every way but the
  // ordinary request's.
  Error decodeBatchForOtherWays();
  // The bound values as the driver binds them, taken from the SQL layer's
  // arguments once. bKeepStream: a batch still in the host's bytes stays so
  // (the ordinary batch path composes it straight from them when it can).
  Error boundValues(bool bKeepStream = false);
  void finish(const Error& err);

  // Batch segments (batch_segments.cpp).
  Error batchSegments();
  // Executes the segments [anRowIndex[i], anRowIndex[i + 1]) of a batch of
  // nRows rows in turn through fnExecute(first, end, segment count), with
  // what a failed or interrupted segment makes of the rest, and stores the
  // batch's error list.
  Error runSegments(uint32_t nRows, const std::vector<size_t>& anRowIndex,
                    const std::function<Error(size_t, size_t, size_t)>& fnExecute);
  void storeBatchErrorList(uint32_t nRows);

  // The CSV import loop (csv_import.cpp).
  Error openImportFile();
  Error csvImportLoop();

  // The bulk jobs (bulk_dispatch.cpp). Each says through *pbNormal that
  // the request runs on the normal path after all.
  plat::Result<std::shared_ptr<CorvantaRows>> bulkfillDispatch(bool* pbNormal);
  plat::Result<std::shared_ptr<CorvantaRows>> bulkdrainDispatch(bool* pbNormal);
  // The request run by its Bulkdrain job (found or made under sKey, the
  // request's trimmed text); a throw leaves the job to bulkdrainDispatch.
  plat::Result<std::shared_ptr<CorvantaRows>> runBulkdrainJob(const std::shared_ptr<bulkdrainManager>& job,
                                                              const std::string& sKey, bool* pbNormal);
  Error bulkdrainMetadataParameters();
  // The job of the request text (Job: bulkfillManager or bulkdrainManager),
  // kept or newly made. No job and no error: the request runs as an
  // ordinary one; an error ends it (*pbNormal cleared).
  template <class Job>
  plat::Result<std::shared_ptr<Job>> bulkJobOfRequest(bool* pbNormal);
  // The job runs this request: the errors and warnings of its last run go.
  void startBulkJob(bulkJob& job);

  std::shared_ptr<CorvantaRows> m_rows;
  corvantaConnection& m_con;
  std::span<plat::NamedValue> m_args;
  // The request context: the caller's, or a child with the request deadline.
  plat::Context m_ctx;
  // The caller's: what outlives the request (a job, the rows' fetches)
  // lives under it, never under the request's deadline.
  plat::Context m_ctxHost;
  bool m_bAnsi = false;

  std::vector<NamedValue> m_aValues;
  bool m_bValuesTaken = false;
  deferredLobTokens m_tokens;
  // Bind metadata a Bulkfill job built for the ordinary INSERT it refused.
  std::vector<bindMetadata> m_aBindMetadata;
  bool m_bMetadataFromBulkfill = false;
  bool m_bBatchInsert = false;
  // The errors of the Bulkfill jobs this request ended; they stand ahead of
  // the request's own.
  Error m_errJobs;
  // The Bulkfill jobs this request ended or rolled back.
  std::vector<std::shared_ptr<bulkfillManager>> m_aEndedFills;
};

}  // namespace corvantasql
