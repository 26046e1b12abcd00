// A Bulkdrain job's block transfer: the block requests sent on the export
// sessions, the replies read back in the same order, and the hand-out of
// their rows to the control rows in a ring of the sessions.
#include "corvantasql/base/log.h"
#include "corvantasql/bulk/bulkdrain_job.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/database_codes.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// The block id is appended straight after this prefix, while kReceiveOnly goes out with no id, so
// a reply is matched to its block only by the order of requests on the session.
constexpr std::string_view kSendOnly = "{fn corvanta_provide(request_scope_send_only)}{fn corvanta_rpo(E)}";
constexpr std::string_view kReceiveOnly = "{fn corvanta_provide(request_scope_receive_only)}{fn corvanta_rpo(E)}";

}  // namespace

// Points the ring at the control rows' current statement. It has to run before that statement's
// first block request; without control rows it changes nothing.
void bulkdrainManagerBase::initStatementBlock() {
  const std::shared_ptr<CorvantaRows> pControl = controlRows();
  if (!pControl) return;
  const CorvantaRows& control = *pControl;
  const bool bNoSpool = control.m_uActivityType == kActivityBulkdrainNoSpool;
  for (const std::shared_ptr<corvantaConnection>& con : m_bulkdrainCon) {
    if (!con) continue;
    // Both fields depend on the spool mode, which can differ between statements, so each is
    // written in both cases. The 0 clears a dropped error code that a no-spool statement left on
    // the connection.
    con->m_nBulkdrainReqMsgLen = bNoSpool ? 4 : 8;
    con->m_uDroppedErrorCode = bNoSpool ? uint16_t(kDbErrorNoMoreBlocks) : 0;
  }
  // The size counts null connections too, which keeps one index valid for the ring, m_bulkdrainCon
  // and m_bulkdrainRows alike.
  m_blocks.start(control.m_uStatementNumber, bNoSpool, control.m_uActivityCount, m_bulkdrainCon.size());
  // The blocks of the statement before are read or left for good.
  m_bulkdrainRows.assign(m_bulkdrainCon.size(), nullptr);
  if (m_appCon->hasDebugLog()) {
    debugLog(plat::Logf("%v.initStatementBlock m_noSpoolEnabled=%v m_uStmtNumber=%v m_uBlkCount=%v", traceName(),
                           bNoSpool, m_blocks.statement(), m_blocks.count()));
  }
}

// Gathers the raw type, byte count and scale of the control rows' columns into three parallel
// arrays, where entry k of each describes column k. receiveWith sends them with its block
// requests.
void bulkdrainManagerBase::initBindMetadata() {
  const std::shared_ptr<CorvantaRows> control = controlRows();
  if (!control) return;
  std::vector<uint16_t> auRawDataType;
  std::vector<uint64_t> auByteCount;
  plat::Bytes abyScale;
  for (const columnMetadata& col : control->m_aColumnMetadata) {
    auRawDataType.push_back(col.M_uRawDataType);
    auByteCount.push_back(col.M_uByteCount);
    abyScale.push_back(col.M_uScale);
  }
  // Clearing first lets a later statement replace the arguments instead of adding a second set of
  // three.
  m_aBindMetadata.clear();
  m_aBindMetadata.push_back(plat::NamedValue{"", 1, plat::SqlOpaque::of("[]uint16", std::move(auRawDataType))});
  m_aBindMetadata.push_back(plat::NamedValue{"", 2, plat::SqlOpaque::of("[]uint64", std::move(auByteCount))});
  m_aBindMetadata.push_back(plat::NamedValue{"", 3, plat::SqlValue(std::move(abyScale))});
}

// m_blocks chooses the session index and the block id; the lambda only sends the request and
// passes back its error.
Error bulkdrainManagerBase::requestResults() {
  const bool bDebug = m_appCon->hasDebugLog();
  return m_blocks.request([&](size_t i, const std::string& sBlockId) -> Error {
    if (bDebug) {
      debugLog(plat::Logf("BulkdrainManager.requestResults i=%v m_uStmtNumber=%v m_uBlkNumberSend=%v m_uBlkCount=%v "
                             "stmtBlk=%v",
                             i, m_blocks.statement(), m_blocks.nextSend(), m_blocks.count(), blockIdText(sBlockId)));
    }
    // The send-only request has no reply of its own: its rows are dropped.
    return interrupted(queryOnSession(m_bulkdrainCon[i], m_ctx, std::string(kSendOnly) + sBlockId, {}).err);
  });
}

Error bulkdrainManagerBase::receiveResults() { return receiveWith(std::string(kReceiveOnly)); }

Error bulkdrainManagerBase::receiveWith(const std::string& sRequest) {
  const bool bDebug = m_appCon->hasDebugLog();
  // The lambda reports in two ways: an error ends the receive as a failure, while bNoMoreData
  // marks an ordinary end of the blocks.
  return m_blocks.receive([&](size_t i, bool& bNoMoreData) -> Error {
    if (bDebug) {
      debugLog(plat::Logf("BulkdrainManager.receiveResults i=%v m_uStmtNumber=%v m_uBlkNumberReceive=%v "
                             "m_uBlkCount=%v len(m_aColumnMetadata)=%v",
                             i, m_blocks.statement(), m_blocks.nextReceive(), m_blocks.count(),
                             m_aColumnMetadata.size()));
    }
    const std::shared_ptr<corvantaConnection>& con = m_bulkdrainCon[i];
    std::vector<plat::NamedValue> args = m_aBindMetadata;
    plat::Result<std::shared_ptr<plat::SqlDriverRows>> rows = queryOnSession(con, m_ctx, sRequest, args);
    if (rows.err) {
      // Without a spool the end of the data is learned from this error code. For a spooled
      // statement the same code is returned as an error.
      if (m_blocks.noSpool() && rows.err.code() == kDbErrorNoMoreBlocks) {
        bNoMoreData = true;
        // Emptying the slot keeps the session's previous block from being handed out again, since
        // getNextBulkdrainRows accepts only slots that hold rows.
        m_bulkdrainRows[i].reset();
        return Error();
      }
      return interrupted(rows.err);
    }
    std::shared_ptr<CorvantaRows> block = std::dynamic_pointer_cast<CorvantaRows>(rows.value);
    // The cast gives null both for a missing result and for rows of another class, so either one
    // becomes a driver error.
    if (!block) return con->makeDriverError(Error(), "A Bulkdrain block request gave no rows");
    // The application's count is a running total: blocks of 100, 100 and 40 raise it by 240. The
    // sum has to come before the move below, which leaves block null.
    if (const std::shared_ptr<CorvantaRows> app = appRows()) app->m_uActivityCount += block->m_uActivityCount;
    m_bulkdrainRows[i] = std::move(block);
    return Error();
  });
}

// Returns the block at the ring's current position without moving on. The bounds test gives null
// while no statement has sized m_bulkdrainRows.
std::shared_ptr<CorvantaRows> bulkdrainManagerBase::getBulkdrainRows() {
  const size_t i = m_blocks.rowsIndex();
  return i < m_bulkdrainRows.size() ? m_bulkdrainRows[i] : nullptr;
}

std::shared_ptr<CorvantaRows> bulkdrainManagerBase::getNextBulkdrainRows() {
  const bool bFound = m_blocks.next([&](size_t i) { return i < m_bulkdrainRows.size() && m_bulkdrainRows[i]; });
  return bFound ? m_bulkdrainRows[m_blocks.rowsIndex()] : nullptr;
}

Error bulkdrainManagerBase::skipCurrentResultSets() {
  // The smaller size keeps the loop inside m_bulkdrainRows. The blocks stay in their slots after
  // being consumed, and the first error leaves the later ones unread.
  const size_t n = std::min(m_blocks.inUse(), m_bulkdrainRows.size());
  for (size_t i = 0; i < n; ++i) {
    if (!m_bulkdrainRows[i]) continue;
    if (Error err = m_bulkdrainRows[i]->consumeCurrentResultSet()) return err;
  }
  return Error();
}

Error bulkdrainManagerBase::nextExportResultSet() {
  // The index moves before any draining, so it has already advanced when an error is returned
  // below.
  ++m_nColumnMetadataIndex;
  if (m_bReadAhead) {
    // The rest of the statement's blocks are left; the next statement's
    // readers start when its rows are first asked for.
    stopAndDrain();
    m_bAheadLeft = true;
    return Error();
  }
  // The blocks in hand are consumed first because receiveResults stores its replies in the same
  // slots and would replace them half read.
  if (Error err = skipCurrentResultSets()) return err;
  // The requests still in flight for the statement being left are read
  // and dropped; blocks never asked for stay unread.
  if (Error err = receiveResults()) return err;
  // This second pass consumes the blocks that receiveResults has just stored.
  return skipCurrentResultSets();
}

}  // namespace corvantasql
