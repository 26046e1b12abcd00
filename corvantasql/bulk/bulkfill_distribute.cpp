#include "corvantasql/bulk/bulkfill_distribute.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <vector>

#include "corvantasql/request/data_parcels.h"
#include "corvantasql/wire/framing.h"
#include "platform/bytes.h"
#include "platform/joined_threads.h"
#include "platform/thread_failure.h"

namespace corvantasql {

using plat::Error;

namespace {

// The name of a load session's thread to the threads' test hook.
constexpr const char* kLoadThreadName = "load session";

// What one session's sequence of requests came to.
struct sessionOutcome {
  Error errSend;
  Error errReceive;
  uint64_t uAccepted = 0;         // summed over every reply read
  std::exception_ptr pException;  // rethrown on the calling thread
};

// The hidden row number written into a value made in place.
void setRowNumber(CorvantaValue& v, uint32_t u) {
  v.m_bPresent = true;
  v.m_uCookedDataType = 496;
  v.m_uScale = 0;
  uint8_t ab[4];
  plat::putU32(ab, u);
  v.m_abyValue = ValueBytes(plat::ByteView(ab, 4));
}

// Appends the row number to a row, made where it stays: no temporary
// value to move and destroy a row.
void appendRowNumber(std::vector<NamedValue>& row, uint32_t nRowNumber) {
  const int64_t nOrdinal = int64_t(row.size()) + 1;
  NamedValue& nv = row.emplace_back();
  nv.nOrdinal = nOrdinal;
  setRowNumber(std::get<HostValue>(nv.value).emplace<CorvantaValue>(), nRowNumber);
}
void appendRowNumber(std::vector<HostValue>& row, uint32_t nRowNumber) {
  setRowNumber(std::get<CorvantaValue>(row.emplace_back(std::in_place_type<CorvantaValue>)), nRowNumber);
}

// A row of named values as a bare row, with room for the row number. The
// rows dealt this way hold validated CorvantaValues only.
std::vector<HostValue> bareRow(std::vector<NamedValue>&& row) {
  std::vector<HostValue> bare;
  bare.reserve(row.size() + 1);
  for (NamedValue& nv : row) {
    if (HostValue* p = std::get_if<HostValue>(&nv.value)) {
      bare.push_back(std::move(*p));
    } else {
      bare.emplace_back();
    }
  }
  return bare;
}

// The row numbers left to append, appended before the first request.
void appendPendingRowNumbers(loadSessionRows& s) {
  if (s.auRowNumbers.empty()) return;
  const size_t n = std::min(s.auRowNumbers.size(), s.aaRows.size());
  for (size_t j = 0; j < n; ++j) appendRowNumber(s.aaRows[j], s.auRowNumbers[j]);
  s.auRowNumbers = std::vector<uint32_t>();
}

// How many of the nLent rows laid out for a request it took, from the
// channel's count (0 or less: all of them).
size_t learnedRowsTaken(int nTaken, size_t nLent) {
  return nTaken <= 0 || size_t(nTaken) >= nLent ? nLent : size_t(nTaken);
}

// A session whose rows are all sent lets them go but keeps the memory of
// its request message, which the job lends it again at its next execution.
void letRowsGo(loadSessionRows& s) {
  plat::PageBuffer ab = std::move(s.next.abLaidOut);
  s = loadSessionRows{};
  s.next.abLaidOut = std::move(ab);
}

// Drops the rows session i's last request took; whether rows are left for
// the next request. A single row goes in one request; a batch keeps what its
// request could not hold.
bool dropRowsTaken(loadChannel& ch, size_t i, loadSessionRows& s) {
  const int nTaken = ch.rowsTaken(i);
  if (s.pLearned) {
    s.nDone += learnedRowsTaken(nTaken, s.next.size());
    if (s.nDone < s.nCount) return true;
    letRowsGo(s);
    return false;
  }
  if (!s.bBatch || nTaken <= 0 || size_t(nTaken) >= s.aaRows.size()) {
    letRowsGo(s);
    return false;
  }
  s.aaRows.erase(s.aaRows.begin(), s.aaRows.begin() + nTaken);
  return true;
}

// Sends session i's learned rows request after request, as runSession
// does. Once a request has left (its bytes are on their way, its memory no
// longer needed), the rows after those it took are laid out in the same
// memory while the database works on it, instead of after its reply; the
// count of rows taken is known once the request is sent, and should its
// reply tell otherwise the rows are laid out again from the right row, so
// that every request carries the rows it would carry laid out after the
// reply.
void runLearnedSession(loadChannel& ch, size_t i, loadSessionRows& rows, std::atomic<bool>& bStop,
                       sessionOutcome& out) {
  bool bAhead = false;  // `next` holds the rows from nDone on
  while (!rows.empty() && !bStop.load(std::memory_order_acquire)) {
    if (!bAhead) composeNextRows(rows, ch.requestRoom(i));
    bAhead = false;
    out.errSend = ch.sendOnly(i, rows);
    if (out.errSend) return;
    const size_t nLent = rows.next.size();
    const size_t nFrom = rows.nDone;
    const size_t nSent = learnedRowsTaken(ch.rowsTaken(i), nLent);
    rows.nDone = nFrom + nSent;
    // A failure laying the next rows out still leaves the reply due to be
    // read, so that the session stays in step.
    std::exception_ptr pAhead;
    if (rows.nDone < rows.nCount && !bStop.load(std::memory_order_acquire)) {
      try {
        composeNextRows(rows, ch.requestRoom(i));
        bAhead = true;
      } catch (...) {
        pAhead = std::current_exception();
      }
    }
    plat::Result<uint64_t> r = ch.receiveOnly(i);
    if (!r.err) out.uAccepted += r.value;
    if (pAhead) std::rethrow_exception(pAhead);
    if (r.err) {
      out.errReceive = r.err;
      return;
    }
    const size_t nTaken = learnedRowsTaken(ch.rowsTaken(i), nLent);
    if (nTaken != nSent) {
      rows.nDone = nFrom + nTaken;
      bAhead = false;
    }
    if (rows.nDone >= rows.nCount) letRowsGo(rows);
  }
}

// Sends session i's rows request after request until none is left or
// another session has failed (bStop): each request's reply is read and the
// rows it took dropped before the next request goes out, so that the
// session never has more than one request out. A failure of its own stops
// the others after the request each has out.
void runSession(loadChannel& ch, size_t i, loadSessionRows& rows, std::atomic<bool>& bStop,
                sessionOutcome& out) noexcept {
  try {
    plat::runThreadPointHook(kLoadThreadName, plat::threadPoint::start);
    if (rows.pLearned) {
      runLearnedSession(ch, i, rows, bStop, out);
    } else {
      appendPendingRowNumbers(rows);
      while (!rows.empty() && !bStop.load(std::memory_order_acquire)) {
        out.errSend = ch.sendOnly(i, rows);
        if (out.errSend) break;
        plat::Result<uint64_t> r = ch.receiveOnly(i);
        if (r.err) {
          out.errReceive = r.err;
          break;
        }
        out.uAccepted += r.value;
        // Freeing the rows sent is work of this session's thread too.
        dropRowsTaken(ch, i, rows);
      }
    }
  } catch (...) {
    out.pException = std::current_exception();
  }
  if (out.errSend || out.errReceive || out.pException) bStop.store(true, std::memory_order_release);
}

// Every session with rows runs its own requests on a thread of its own,
// kept for the whole execution, and none waits for another between its
// requests; a lone session runs on the calling thread. Returns once every
// session is done, with the rows of every reply read added to uAccepted
// and the first failure in session order, a failed send before a failed
// reply.
Error runSessionsAtOnce(std::vector<loadSessionRows>& a, loadChannel& ch, uint64_t& uAccepted) {
  std::vector<size_t> aBusy;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].empty()) aBusy.push_back(i);
  }
  std::vector<sessionOutcome> aOut(a.size());
  std::atomic<bool> bStop{false};
  if (aBusy.size() == 1) {
    runSession(ch, aBusy[0], a[aBusy[0]], bStop, aOut[aBusy[0]]);
  } else {
    // Every thread started is joined, however this call is left.
    plat::JoinedThreads threads(aBusy.size());
    std::vector<size_t> aHere;  // sessions no thread could be had for
    aHere.reserve(aBusy.size());
    for (size_t i : aBusy) {
      if (!threads.tryStart(kLoadThreadName, runSession, std::ref(ch), i, std::ref(a[i]), std::ref(bStop),
                            std::ref(aOut[i]))) {
        aHere.push_back(i);
      }
    }
    // Still on one thread a session, one after the other.
    for (size_t i : aHere) runSession(ch, i, a[i], bStop, aOut[i]);
    threads.joinAll();
  }
  for (size_t i : aBusy) {
    if (aOut[i].pException) std::rethrow_exception(aOut[i].pException);
  }
  Error errSend, errReceive;
  for (size_t i : aBusy) {
    const sessionOutcome& o = aOut[i];
    uAccepted += o.uAccepted;
    if (o.errSend && !errSend) errSend = o.errSend;
    if (o.errReceive && !errReceive) errReceive = o.errReceive;
  }
  return errSend ? errSend : errReceive;
}

// One pass in turn: every request out, then every reply read.
Error passInTurn(std::vector<loadSessionRows>& a, loadChannel& ch, uint64_t& uAccepted, bool& bLeft) {
  Error err;
  std::vector<size_t> aSent;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].empty()) continue;
    appendPendingRowNumbers(a[i]);
    if (a[i].pLearned) composeNextRows(a[i], ch.requestRoom(i));
    err = ch.sendOnly(i, a[i]);
    if (err) break;
    aSent.push_back(i);
  }
  for (size_t i : aSent) {
    plat::Result<uint64_t> r = ch.receiveOnly(i);
    if (r.err) {
      if (!err) err = r.err;
      continue;
    }
    uAccepted += r.value;
  }
  if (err) return err;
  for (size_t i : aSent) bLeft = dropRowsTaken(ch, i, a[i]) || bLeft;
  return Error();
}

}  // namespace

CorvantaValue rowNumberValue(uint32_t u) {
  CorvantaValue v;
  setRowNumber(v, u);
  return v;
}

uint64_t firstUnsentBatchRow(const loadSessionRows& s, uint32_t uFirstRowNumber) {
  if (s.pLearned) return s.nDone < s.nCount ? uint64_t(s.nFirstRow) + uint64_t(s.nDone) * s.nStride + 1 : 1;
  if (!s.bBatch || s.aaRows.empty()) return 1;
  // The row's hidden number, still to be appended or its last value.
  uint32_t uNumber = 0;
  if (!s.auRowNumbers.empty()) {
    uNumber = s.auRowNumbers[0];
  } else if (const CorvantaValue* p = s.aaRows[0].empty() ? nullptr : std::get_if<CorvantaValue>(&s.aaRows[0].back());
             p != nullptr && p->m_abyValue.size() == 4) {
    uNumber = plat::getU32(p->m_abyValue.data());
  }
  return uNumber >= uFirstRowNumber && uFirstRowNumber != 0 ? uint64_t(uNumber - uFirstRowNumber) + 1 : 1;
}

void dealRow(std::vector<loadSessionRows>& a, size_t& nIndex, std::vector<NamedValue> row, bool bBatch,
             bool bRowNumber, uint32_t nRowNumber) {
  if (a.empty()) return;
  if (nIndex >= a.size()) nIndex = 0;
  loadSessionRows& s = a[nIndex];
  s.bBatch = bBatch;
  if (bBatch) {
    std::vector<HostValue>& bare = s.aaRows.emplace_back(bareRow(std::move(row)));
    if (bRowNumber) appendRowNumber(bare, nRowNumber);
  } else {
    if (bRowNumber) appendRowNumber(row, nRowNumber);
    s.aSingle = std::move(row);
  }
  if (++nIndex == a.size()) nIndex = 0;
}

void dealRowNumberedLater(std::vector<loadSessionRows>& a, size_t& nIndex, std::vector<HostValue> row,
                          uint32_t nRowNumber) {
  if (a.empty()) return;
  if (nIndex >= a.size()) nIndex = 0;
  loadSessionRows& s = a[nIndex];
  s.bBatch = true;
  s.aaRows.push_back(std::move(row));
  s.auRowNumbers.push_back(nRowNumber);
  if (++nIndex == a.size()) nIndex = 0;
}

void dealLearnedRows(std::vector<loadSessionRows>& a, size_t& nIndex,
                     const std::shared_ptr<const loadBatchComposer>& pLearned, uint32_t uFirstRowNumber) {
  const size_t nSessions = a.size();
  if (nSessions == 0 || !pLearned) return;
  if (nIndex >= nSessions) nIndex = 0;
  const size_t nRows = pLearned->rowCount();
  for (size_t i = 0; i < nSessions; ++i) {
    // The first row dealt to session i.
    const size_t nFirst = (i + nSessions - nIndex) % nSessions;
    if (nFirst >= nRows) continue;
    loadSessionRows& s = a[i];
    s.bBatch = true;
    s.pLearned = pLearned;
    s.nFirstRow = nFirst;
    s.nStride = nSessions;
    s.nCount = (nRows - nFirst + nSessions - 1) / nSessions;
    s.nDone = 0;
    s.uFirstRowNumber = uFirstRowNumber;
  }
  nIndex = (nIndex + nRows) % nSessions;
}

void lendMessageMemory(std::vector<loadSessionRows>& a, std::vector<plat::PageBuffer>& aMemory) {
  for (size_t i = 0; i < a.size() && i < aMemory.size(); ++i) {
    if (a[i].pLearned && a[i].next.abLaidOut.capacity() == 0) a[i].next.abLaidOut = std::move(aMemory[i]);
  }
}

void keepMessageMemory(std::vector<loadSessionRows>& a, std::vector<plat::PageBuffer>& aMemory) {
  if (aMemory.size() < a.size()) aMemory.resize(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].next.abLaidOut.capacity() != 0) aMemory[i] = std::move(a[i].next.abLaidOut);
  }
}

void composeNextRows(loadSessionRows& s, uint64_t uRoom) {
  composedBatch& next = s.next;
  next.aBodies.clear();
  next.bLaidOut = false;
  next.nLaidOut = 0;
  next.nLaidOutEnd = MESSAGE_HEADER_LENGTH;
  next.nCoveredAt = 0;
  next.nEndsKept = 0;
  if (!s.pLearned || s.nDone >= s.nCount) return;
  next.bLaidOut = true;
  const loadBatchComposer& c = *s.pLearned;
  const size_t nBound = size_t(c.rowBound());
  // Every row's parcel takes the short header when the longest body does;
  // otherwise a body is written after room for the long one and moved back
  // when it turns out short.
  const bool bShortOnly = parcelHeaderLength(nBound, false) == PARCEL_SHORT_HEADER_LENGTH;
  const size_t nHeaderRoom = bShortOnly ? PARCEL_SHORT_HEADER_LENGTH : PARCEL_LONG_HEADER_LENGTH;
  const size_t nSlot = nHeaderRoom + nBound;
  // Room for the rows that fit and the one after, or for every row left.
  const uint64_t uLeft = uint64_t(s.nCount - s.nDone) * nSlot;
  const uint64_t uWanted = std::min(uLeft, uRoom >= uLeft ? uLeft : uRoom + nSlot);
  // The memory of the session's request message, kept from request to
  // request: its pages are touched once an execution.
  // Every byte sent is written anew; nothing is cleared.
  plat::PageBuffer& ab = next.abLaidOut;
  ab.reserveDiscarding(MESSAGE_HEADER_LENGTH + size_t(uWanted) + composedBatch::kLaidOutTail);
  uint8_t* const pStart = ab.data() + MESSAGE_HEADER_LENGTH;
  loadBatchComposer::parcelRun run;
  run.nFirstRow = s.nFirstRow;
  run.nStride = s.nStride;
  run.uFirstRowNumber = s.uFirstRowNumber;
  run.uFlavor = PCLINDICDATA;
  run.nHeaderRoom = nHeaderRoom;
  size_t nUsed = 0;
  const size_t nRows = c.layOutRows(run, s.nDone, s.nCount, pStart, uWanted, uRoom, nUsed, next.anEnds);
  next.nLaidOut = nRows;
  next.nLaidOutEnd = MESSAGE_HEADER_LENGTH + nUsed;
  next.nEndsKept = std::min(nRows, composedBatch::kEndsKept);
}

plat::Result<uint64_t> sendInPasses(std::vector<loadSessionRows>& a, loadChannel& ch) {
  uint64_t uAccepted = 0;
  if (ch.concurrent()) {
    Error err = runSessionsAtOnce(a, ch, uAccepted);
    return {uAccepted, err};
  }
  for (;;) {
    bool bLeft = false;
    Error err = passInTurn(a, ch, uAccepted, bLeft);
    if (err) return {uAccepted, err};
    if (!bLeft) return {uAccepted, Error()};
  }
}

}  // namespace corvantasql
