// A Bulkdrain job: exports the result of one SELECT request text over
// sessions of its own, a control session that begins the export and runs
// the SELECT, and export sessions that fetch the result's blocks side by
// side. The application reads the control session's rows; every fetch on
// them is served block by block from the export sessions. The CSV variant
// writes every statement's rows into a file of its own instead.
//
// A job runs on the thread of the request or fetch that reaches it and
// takes no lock: the requests of one application session are serialised
// above it. Its sessions exchange their messages without watching a
// context, so an ended request context stops none of its block requests,
// END BULKDRAIN or closes.
//
// Who holds what, counted (every arrow one way, so no circle):
//   the application session's job map -> the job
//   the application's request rows    -> the job, the application session
//   the control rows (handed out)     -> the job, the request rows,
//                                        the control session
//   the job                           -> its control and export sessions,
//                                        the export sessions' block rows
// The job holds the request rows and the control rows only uncounted, and
// the application session by a plain pointer: everything that holds the
// job holds that session too, or is that session, so the job never
// outlives it. A session dropped without its close ends its jobs as it
// goes (its destructor empties the map first), once nothing else holds
// them; control rows still held keep the session, and with it the job,
// until they go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/bulk/bulk_sessions.h"
#include "corvantasql/bulk/bulkdrain_ahead.h"
#include "corvantasql/bulk/bulkdrain_layout.h"
#include "corvantasql/result/column_metadata.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "corvantasql/value/host_types.h"
#include "platform/context.h"
#include "platform/sql_value.h"

namespace corvantasql {

class CorvantaRows;
class corvantaConnection;
class fileExporter;

class bulkdrainManagerBase : public bulkdrainManager, public std::enable_shared_from_this<bulkdrainManagerBase> {
 public:
  bulkdrainManagerBase(std::shared_ptr<CorvantaRows> appRows, const plat::Context& ctx);
  ~bulkdrainManagerBase() override;

  // Makes the job for the application rows (the CSV variant when they
  // export to a CSV file) and runs its creation checks. A try-mode refusal
  // is a job with warnings and no error.
  static plat::Result<std::shared_ptr<bulkdrainManager>> make(const std::shared_ptr<CorvantaRows>& appRows,
                                                             const plat::Context& ctx);

  // --- bulkJob ---
  bool isConnected() const override { return m_bConnected; }
  corvantaConnection* getControlSession() const override { return m_controlSession.get(); }
  std::vector<std::string> getWarnings() const override { return m_asWarnings; }
  bool hadWarningsAtNew() const override { return m_bWarningsAtNew; }
  void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }
  void setWarnings(std::vector<std::string> a) override { m_asWarnings = std::move(a); }
  corvantaConnection* getAppCon() const override { return m_appCon; }

  // --- bulkdrainManager ---
  // Stops the readers, reads the replies in flight, ends the export and
  // closes its sessions side by side, every wait ending by one deadline:
  // by's, or one Abort reply time from now when that comes first.
  Error closeBulkdrainBy(const plat::CloseDeadline& by) override;
  std::shared_ptr<fileExporter> getFileExporter() const override { return m_fileExporter; }
  int getFileExporterType() const override { return m_nFileExporterType; }
  void setFileExportPath(std::string s) override { m_sExportPathName = std::move(s); }
  void useRequest(const std::shared_ptr<CorvantaRows>& appRows, const plat::Context& ctxHost,
                  const plat::Context& ctxRequest) override;
  void createdFor() override;
  plat::Context lifeContext() const override { return m_lifeCtx; }
  Error executeSelect(std::vector<NamedValue>& aValues) override;
  bool refusedAtRun() const override { return m_bRefusedAtRun; }
  std::shared_ptr<CorvantaRows> getBulkdrainRows() override;
  std::shared_ptr<CorvantaRows> getNextBulkdrainRows() override;
  int getBulkdrainRowsIndex() const override { return int(m_blocks.rowsIndex()); }
  uint32_t getStatementNumber() const override { return m_blocks.statement(); }
  std::shared_ptr<CorvantaRows> getControlRows() override { return controlRows(); }
  std::shared_ptr<CorvantaRows> takeControlRows() override { return std::move(m_controlRowsUntilTaken); }
  void initStatementBlock() override;
  void initBindMetadata() override;
  Error requestResults() override;
  Error receiveResults() override;
  uint64_t getBlkNumberReceive() const override { return m_blocks.nextReceive(); }
  uint64_t getBlkCount() const override { return m_blocks.count(); }
  void copyColMDToControlRows() override;
  Error nextExportResultSet() override;
  std::shared_ptr<CorvantaRows> getAppRows() override { return m_appRows.lock(); }
  bool readsAhead(const recordSink* pSink, Error& err) override;
  Error nextAheadRow(CorvantaRows& control, std::span<plat::SqlValue> aSlots) override;
  Error nextAheadRecord(CorvantaRows& control, recordSink& sink, std::span<plat::SqlValue> aSlots) override;

  // "bkdManager=<address> key=<request text> <rows>" (the CSV variant's
  // word is bkdCSVManager).
  virtual std::string String() const;

 protected:
  // Creation (bulkdrain_job.cpp).
  // Prepares the request and keeps what the database said of each of its
  // statements.
  Error prepareSelect();
  // Walks the prepared statements: every one must be a SELECT of
  // exportable columns; each SELECT's columns are kept for the control
  // rows.
  Error checkStatements();
  // The first column whose type cannot be exported refuses the export.
  virtual Error isCorvantaTypeSupported(const std::vector<columnMetadata>& aColumns);
  bool tryMode() const;
  Error typeNotSupported(const columnMetadata& col, size_t iColumn);
  // Appends a warning made on the session (the application session when
  // none).
  void addWarning(const corvantaConnection* pCon, int nCode, std::string sMessage);
  std::string traceName() const;

  // Sessions and the export's statements (bulkdrain_sessions.cpp).
  virtual Error connectBulkdrain();
  // The sessions an export may use; 0 with no error when the job was
  // refused in try mode.
  plat::Result<uint32_t> getSessionsCount(uint32_t uRequested);
  Error beginBulkdrain(std::vector<NamedValue>& aValues);
  // The first blocks of a statement requested and received, the next ones
  // requested.
  Error firstRound();
  // END BULKDRAIN, its reply awaited until by's deadline: a control session
  // left without it is out of step and is broken for good (it ends without
  // its Logoff).
  Error endBulkdrain(const plat::CloseDeadline& by);
  // Reads and drops the replies still in flight on the export sessions,
  // so that their Logoff is not answered by a block. A reply that has not
  // come by by's deadline (one for all the sessions) breaks its session.
  void drainInFlight(const plat::CloseDeadline& by);
  // The error of an exchange that the end of the request's context cut:
  // the interruption first.
  Error interrupted(Error err) const;
  // Closes the export sessions and the control session side by side, each
  // waiting for its Logoff until by's deadline; once the job's request has
  // ended (a cancel), each without its Logoff.
  Error closeSessions(const plat::CloseDeadline& by) noexcept;
  // The ending acts of a close, which need no memory and are done however
  // the steps before them went: the readers stopped, the sessions closed,
  // and the job and its rows let go of each other. The sessions' close's
  // error.
  Error letGo(const plat::CloseDeadline& by) noexcept;

  // Blocks (bulkdrain_transfer.cpp).
  // Receives the requests in flight with the given text; the replies'
  // activity counts are added to the application rows'.
  Error receiveWith(const std::string& sRequest);
  Error skipCurrentResultSets();

  // Blocks read ahead by a thread per export session (bulkdrain_ahead.cpp).
  // Whether this job may: not for a CSV export, nor while DEBUG or TRACE
  // lines are written.
  bool mayReadAhead() const;
  // Starts a reader for every export session in use for the current
  // statement; false when no thread can be had (nothing was sent then).
  bool startReaders();
  // Stops every reader, waits for them all until one deadline, by's or one
  // Abort reply time from now when that comes first (a reader still
  // reading a reply then has its session broken for good) and joins them;
  // the requests they left in flight stay unread (drainInFlight reads
  // them).
  void stopReaders(const plat::CloseDeadline& by) noexcept;
  // The deadline of a close outside any host's close (the job's own):
  // one Abort reply time from now.
  plat::CloseDeadline replyDeadline() const;
  // Between statements: the readers stopped and the replies in flight
  // read, under one deadline.
  void stopAndDrain();
  // Makes the next block in order the current one; ErrEndOfData after the
  // statement's last.
  Error takeAheadBlock();
  // Makes the next row of the statement the one at m_nAheadRow of the
  // current block (the readers start at the statement's first fetch);
  // ErrEndOfData after the statement's last row.
  Error aheadNext(CorvantaRows& control);

  // The application's request. Its rows hold the job (m_bulkdrainManager)
  // and the application session, whose job map holds the job too: the job
  // holds them without counting, and what it reads of them when they may
  // be gone (its TRACE text, its mode) it keeps. The session outlives the
  // job (see above, and bulk_sessions.h, uncountedSession), and so do the
  // prepared rows the job keeps on it.
  // What the job's exchanges run under: its own context (m_lifeCtx) or,
  // while the request creates the rows, a child of it with the request's
  // deadline.
  plat::Context m_ctx;
  // The job's own context: a child of the host's, ended by the job's close
  // (endOwnContext), the host's cancel or whatever ends the host's.
  plat::Context m_lifeCtx;
  plat::CancelByFunc m_endLife;
  // The host's, m_lifeCtx's parent: its end may reach the job (a cancel
  // closes the request's rows) before the link that ends m_lifeCtx runs.
  plat::Context m_hostCtx;
  // The context that ended the job's work, m_ctx or the host's; the
  // background one while neither has ended.
  const plat::Context& endedContext() const { return m_ctx.Done() || !m_hostCtx.Done() ? m_ctx : m_hostCtx; }
  // The request's deadline over the creation, released once the rows are
  // the host's (createdFor), and its watch over the sessions.
  plat::CancelFunc m_releaseCreate;
  plat::DoneRegistration m_createWatch;
  // The close ended m_ctx itself: its end is no interruption.
  bool m_bEndedOnItsOwn = false;
  // Ends the job's own context and its creation's; allocates nothing.
  void endOwnContext(const plat::CloseDeadline& by) noexcept;
  // Ties the job's sessions, from before the first logon, to the end of
  // its context (its close, a cancel), to the request's deadline while the
  // rows are created, and to a close of its rows while a call on them
  // waits: every exchange of the sessions then ends at once.
  void watchLife();
  std::weak_ptr<CorvantaRows> m_appRows;
  std::string m_sAppNativeSQL;
  bool m_bTryMode = false;
  corvantaConnection* m_appCon = nullptr;
  std::shared_ptr<CorvantaRows> m_preparedRows;
  // The application's rows: the request that runs the job holds them, and
  // so do the control rows it hands out, so every call made through those
  // rows finds them; null only once both are gone (a close of the session
  // that ends the job after its rows were let go).
  std::shared_ptr<CorvantaRows> appRows() const { return m_appRows.lock(); }
  // Takes what the job keeps of the request's rows.
  void keepRequest(const std::shared_ptr<CorvantaRows>& appRows);
  // Per SELECT statement, in statement order.
  size_t m_nColumnMetadataIndex = 0;
  std::vector<std::vector<columnMetadata>> m_aColumnMetadata;
  std::vector<std::vector<std::string>> m_asColumnNames;
  std::vector<std::vector<HostType>> m_atColumnScanTypes;
  // The job's sessions. The rows read from a session keep it alive, so a
  // closed job never leaves rows that point at a session gone.
  std::shared_ptr<corvantaConnection> m_controlSession;
  // Every session of the current logon follows it from before its logon
  // (watchLife).
  contextEndBreak m_requestEnd;
  // The control session's rows of the SELECT. From the SELECT until the
  // request hands them out (takeControlRows) the job holds them; from then
  // on whoever the request handed them to does. They hold the job, so the
  // job keeps them only uncounted: held counted too, the two would keep
  // each other, and the job's sessions, for good.
  std::shared_ptr<CorvantaRows> m_controlRowsUntilTaken;
  std::weak_ptr<CorvantaRows> m_controlRows;
  std::shared_ptr<CorvantaRows> controlRows() const { return m_controlRows.lock(); }
  std::vector<std::shared_ptr<corvantaConnection>> m_bulkdrainCon;
  std::vector<std::shared_ptr<CorvantaRows>> m_bulkdrainRows;
  // The three metadata parameters of every block receive.
  std::vector<plat::NamedValue> m_aBindMetadata;
  blockSchedule m_blocks;
  std::vector<std::string> m_asWarnings;
  bool m_bWarningsAtNew = false;
  // The server granted no export session and the request ran as an
  // ordinary one (try mode).
  bool m_bRefusedAtRun = false;
  std::string m_sBeginBulkdrain;
  std::string m_sSelectStmt;
  bool m_bConnected = false;
  bool m_bBulkdraining = false;
  std::shared_ptr<fileExporter> m_fileExporter;
  std::string m_sExportPathName;
  int m_nFileExporterType = 0;
  // What the prepare said of each statement, in statement order.
  struct preparedStatement {
    uint16_t uActivityType = 0;
    std::vector<columnMetadata> aColumns;
    std::vector<std::string> asNames;
    std::vector<HostType> atScanTypes;
  };
  std::vector<preparedStatement> m_aPrepared;
  // Reading ahead: the readers of the statement m_aheadStatement, in
  // session order, the sessions that have no further block, the reader whose
  // block is read next, the block being handed out and its next row, and
  // the error that ended the rows.
  bool m_bReadAhead = false;
  // Nothing asked for yet: the statement's first fetch chooses the way.
  bool m_bAheadUnchosen = false;
  uint32_t m_aheadStatement = 0;
  bool m_bAheadLeft = false;  // the application moved past m_aheadStatement
  std::vector<std::unique_ptr<blockReader>> m_aReaders;
  std::vector<bool> m_abAheadFinished;
  size_t m_nAheadRing = 0;
  std::unique_ptr<aheadBlock> m_pAheadBlock;
  size_t m_nAheadBlockReader = 0;
  size_t m_nAheadRow = 0;
  Error m_errAhead;
  // Rows written ahead for a record sink: a writer of the sink's form,
  // which each reader copies; none when rows are decoded into values.
  std::unique_ptr<aheadRowWriter> m_pAheadWriter;
};

// The CSV variant: the whole export runs inside executeSelect, each SELECT
// statement into its own file, written by the export sessions in block
// order.
class bulkdrainManagerCSV final : public bulkdrainManagerBase {
 public:
  using bulkdrainManagerBase::bulkdrainManagerBase;

  // The checks of the CSV variant, on a job made up to its prepared rows.
  Error makeCSV();

  Error closeBulkdrainBy(const plat::CloseDeadline& by) override;
  Error executeSelect(std::vector<NamedValue>& aValues) override;
  Error receiveResults() override;
  Error nextExportResultSet() override;
  std::string String() const override;

 private:
  Error isCorvantaTypeSupported(const std::vector<columnMetadata>& aColumns) override;
  Error writeExportedData();
  Error writeStatement();
  // The key under which an export session finds this job while it writes
  // a block: a text of letters, digits and dashes.
  std::string exporterKey() const;
};

}  // namespace corvantasql
