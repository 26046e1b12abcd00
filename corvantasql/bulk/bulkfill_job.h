// A Bulkfill job: loads the rows of one parameterised INSERT into its
// target table through the database's bulk-load protocol, over sessions of
// its own (a control session for the load's statements, an auxiliary one
// for the error-table queries while the load runs, and load sessions that
// carry the rows side by side). The request dispatch keeps one job per
// application session and request text (bulk_jobs.h).
//
// A job runs on the thread of the request that uses it and takes no lock:
// the requests of one application session are serialised above it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/bulk/bulk_sessions.h"
#include "corvantasql/bulk/bulkfill_casts.h"
#include "corvantasql/bulk/bulkfill_distribute.h"
#include "corvantasql/bulk/bulkfill_load_life.h"
#include "corvantasql/request/batch_fast_path.h"
#include "corvantasql/value/bind_metadata.h"
#include "corvantasql/value/bound_values.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "platform/close_deadline.h"
#include "platform/context.h"
#include "platform/sql_driver.h"
#include "platform/sql_value.h"

namespace corvantasql {

class deferredLobTokens;

class CorvantaRows;
class corvantaConnection;

// The three parts of a HELP SESSION row's query band: transaction,
// session, and one always empty.
struct queryBandParts {
  std::string sTransaction;
  std::string sSession;
  std::string sThird;
};
queryBandParts getQueryBandFromHelpSessionResult(const std::vector<plat::SqlValue>& aRow);
bool getUnicodePassThroughFromHelpSessionResult(const std::vector<plat::SqlValue>& aRow);
// Runs HELP SESSION and returns its first row as plain values (the end of
// data as the error when there is none); its rows close by `by`.
plat::Result<std::vector<plat::SqlValue>> executeHelpSession(corvantaConnection& con, const plat::Context& ctx,
                                                             const plat::CloseDeadline& by);
// A text between single quotes for SQL, each single quote inside doubled.
std::string quoteSQLText(std::string_view s);

// What a Bulkfill job reads of the request that made it, taken when it
// is made.
struct bulkfillRequest {
  explicit bulkfillRequest(const CorvantaRows& r);
  std::string m_sNativeSQL;
  std::string m_sCSVPathName;
  std::string m_sErrorTableDatabase;
  std::string m_sErrorTable1Suffix;
  std::string m_sErrorTable2Suffix;
  uint32_t m_uSessions = 0;
  uint32_t m_uErrorQueryCount = 0;
  uint32_t m_uErrorQueryInterval = 0;  // milliseconds
  bool m_bTryBulkfill = false;
  bool m_bIsGoverned = false;
  bool m_bManageErrorTables = false;
  // The rows' text in TRACE lines, for when they are gone.
  std::string m_sRowsText;
};

// Whether a statement's error is the database's refusal of it, which it
// answered without carrying the statement out: the error itself is the
// database's (kDatabaseRefusal), not one of the driver's that tells of it.
// An Abort's answer is not: the statement may have run before the Abort
// came. Whatever the words say.
bool refusedByDatabase(const Error& err);

class bulkfillManagerBase : public bulkfillManager {
 public:
  explicit bulkfillManagerBase(std::shared_ptr<CorvantaRows> appRows);
  ~bulkfillManagerBase() override;

  // --- bulkJob / bulkfillManager ---
  bool isConnected() const override { return m_bConnected; }
  corvantaConnection* getControlSession() const override { return m_sessions.last.get(); }
  std::vector<std::string> getWarnings() const override { return m_asWarnings; }
  bool hadWarningsAtNew() const override { return m_bWarningsAtNew; }
  void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }
  void setWarnings(std::vector<std::string> a) override { m_asWarnings = std::move(a); }
  corvantaConnection* getAppCon() const override { return m_appCon; }
  // A load runs on the job's sessions, or its BEGIN LOADING is unanswered.
  bool bulkfilling() const override;
  Error rollbackBulkfill(const plat::Context& ctx) override;
  // rollbackBulkfill, its clean-up by the deadline of the close that asks.
  Error rollbackBy(const plat::Context& ctx, const plat::CloseDeadline& by);
  // The job's sessions closed side by side, every Logoff by `by`.
  Error closeBulkfill(const plat::CloseDeadline& by) override;
  Error closeBulkfillBy(const plat::CloseDeadline& by) override;
  // The load's words while it may hold the table or its rows a rollback's
  // END LOADING kept are in it (loadLife::leftOnTable), for the same close.
  Error leftOpenError() const noexcept override;
  Error stageWords() const noexcept override { return life().words(); }
  Error executeInsert(uint64_t& uActivityCount, std::vector<NamedValue>& aValues, const plat::Context& ctx) override;
  std::vector<std::string> getWarningsAtTypeCast() const override { return m_asWarningsAtTypeCast; }
  bool isBatchInsert() const override { return m_bBatchInsert; }
  std::vector<bindMetadata> getBindMetadata() const override { return m_aBindMetadata; }
  bool alreadyAutoCommitted() const override { return m_bAlreadyAutoCommitted; }
  bool saveErrorsAndWarnings() const override { return m_bSaveErrorsWarnings; }
  Error endBulkfill(const plat::Context& ctx) override;

  // "bkfManager=<address> key=<request text> <rows>".
  std::string String() const;

  // Creation (bulkfill_job.cpp): the checks of a new job, under ctx, the
  // context of the request that makes it; the CSV-fed job when the rows
  // hold a file importer. A try-mode refusal is a job with warnings and no
  // error.
  static plat::Result<std::shared_ptr<bulkfillManager>> make(const std::shared_ptr<CorvantaRows>& appRows,
                                                            const plat::Context& ctx);

  // One execution of the load, under the context of the request that runs
  // it: each call the job makes waits in that context (replyWait). Replies
  // that are read without one (a load session's rows, a logon) are ended
  // through the sessions' breakers: for as long as the execution runs, the
  // sessions follow a breaker of its own that the end of its request's
  // context breaks, so a cancel or a time-out ends whatever the job waits
  // for at once. The watch goes with the execution. A commit's end of the
  // load runs under a watch of its own the same way, and so do the
  // clean-ups (cleanUp, abortInterrupted), whose every wait for a reply
  // also ends after an Abort's reply time. While a watch lives, the
  // sessions the job logs on follow it from their logon on. The watch
  // carries no deadline: a clean-up run by a close is handed that close's
  // deadline as a value (cleanUp), and hands it to each of its waits
  // (replyWait) and closes, which it bounds, its sessions' Logoffs
  // included. The job points to the watch only once the watch is whole.
  class executionWatch {
   public:
    // bCleanUp: a clean-up's watch, which bounds each wait for a reply.
    executionWatch(bulkfillManagerBase& job, const plat::Context& ctx, bool bCleanUp = false);
    ~executionWatch();
    executionWatch(const executionWatch&) = delete;
    executionWatch& operator=(const executionWatch&) = delete;
    // After the sessions have logged on: each follows the breaker.
    void followSessions();
    // What a session logged on under this watch follows.
    const std::shared_ptr<exchangeBreaker>& breaker() const { return m_end.breaker(); }
    // The context the job's calls run in while this watch is the innermost.
    const plat::Context& context() const { return m_ctx; }
    bool boundsEachWait() const { return m_bCleanUp; }
    // Test hook: runs as the watch's sessions are followed, where an
    // allocation can fail; a stand-in may throw.
    static inline std::function<void()> s_onFollow;
    // Whether the sessions can exchange nothing more: the context ended, or
    // a wait was cut.
    bool broken() const { return m_end.breaker()->brokenForGood(); }
    // The execution's error. When the context ended while the execution
    // ran, the interruption comes first, and the load, whose sessions are
    // broken for good, is rolled back and its sessions closed, so that the
    // next request with this text starts afresh. A load that is left open
    // after all is told of last (leftOpen).
    Error finish(Error err);

   private:
    bulkfillManagerBase& m_job;
    const plat::Context m_ctx;
    const bool m_bCleanUp;
    contextEndBreak m_end;
    executionWatch* const m_pOuter;  // the job's watch before this one
  };

  // One wait for a reply on the job's behalf (a statement with the rows it
  // reads, a logon, a request of the application session), in the context
  // of the innermost watch; under a clean-up's watch it also ends after an
  // Abort's reply time, or by's deadline when that comes first, which
  // breaks the watch's sessions for good: a gateway that stays silent that
  // long is not waited for, and a reply cut short is still owed. With no
  // watch it runs without a context.
  class replyWait {
   public:
    // sWhat names what the reply answers, for the error of a cut. by: the
    // deadline of the close whose clean-up waits, or ofItsOwn().
    replyWait(const bulkfillManagerBase& job, std::string sWhat, const plat::CloseDeadline& by);
    ~replyWait();
    replyWait(const replyWait&) = delete;
    replyWait& operator=(const replyWait&) = delete;
    const plat::Context& ctx() const { return m_ctx; }
    // The call's error; when the bound cut the wait, that comes first.
    Error said(Error err) const;

   private:
    const bulkfillManagerBase& m_job;
    const std::string m_sWhat;
    plat::Context m_request;  // the watch's context
    plat::Context m_ctx;
    plat::CancelFunc m_cancel;
    plat::DoneRegistration m_watch;
  };
  // A statement on a job session as one wait, named by its text.
  Error command(corvantaConnection& con, std::string_view sText, const plat::CloseDeadline& by) const;

  // The parts the CSV-fed job shares.
  bool tryMode() const;
  // by: the deadline of the close whose clean-up runs it, or ofItsOwn().
  Error connectBulkfill(const plat::CloseDeadline& by);
  Error beginBulkfill();
  Error abortBulkfill(const plat::CloseDeadline& by);
  // Asks the database, on the control session, whether a load holds the
  // table, and moves the load's stage by the answer: true when one that
  // this application session began does; false when none does; the error
  // of a table held by another session's load.
  plat::Result<bool> ownLoadHoldsTable(const plat::CloseDeadline& by);
  // The end of a load whose END LOADING went out and whose reply was not
  // read: over new sessions, the database is asked whether the load still
  // holds the table; if it does, it is aborted as a rollback does;
  // otherwise END LOADING committed its rows, and only the error tables
  // are seen to and the sessions closed. The stage tells which.
  Error endAfterUnreadEnd(const plat::CloseDeadline& by);
  // The job's sessions closed on a way out that already failed: the
  // close's own error adds nothing and none is made; never throws.
  void closeSessionsAfterError(const plat::CloseDeadline& by) noexcept;
  // After an execution whose request ended while it ran: its sessions,
  // broken for good, are closed, and a load they left begun (or whose END
  // LOADING they left unanswered) is asked about and ended over new ones,
  // all by one deadline taken now.
  Error abortInterrupted();
  // err, followed, when a load this job began is left open on its table
  // with no session of the job left to end it, by the load's words.
  Error leftOpen(Error err) const;
  // The one wording of the load's stage for every way out: the stage's
  // words behind cause (none for a stage without words and no cause); the
  // words alone when the two cannot be joined (out of memory).
  Error said(const Error& cause) const noexcept;
  // The words of every stage, made before a load begins (makeLoadTexts).
  loadWords makeLoadWords() const;
  // The load's stage moved by what happened (loadLife::on), traced.
  void moved(loadEvent ev) noexcept;
  loadLife& life() const noexcept { return *m_pLife; }
  // ctx: the request that ends the load (a commit, or the execution under
  // auto-commit).
  Error endLoad(std::string_view sWho, const plat::Context& ctx);
  // After END LOADING answered, which committed the rows: the row count and
  // its warning, the COMMIT, auto-commit back on, the error tables and the
  // close of the job's sessions. Its error says that the rows were
  // committed and which step failed; a fault on the way (out of memory)
  // becomes such an error, the committed stage's words when no other can
  // be made, and the sessions are closed all the same, every wait ending
  // by `by`.
  Error afterLoadEnded(corvantaConnection& control, const std::shared_ptr<plat::SqlDriverResult>& ended,
                       std::string& sWarning, const plat::CloseDeadline& by);
  // The error of an end that failed after END LOADING committed the rows.
  Error loadCommittedText(const corvantaConnection& control, const Error& cause) const;
  // The error of an abort that failed after its END LOADING kept the load's
  // rows, before its DELETE emptied the table.
  Error rowsKeptText(const Error& cause) const;
  // The error that names this job's load as left open (made anew).
  Error leftOpenText() const;
  // Test hook: called, when set, on the thread that ends the load, once the
  // job has recorded that END LOADING committed the rows (or, in an abort,
  // kept them for its DELETE) and before its next step. A test throws from
  // it or has the heap run out there.
  static inline std::function<void()> s_onLoadEnded;
  // Test hook: called, when set, on the thread that ends or aborts a load,
  // as its END LOADING is about to go out, the record of that made.
  static inline std::function<void()> s_onEndLoadingOut;
  // A step that ends what an execution or a commit began, on sessions that
  // nothing else bounds: the request's end ends it while the request runs,
  // and none of its waits for a reply lasts longer than an Abort's reply;
  // after the request has ended it runs as the clean-up after an
  // interruption does. Sessions it leaves broken are closed.
  // by: the deadline of the close that asks for it, or ofItsOwn(); handed
  // to the step.
  Error cleanUp(const plat::Context& request, const std::function<Error(const plat::CloseDeadline&)>& step,
                const plat::CloseDeadline& by);
  // The rows of the execution whose first row is numbered uFirstRowNumber;
  // ctx is the execution's.
  plat::Result<uint64_t> sendPasses(std::vector<loadSessionRows>& aPerSession, uint32_t uFirstRowNumber,
                                    const plat::Context& ctx);
  Error checkErrorTable1(uint64_t uToSend, uint64_t uSent, uint32_t uFirst);
  // The next row number of the load; an error once the numbers run out.
  plat::Result<uint32_t> takeRowNumber();
  Error compareStoredBindTypes();
  Error rollBackAfterLostSession(const Error& err, const plat::Context& ctx);
  // The cast of one parameter's column; a refusal becomes the warning or
  // the error of the job's mode (the error in the result's err).
  typeCast castColumn(size_t nPosition, const columnMetadata& col, uint16_t uBind, uint64_t uBindByteCount);
  // The target table, the error tables and the BEGIN LOADING text.
  void makeLoadTexts();
  Error refuse(int nTryCode, int nRequireCode, std::string sMessage);
  std::string makeWarning(const corvantaConnection* pCon, int nCode, std::string sMessage) const;
  // The session a driver error of the job is made on: the given one, or
  // the application session when it is gone.
  const corvantaConnection& on(const corvantaConnection* p) const { return p ? *p : static_cast<const corvantaConnection&>(*m_appCon); }

  // Error tables (bulkfill_error_tables.cpp).
  Error verifyBulkfillErrorTable1RowCount(uint64_t uExpected, uint32_t uFirst);
  Error selectBulkfillErrorTable1Rows(uint64_t uToSend, uint64_t uSent, uint32_t uFirst);
  // by: the deadline of the close whose clean-up runs them, or ofItsOwn().
  Error selectBulkfillErrorTable2(const plat::CloseDeadline& by);
  plat::Result<int64_t> getBulkfillErrorTable2RowCount(const plat::CloseDeadline& by);
  Error selectBulkfillErrorTable2Rows(int64_t nCount, const plat::CloseDeadline& by);
  Error dropBulkfillErrorTables(const plat::CloseDeadline& by);
  Error executeCreateOrDrop(corvantaConnection& con, const std::string& sDDL, const plat::CloseDeadline& by);
  Error retryExecuteCreateOrDrop(corvantaConnection& con, const std::string& sDDL, const plat::CloseDeadline& by);
  size_t getErrorCount() const;

  // Fields. The job keeps no context: each call takes the one of the
  // request it runs for (executionWatch, replyWait).
  // The rows of the request that made the job are the host's: the job
  // keeps what it reads of them, and a reference that does not keep them,
  // for they hold the application session, whose job map holds the job.
  bulkfillRequest m_appRequest;
  std::weak_ptr<CorvantaRows> m_appRows;
  // The application session; it outlives the job (bulk_sessions.h,
  // uncountedSession), and so do the prepared rows the job keeps on it.
  corvantaConnection* m_appCon = nullptr;
  std::shared_ptr<CorvantaRows> m_preparedRows;
  jobSessions m_sessions;  // first: auxiliary, middle: load sessions, last: control
  // Each load session's message memory between executions; it goes with
  // the sessions.
  std::vector<plat::PageBuffer> m_aMessageMemory;
  // The batch the load sessions compose from in one go during an
  // execution; the memory that told where its rows lie, kept likewise.
  std::shared_ptr<loadBatchComposer> m_pLearned;
  std::vector<plat::PageBuffer> m_aRowsMemory;
  std::vector<bindMetadata> m_aBindMetadata;
  size_t m_nBulkfillConIndex = 0;
  std::vector<std::string> m_asWarnings;
  bool m_bWarningsAtNew = false;
  std::vector<std::string> m_asWarningsAtTypeCast;
  bool m_bSaveErrorsWarnings = false;
  std::string m_sTableName;
  std::string m_sTableNameErr1;
  std::string m_sTableNameErr2;
  std::string m_sBeginLoading;
  std::string m_sUsingInsertValues;
  // The life of the load on the job's table, shared with the other jobs of
  // the application session on that table (lifeOf): the one record of
  // what this session's load did on the database's side.
  std::shared_ptr<loadLife> m_pLife = std::make_shared<loadLife>();
  // The job's sessions are logged on.
  bool m_bConnected = false;
  bool m_bCheckBulkfillErrorTable2 = false;
  int32_t m_nCurrentRowNumber = 0;
  uint64_t m_uNumTotalRowsSent = 0;
  bool m_bAlreadyAutoCommitted = false;
  bool m_bBatchInsert = false;
  // The pause between DROP TABLE attempts that meet a lock time-out.
  std::chrono::milliseconds m_durDropRetryPause{5000};
  // The innermost watch that lives, if any: its context and breaker, never
  // a deadline.
  executionWatch* m_pWatch = nullptr;

 private:
  // executeInsert's steps; they may throw (out of memory), which
  // executeInsert turns into its error.
  Error runInsert(uint64_t& uActivityCount, std::vector<NamedValue>& aValues, const plat::Context& ctx);
  Error prepareInsert(const plat::Context& ctx);
  plat::Result<uint32_t> getSessionsCount(uint32_t uRequested, const plat::CloseDeadline& by);
  // The load sessions getSessionsCount gives when the database has no say,
  // from the application session's AMP count: the count a new job's batch
  // is read for while its sessions log on.
  uint32_t expectedSessionsCount() const;
  // pReading: the batch as read while the sessions logged on, if it was.
  plat::Result<std::vector<loadSessionRows>> distributeRows(std::vector<NamedValue>& aValues, uint64_t uToSend,
                                                             loadBatchComposer::readingPtr pReading = {});
  // Deals a batch the load sessions compose in one go; false when it takes
  // the general way (nothing done), true when it is dealt or has failed.
  plat::Result<bool> dealInOneGo(std::vector<NamedValue>& aValues, std::vector<loadSessionRows>& aPer,
                                 deferredLobTokens& tokens, loadBatchComposer::readingPtr pReading);
  // The steps of distributeRows: the values decoded and validated, then
  // dealt (false: the rows go out in an ordinary request instead).
  Error validateLoadValues(std::vector<NamedValue>& aValues, deferredLobTokens& tokens);
  plat::Result<bool> dealBatchRows(std::vector<NamedValue>& aValues, std::vector<loadSessionRows>& aPer,
                                   size_t nParams);
  static void reserveShares(std::vector<loadSessionRows>& aPer, size_t nRows, size_t nFirst);
  plat::Result<bool> setUpFirstBatchRow(std::vector<NamedValue>& aValues);
  plat::Result<bool> dealSingleRow(std::vector<NamedValue>& aValues, std::vector<loadSessionRows>& aPer,
                                   size_t nParams);
  void traceDistributed(const std::vector<loadSessionRows>& aPer, size_t nParams) const;
  Error decodeHostBatch(std::vector<NamedValue>& aValues);
  Error setUpFirstRow();
  plat::Result<std::string> getUsingInsertValues();
  // What NextResultSet of the prepared rows said: end of data for one
  // statement.
  Error m_errNextResultSet;
};

// The CSV-fed job: loads a whole CSV file per execution, every field as
// text, its USING clause made when the job is made.
class bulkfillManagerCSV : public bulkfillManager {
 public:
  explicit bulkfillManagerCSV(std::shared_ptr<bulkfillManagerBase> base) : m_base(std::move(base)) {}

  static Error build(bulkfillManagerBase& base);

  bool isConnected() const override { return m_base->isConnected(); }
  corvantaConnection* getControlSession() const override { return m_base->getControlSession(); }
  std::vector<std::string> getWarnings() const override { return m_base->getWarnings(); }
  bool hadWarningsAtNew() const override { return m_base->hadWarningsAtNew(); }
  void setWarningsAtNew(bool b) override { m_base->setWarningsAtNew(b); }
  void setWarnings(std::vector<std::string> a) override { m_base->setWarnings(std::move(a)); }
  corvantaConnection* getAppCon() const override { return m_base->getAppCon(); }
  bool bulkfilling() const override { return m_base->bulkfilling(); }
  Error rollbackBulkfill(const plat::Context& ctx) override { return m_base->rollbackBulkfill(ctx); }
  Error closeBulkfill(const plat::CloseDeadline& by) override { return m_base->closeBulkfill(by); }
  Error closeBulkfillBy(const plat::CloseDeadline& by) override { return m_base->closeBulkfillBy(by); }
  Error leftOpenError() const noexcept override { return m_base->leftOpenError(); }
  Error stageWords() const noexcept override { return m_base->stageWords(); }
  std::vector<std::string> getWarningsAtTypeCast() const override { return m_base->getWarningsAtTypeCast(); }
  bool isBatchInsert() const override { return m_base->isBatchInsert(); }
  std::vector<bindMetadata> getBindMetadata() const override { return m_base->getBindMetadata(); }
  bool alreadyAutoCommitted() const override { return m_base->alreadyAutoCommitted(); }
  bool saveErrorsAndWarnings() const override { return m_base->saveErrorsAndWarnings(); }

  void setFileImporter(std::shared_ptr<fileImporter> p) override { m_fileImporter = std::move(p); }
  Error executeInsert(uint64_t& uActivityCount, std::vector<NamedValue>& aValues, const plat::Context& ctx) override;
  Error endBulkfill(const plat::Context& ctx) override;

 private:
  plat::Result<std::vector<loadSessionRows>> distributeRows(std::vector<std::vector<NamedValue>> aaRows);
  std::shared_ptr<bulkfillManagerBase> m_base;
  std::shared_ptr<fileImporter> m_fileImporter;
};

}  // namespace corvantasql
