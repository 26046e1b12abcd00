#include "corvantasql/bulk/bulkdrain_ahead.h"

#include <exception>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "corvantasql/bulk/bulkdrain_job.h"
#include "corvantasql/bulk/bulkdrain_layout.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/database_codes.h"
#include "platform/thread_failure.h"

namespace corvantasql {

namespace {

constexpr std::string_view kReaderSendOnly = "{fn corvanta_provide(request_scope_send_only)}{fn corvanta_rpo(E)}";
constexpr std::string_view kReaderReceiveOnly = "{fn corvanta_provide(request_scope_receive_only)}{fn corvanta_rpo(E)}";
// Decoded blocks each export session keeps ready for the application.
constexpr size_t kBlocksAhead = 2;
// Block requests each export session keeps out at a time: the protocol
// takes one; a second one is refused by a database still preparing the
// first, which then drops that one too.
constexpr uint64_t kRequestsInFlight = 1;
constexpr const char* kReaderThreadName = "block reader";

}  // namespace

blockReader::blockReader(std::shared_ptr<corvantaConnection> con, aheadPlan plan, const plat::Context& ctx,
                         size_t nAhead, std::unique_ptr<aheadRowWriter> pWriter)
    : m_con(std::move(con)),
      m_plan(std::move(plan)),
      m_ctx(ctx),
      m_nAhead(nAhead == 0 ? 1 : nAhead),
      m_pWriter(std::move(pWriter)) {}

blockReader::~blockReader() { stop(); }

bool blockReader::start() {
  try {
    plat::runThreadPointHook(kReaderThreadName, plat::threadPoint::launch);
    m_thread = std::thread([this] { run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void blockReader::go() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_bGo = true;
  }
  m_cvReader.notify_one();
}

void blockReader::stop() {
  askToStop();
  endBy(plat::CloseDeadline::ofItsOwn());  // a reader stopped alone: no close bounds it
}

std::chrono::nanoseconds blockReader::abortReplyTimeout() const { return m_con->m_durAbortReplyTimeout; }

void blockReader::askToStop() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_bStop = true;
  }
  m_cvReader.notify_one();
}

void blockReader::endBy(const plat::CloseDeadline& by) {
  if (!m_thread.joinable()) return;
  const plat::MonoTime tDeadline = by.within(abortReplyTimeout());
  // A reply being read is read to its end, until the deadline; a gateway
  // that sends none by then loses the session rather than hold the caller.
  std::unique_lock<std::mutex> lock(m_mu);
  if (!m_cvApp.wait_until(lock, tDeadline, [this] { return m_bDone; })) {
    lock.unlock();
    try {
      m_con->m_breaker->breakForGood("A Bulkdrain block was not answered in time");
    } catch (...) {
      // No memory for the reason: the read ends all the same, its socket
      // shut down by the thread that owns the session, which is this one.
      if (m_con->m_socket) (void)m_con->m_socket->shutdown();
    }
  } else {
    lock.unlock();
  }
  m_thread.join();
}

std::unique_ptr<aheadBlock> blockReader::take() {
  std::unique_lock<std::mutex> lock(m_mu);
  m_cvApp.wait(lock, [this] { return !m_ready.empty() || m_bDone; });
  if (m_ready.empty()) {
    // The thread ended on a fault it had no block to tell of: it is told
    // here, where the next block would have been.
    lock.unlock();
    auto block = std::make_unique<aheadBlock>();
    block->bReceiveFailed = true;
    block->pException = m_pFault ? m_pFault : std::make_exception_ptr(std::bad_alloc());
    return block;
  }
  std::unique_ptr<aheadBlock> block = std::move(m_ready.front());
  m_ready.pop_front();
  lock.unlock();
  m_cvReader.notify_one();
  return block;
}

void blockReader::giveBack(std::unique_ptr<aheadBlock> block) {
  if (!block) return;
  block->nRows = 0;
  block->aRowEnds.clear();
  if (block->pWriter) block->pWriter->clear();
  block->uActivityCount = 0;
  block->bNoMoreData = false;
  block->bReceiveFailed = false;
  block->err = Error();
  block->pException = nullptr;
  std::lock_guard<std::mutex> lock(m_mu);
  m_spare.push_back(std::move(block));
}

void blockReader::push(std::unique_ptr<aheadBlock> block) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_ready.push_back(std::move(block));
  }
  m_cvApp.notify_one();
}

std::unique_ptr<aheadBlock> blockReader::room() {
  std::unique_lock<std::mutex> lock(m_mu);
  m_cvReader.wait(lock, [this] { return m_bStop || m_ready.size() < m_nAhead; });
  if (m_bStop) return nullptr;
  if (!m_spare.empty()) {
    std::unique_ptr<aheadBlock> block = std::move(m_spare.back());
    m_spare.pop_back();
    return block;
  }
  lock.unlock();
  auto block = std::make_unique<aheadBlock>();
  if (m_pWriter) block->pWriter = m_pWriter->clone();
  return block;
}

void blockReader::run() {
  struct done {
    blockReader& r;
    ~done() {
      {
        std::lock_guard<std::mutex> lock(r.m_mu);
        r.m_bDone = true;
      }
      r.m_cvApp.notify_all();
    }
  } markDone{*this};
  {
    std::unique_lock<std::mutex> lock(m_mu);
    m_cvReader.wait(lock, [this] { return m_bGo || m_bStop; });
    if (m_bStop) return;
  }
  try {
    plat::runThreadPointHook(kReaderThreadName, plat::threadPoint::start);
    readBlocks();
  } catch (...) {
    // The application meets the fault where this session's next block
    // would have been; when not even that block can be had, take() tells
    // of the fault once the thread is done.
    m_pFault = std::current_exception();
    try {
      plat::runThreadPointHook(kReaderThreadName, plat::threadPoint::midway);
      auto block = std::make_unique<aheadBlock>();
      block->bReceiveFailed = true;
      block->pException = m_pFault;
      push(std::move(block));
    } catch (...) {
    }
  }
}

void blockReader::readBlocks() {
  const aheadPlan& p = m_plan;
  corvantaConnection& con = *m_con;
  // The j-th block this session asks for (from 0); without spool the id
  // names only the statement.
  auto hasBlock = [&](uint64_t j) { return p.bNoSpool || p.nIndex + 1 + j * p.nInUse <= p.uBlkCount; };
  auto send = [&](uint64_t j) {
    const std::string sId = makeBlockId(p.uStmtNumber, p.bNoSpool ? 0 : p.nIndex + 1 + j * p.nInUse, p.bNoSpool);
    return queryOnSession(m_con, m_ctx, std::string(kReaderSendOnly) + sId, {}).err;
  };
  auto failed = [&](Error err) {
    auto block = std::make_unique<aheadBlock>();
    block->bReceiveFailed = true;
    block->err = std::move(err);
    push(std::move(block));
  };

  // Requests sent and replies read: up to kRequestsInFlight requests are
  // out at a time, so that the database prepares the next block while one
  // travels and this thread decodes another.
  uint64_t nSent = 0;
  uint64_t nRead = 0;
  Error errSend;
  auto sendMore = [&] {
    while (!errSend && nSent < nRead + kRequestsInFlight && hasBlock(nSent)) {
      errSend = send(nSent);
      if (!errSend) ++nSent;
    }
  };
  sendMore();
  while (nRead < nSent) {
    std::unique_ptr<aheadBlock> block = room();
    if (!block) return;  // stopped: the requests in flight stay unread
    std::vector<plat::NamedValue> args = p.aBindMetadata;
    plat::Result<std::shared_ptr<plat::SqlDriverRows>> reply = queryOnSession(m_con, m_ctx, kReaderReceiveOnly, args);
    ++nRead;
    if (reply.err) {
      block->bReceiveFailed = true;
      if (p.bNoSpool && reply.err.code() == kDbErrorNoMoreBlocks) {
        block->bNoMoreData = true;
      } else {
        block->err = std::move(reply.err);
      }
      push(std::move(block));
      return;
    }
    std::shared_ptr<CorvantaRows> rows = std::dynamic_pointer_cast<CorvantaRows>(reply.value);
    if (!rows) return failed(con.makeDriverError(Error(), "A Bulkdrain block request gave no rows"));
    sendMore();

    block->uActivityCount = rows->m_uActivityCount;
    block->nColumns = rows->m_aColumnMetadata.size();
    if (block->pWriter) {
      writeRows(*rows, *block);
    } else {
      decodeRows(*rows, *block);
    }
    const bool bBroken = bool(block->err);
    push(std::move(block));
    if (bBroken) return;
  }
  // A request that could not be sent fails the session after the blocks
  // asked for before it.
  if (errSend) return failed(std::move(errSend));
  auto end = std::make_unique<aheadBlock>();
  end->bNoMoreData = true;
  push(std::move(end));
}

void blockReader::decodeRows(CorvantaRows& rows, aheadBlock& block) {
  const size_t nColumns = block.nColumns;
  std::vector<plat::SqlValue>& aValues = block.aValues;
  for (;;) {
    const size_t nEnd = (block.nRows + 1) * nColumns;
    if (aValues.size() < nEnd) aValues.resize(std::max(nEnd, aValues.size() * 2));
    Error err = rows.Next(std::span<plat::SqlValue>(aValues).subspan(block.nRows * nColumns, nColumns));
    if (err) {
      if (!err.is(ErrEndOfData())) block.err = std::move(err);
      return;
    }
    ++block.nRows;
  }
}

void blockReader::writeRows(CorvantaRows& rows, aheadBlock& block) {
  aheadRowWriter& writer = *block.pWriter;
  recordSink& sink = writer.sink();
  // The slots of a row the rows hand to the sink as values.
  std::vector<plat::SqlValue>& aSlots = block.aValues;
  if (aSlots.size() < block.nColumns) aSlots.resize(block.nColumns);
  const std::span<plat::SqlValue> slots = std::span<plat::SqlValue>(aSlots).first(block.nColumns);
  for (;;) {
    Error err = rows.NextTo(sink, slots);
    // A row the writer could not take ends the block before it.
    if (!err && writer.failed()) err = writer.failure();
    if (err) {
      if (!err.is(ErrEndOfData())) block.err = std::move(err);
      return;
    }
    block.aRowEnds.push_back(writer.bytes().size());
    ++block.nRows;
  }
}

// --- The job's side ---

bool bulkdrainManagerBase::readsAhead(const recordSink* pSink, Error& err) {
  if (m_bAheadUnchosen) {
    m_bAheadUnchosen = false;
    m_pAheadWriter = pSink ? pSink->makeAheadWriter() : nullptr;
    if (pSink && !m_pAheadWriter) {
      // A sink that takes rows only as they are read (one that writes
      // DEBUG lines of each value, say): the blocks are read on the
      // fetching thread, from the statement being read unless the
      // application has moved on (the rows then start the next
      // statement's blocks).
      m_bReadAhead = false;
      if (!m_bAheadLeft && m_blocks.statement() == m_aheadStatement) err = firstRound();
    }
  }
  return m_bReadAhead;
}

bool bulkdrainManagerBase::mayReadAhead() const {
  // The DEBUG and TRACE lines of every block and row are written in the
  // order the application meets them, by the one-thread path.
  const std::shared_ptr<CorvantaRows> app = appRows();
  const std::string& sExportPath = app ? app->m_sExportPathName : m_sExportPathName;
  if (m_fileExporter || m_nFileExporterType != 0 || !sExportPath.empty()) return false;
  if (m_appCon->hasDebugLog() || m_appCon->hasTraceLog()) return false;
  if (!m_controlSession || m_controlSession->hasDebugLog() || m_controlSession->hasTraceLog()) return false;
  for (const std::shared_ptr<corvantaConnection>& con : m_bulkdrainCon) {
    if (!con || con->hasDebugLog() || con->hasTraceLog()) return false;
  }
  return true;
}

bool bulkdrainManagerBase::startReaders() {
  stopReaders(replyDeadline());
  const size_t nInUse = m_blocks.inUse();
  m_aheadStatement = m_blocks.statement();
  m_bAheadLeft = false;
  m_abAheadFinished.assign(nInUse, false);
  m_nAheadRing = 0;
  m_errAhead = Error();
  for (size_t i = 0; i < nInUse; ++i) {
    aheadPlan plan;
    plan.uStmtNumber = m_blocks.statement();
    plan.bNoSpool = m_blocks.noSpool();
    plan.uBlkCount = m_blocks.count();
    plan.nIndex = i;
    plan.nInUse = nInUse;
    plan.aBindMetadata = m_aBindMetadata;
    m_aReaders.push_back(std::make_unique<blockReader>(m_bulkdrainCon[i], std::move(plan), m_ctx, kBlocksAhead,
                                                       m_pAheadWriter ? m_pAheadWriter->clone() : nullptr));
    if (!m_aReaders.back()->start()) {
      // Nothing was sent yet: the readers already made stop, and the
      // export fails ("No thread could be started to read the Bulkdrain
      // blocks").
      m_aReaders.clear();
      return false;
    }
  }
  for (const std::unique_ptr<blockReader>& r : m_aReaders) r->go();
  return true;
}

void bulkdrainManagerBase::stopReaders(const plat::CloseDeadline& byCaller) noexcept {
  // All are asked first, so that their waits run side by side and end by
  // the one deadline, taken before any is waited for (from the readers'
  // sessions: the application session may be gone).
  const plat::CloseDeadline by =
      m_aReaders.empty() ? byCaller : byCaller.bounded(m_aReaders.front()->abortReplyTimeout());
  for (const std::unique_ptr<blockReader>& r : m_aReaders) r->askToStop();
  for (const std::unique_ptr<blockReader>& r : m_aReaders) r->endBy(by);
  // The readers go with their spare blocks: the block being handed out
  // goes too, without being given back (which could need memory).
  m_pAheadBlock.reset();
  m_aReaders.clear();
}

Error bulkdrainManagerBase::takeAheadBlock() {
  const size_t n = m_aReaders.size();
  for (;;) {
    size_t nLeft = 0;
    for (bool b : m_abAheadFinished) nLeft += b ? 0 : 1;
    if (nLeft == 0) return ErrEndOfData();
    while (m_abAheadFinished[m_nAheadRing]) m_nAheadRing = (m_nAheadRing + 1) % n;
    const size_t k = m_nAheadRing;
    std::unique_ptr<aheadBlock> block = m_aReaders[k]->take();
    if (block->pException) {
      // Should the fault be caught above, the rows still end in an error,
      // never short.
      m_abAheadFinished[k] = true;
      m_errAhead = m_appCon->makeDriverError(Error(), "A Bulkdrain export session failed while it read its blocks");
      std::rethrow_exception(block->pException);
    }
    if (block->bReceiveFailed) m_abAheadFinished[k] = true;
    if (block->bNoMoreData) {
      m_abAheadFinished[k] = true;
      m_aReaders[k]->giveBack(std::move(block));
      continue;
    }
    if (block->bReceiveFailed) {
      m_errAhead = interrupted(block->err);
      return m_errAhead;
    }
    m_nAheadRing = (k + 1) % n;
    if (const std::shared_ptr<CorvantaRows> app = appRows()) app->m_uActivityCount += block->uActivityCount;
    m_pAheadBlock = std::move(block);
    m_nAheadBlockReader = k;
    m_nAheadRow = 0;
    return Error();
  }
}

Error bulkdrainManagerBase::aheadNext(CorvantaRows& control) {
  if (control.m_uStatementNumber == m_aheadStatement && m_bAheadLeft) return ErrEndOfData();
  if (control.m_uStatementNumber == m_aheadStatement && m_aReaders.empty() && !m_errAhead) {
    // The statement's first fetch: its readers start now.
    if (!startReaders()) {
      m_errAhead = control.con().makeDriverError(Error(), "No thread could be started to read the Bulkdrain blocks");
      return m_errAhead;
    }
  } else if (control.m_uStatementNumber != m_aheadStatement) {
    // The control rows moved on to the next statement: its blocks are
    // read from here.
    stopAndDrain();
    initStatementBlock();
    initBindMetadata();
    if (!startReaders()) {
      m_errAhead = control.con().makeDriverError(Error(), "No thread could be started to read the Bulkdrain blocks");
      return m_errAhead;
    }
  }
  if (m_errAhead) return m_errAhead;
  for (;;) {
    if (m_pAheadBlock) {
      aheadBlock& b = *m_pAheadBlock;
      if (m_nAheadRow < b.nRows) return Error();
      Error err = std::move(b.err);
      m_aReaders[m_nAheadBlockReader]->giveBack(std::move(m_pAheadBlock));
      if (err) {
        // The session's reader has stopped after a row it could not read.
        m_abAheadFinished[m_nAheadBlockReader] = true;
        m_errAhead = interrupted(err);
        return m_errAhead;
      }
    }
    if (Error err = takeAheadBlock()) return err;
  }
}

Error bulkdrainManagerBase::nextAheadRow(CorvantaRows& control, std::span<plat::SqlValue> aSlots) {
  if (m_pAheadWriter) {
    // Not a mix any caller makes: a rows object is read either way.
    return control.con().makeDriverError(
        Error(), "The rows of this Bulkdrain export are written ahead for a row stream and cannot be read as values");
  }
  if (Error err = aheadNext(control)) return err;
  aheadBlock& b = *m_pAheadBlock;
  if (aSlots.size() < b.nColumns) {
    return control.con().makeDriverError(Error(), "A row of %v columns cannot be read into %v values", b.nColumns,
                                         aSlots.size());
  }
  plat::SqlValue* pRow = b.aValues.data() + m_nAheadRow * b.nColumns;
  for (size_t c = 0; c < b.nColumns; ++c) aSlots[c] = std::move(pRow[c]);
  ++m_nAheadRow;
  return Error();
}

Error bulkdrainManagerBase::nextAheadRecord(CorvantaRows& control, recordSink& sink, std::span<plat::SqlValue> aSlots) {
  if (!m_pAheadWriter) {
    // Decoded ahead as values: the sink writes them.
    Error err = nextAheadRow(control, aSlots);
    if (!err) sink.writeValues(aSlots);
    return err;
  }
  if (Error err = aheadNext(control)) return err;
  aheadBlock& b = *m_pAheadBlock;
  const size_t nStart = m_nAheadRow == 0 ? 0 : b.aRowEnds[m_nAheadRow - 1];
  const plat::ByteView abRow = b.pWriter->bytes().subspan(nStart, b.aRowEnds[m_nAheadRow] - nStart);
  if (!sink.writeAheadRow(*b.pWriter, abRow)) {
    return control.con().makeDriverError(
        Error(), "A row of this Bulkdrain export was written ahead in a form this fetch does not take");
  }
  ++m_nAheadRow;
  return Error();
}

}  // namespace corvantasql
