// What a Bulkdrain export decides without a database: the raw block ids of
// the block requests, how many export sessions a statement uses, which
// column types can be exported, the session count from the server's limits,
// which texts may stand as an escape-function argument, and the numbering
// of one statement's blocks over the export sessions (which session asks
// for which block, and in which order the received blocks are read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantasql/base/errors.h"

namespace corvantasql {

// The block count of a statement the database does not spool: one below
// the largest signed 64-bit number, so that it never runs out.
inline constexpr uint64_t kNoSpoolBlockCount = 9223372036854775806ULL;
// The activity type of a SELECT whose result the database does not spool.
inline constexpr uint16_t kActivityBulkdrainNoSpool = 196;
// Export sessions when none are asked for and the server allows more.
inline constexpr uint32_t kDefaultMaxExportSessions = 8;

// The raw id of a block request: without spool the statement number (4
// bytes), with spool the statement number times 2^32 plus the block number
// (8 bytes), big-endian.
std::string makeBlockId(uint32_t uStmtNumber, uint64_t uBlkNumber, bool bNoSpool);
// The id in DEBUG lines: each byte as "\u%04x".
std::string blockIdText(std::string_view sId);

// The sessions a statement of uBlkCount blocks uses out of nSessions.
size_t sessionsInUse(uint64_t uBlkCount, size_t nSessions);

// Why a column type cannot be exported: not at all, or not into a CSV file
// (the byte types, which have no text form there).
enum class exportRefusal { none, unsupported, notInCSV };
exportRefusal exportRefusalOf(uint16_t uCookedDataType, bool bCSV);

// A session count and the warning that goes with it (0: none; 511: the AMP
// limit overrode the request; 569: a workload rule did).
struct sessionCount {
  uint32_t uPermitted = 0;
  int nWarningCode = 0;
};
// A workload rule's maximum (above 0) against the requested count (0: none
// requested).
sessionCount workloadSessionCount(uint32_t uRequested, uint32_t uMax);
// The AMP rule: the requested count up to the AMP count, or the AMP count
// up to kDefaultMaxExportSessions. A result of 0 means that the server
// grants no session at all.
sessionCount ampSessionCount(uint32_t uRequested, uint32_t uAMPCount);

// Whether the text reads back unchanged as the one argument of an escape
// function: nothing that the escape translator would take for a clause,
// a parenthesis, a separator, a quote, a comment or a line end, and no
// white space at either end.
bool isPlainEscapeArgument(std::string_view s);

// The numbering of one statement's blocks over the export sessions. Block
// requests go to the sessions in use in session order, passing over the
// sessions that have no more data; replies are read in the same order, so
// that the k-th reply read on a session answers the k-th request sent on
// it. The received blocks are read in a ring from the session that got the
// first block of the latest round of requests.
class blockSchedule {
 public:
  // Starts a statement over nSessions sessions: the next block to ask for
  // and to read is 1; every session has data again.
  void start(uint32_t uStmtNumber, bool bNoSpool, uint64_t uActivityCount, size_t nSessions);
  // Forgets every session (a closed job).
  void clear();

  uint32_t statement() const { return m_uStmtNumber; }
  bool noSpool() const { return m_bNoSpool; }
  uint64_t count() const { return m_uBlkCount; }
  uint64_t nextSend() const { return m_uBlkNumberSend; }
  uint64_t nextReceive() const { return m_uBlkNumberReceive; }
  size_t sessions() const { return m_abFinished.size(); }
  size_t inUse() const { return sessionsInUse(m_uBlkCount, m_abFinished.size()); }
  bool finished(size_t i) const { return i < m_abFinished.size() && m_abFinished[i]; }
  // The session whose rows are read now.
  size_t rowsIndex() const { return m_nRowsIndex; }
  // Every block of the statement has been read: with spool past the
  // count, without spool when every session in use has no more data.
  bool exhausted() const;

  // Sends the next round: one request per session in use that has data,
  // while blocks remain. The first failure stops it; its block is not
  // counted.
  using sendFn = std::function<Error(size_t i, const std::string& sBlockId)>;
  Error request(const sendFn& send);
  // Reads the replies to the requests in flight, in the order they were
  // sent. The callback says through bNoMoreData that the session answered
  // that it has no more data (only without spool is that not an error):
  // the session is passed over from then on. The ring then stands on the
  // first session that received a block.
  using receiveFn = std::function<Error(size_t i, bool& bNoMoreData)>;
  Error receive(const receiveFn& recv);
  // Moves the ring on to the next session in use that has data and rows
  // (hasRows); false after one round without one (the index is then where
  // it was).
  bool next(const std::function<bool(size_t)>& hasRows);

 private:
  uint32_t m_uStmtNumber = 0;
  bool m_bNoSpool = false;
  uint64_t m_uBlkCount = 0;
  uint64_t m_uBlkNumberSend = 1;
  uint64_t m_uBlkNumberReceive = 1;
  std::vector<bool> m_abFinished;
  size_t m_nRowsIndex = 0;
};

}  // namespace corvantasql
