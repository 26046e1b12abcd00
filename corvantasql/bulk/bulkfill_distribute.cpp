#include "corvantasql/bulk/bulkfill_distribute.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "corvantasql/request/data_parcels.h"
#include "corvantasql/wire/framing.h"
#include "platform/bytes.h"

namespace corvantasql {

using plat::Error;

namespace {

// What one session's part of a pass came to.
struct sessionOutcome {
  bool bSent = false;
  Error errSend;
  Error errReceive;
  uint64_t uAccepted = 0;
  bool bLeft = false;             // rows left for the next pass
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

// The row numbers left for the passes, appended before the first request.
void appendPendingRowNumbers(loadSessionRows& s) {
  if (s.auRowNumbers.empty()) return;
  const size_t n = std::min(s.auRowNumbers.size(), s.aaRows.size());
  for (size_t j = 0; j < n; ++j) appendRowNumber(s.aaRows[j], s.auRowNumbers[j]);
  s.auRowNumbers = std::vector<uint32_t>();
}

// Drops the rows session i's last request took; whether rows are left for
// the next pass. A single row goes in one request; a batch keeps what its
// request could not hold.
bool dropRowsTaken(loadChannel& ch, size_t i, loadSessionRows& s) {
  const int nTaken = ch.rowsTaken(i);
  if (s.pLearned) {
    const size_t nLent = s.next.size();
    s.nDone += nTaken <= 0 || size_t(nTaken) >= nLent ? nLent : size_t(nTaken);
    if (s.nDone < s.nCount) return true;
    s = loadSessionRows{};
    return false;
  }
  if (!s.bBatch || nTaken <= 0 || size_t(nTaken) >= s.aaRows.size()) {
    s = loadSessionRows{};
    return false;
  }
  s.aaRows.erase(s.aaRows.begin(), s.aaRows.begin() + nTaken);
  return true;
}

void sendAndReceive(loadChannel& ch, size_t i, loadSessionRows& rows, sessionOutcome& out) noexcept {
  try {
    appendPendingRowNumbers(rows);
    if (rows.pLearned) composeNextRows(rows, ch.requestRoom(i));
    out.errSend = ch.sendOnly(i, rows);
    if (out.errSend) return;
    out.bSent = true;
    plat::Result<uint64_t> r = ch.receiveOnly(i);
    if (r.err) {
      out.errReceive = r.err;
      return;
    }
    out.uAccepted = r.value;
    // Freeing the rows sent is work of this session's thread too.
    out.bLeft = dropRowsTaken(ch, i, rows);
  } catch (...) {
    out.pException = std::current_exception();
  }
}

// The load sessions' threads of one execution: a session with rows gets
// one at its first pass and keeps it from pass to pass, instead of a new
// thread a pass; each pass tells every thread whose session takes part to
// run its part, and waits until all have.
class passCrew {
 public:
  passCrew(std::vector<loadSessionRows>& a, loadChannel& ch) : m_a(a), m_ch(ch), m_aThreads(a.size()) {}
  ~passCrew() {
    {
      std::lock_guard<std::mutex> lk(m_m);
      m_bEnd = true;
    }
    m_cvWork.notify_all();
    for (std::thread& t : m_aThreads) {
      if (t.joinable()) t.join();
    }
  }
  passCrew(const passCrew&) = delete;
  passCrew& operator=(const passCrew&) = delete;

  // Every session in aBusy runs its part of the pass into aOut; returns
  // once all have.
  void run(const std::vector<size_t>& aBusy, std::vector<sessionOutcome>& aOut) {
    std::vector<size_t> aHere;  // sessions no thread could be had for
    {
      std::unique_lock<std::mutex> lk(m_m);
      m_abInPass.assign(m_a.size(), 0);
      m_pOut = &aOut;
      m_nPending = 0;
      for (size_t i : aBusy) {
        if (!m_aThreads[i].joinable()) {
          try {
            m_aThreads[i] = std::thread(&passCrew::serve, this, i);
          } catch (const std::system_error&) {
            aHere.push_back(i);
            continue;
          }
        }
        m_abInPass[i] = 1;
        ++m_nPending;
      }
      ++m_uPass;
    }
    m_cvWork.notify_all();
    // Still on one thread a session.
    for (size_t i : aHere) sendAndReceive(m_ch, i, m_a[i], aOut[i]);
    std::unique_lock<std::mutex> lk(m_m);
    m_cvDone.wait(lk, [&] { return m_nPending == 0; });
  }

 private:
  void serve(size_t i) {
    uint64_t uSeen = 0;
    std::unique_lock<std::mutex> lk(m_m);
    for (;;) {
      m_cvWork.wait(lk, [&] { return m_bEnd || m_uPass != uSeen; });
      if (m_bEnd) return;
      uSeen = m_uPass;
      if (!m_abInPass[i]) continue;
      std::vector<sessionOutcome>& aOut = *m_pOut;
      lk.unlock();
      sendAndReceive(m_ch, i, m_a[i], aOut[i]);
      lk.lock();
      if (--m_nPending == 0) m_cvDone.notify_one();
    }
  }

  std::vector<loadSessionRows>& m_a;
  loadChannel& m_ch;
  std::vector<std::thread> m_aThreads;  // by session; not started while not needed
  std::mutex m_m;
  std::condition_variable m_cvWork;
  std::condition_variable m_cvDone;
  uint64_t m_uPass = 0;
  std::vector<char> m_abInPass;
  std::vector<sessionOutcome>* m_pOut = nullptr;
  size_t m_nPending = 0;
  bool m_bEnd = false;
};

// One pass with a thread per session with rows (the crew's); bLeft tells
// whether rows are left for another pass.
Error concurrentPass(std::vector<loadSessionRows>& a, loadChannel& ch, passCrew& crew, uint64_t& uAccepted,
                     bool& bLeft) {
  std::vector<sessionOutcome> aOut(a.size());
  std::vector<size_t> aBusy;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].empty()) aBusy.push_back(i);
  }
  if (aBusy.size() == 1) {
    // A single session needs no other thread.
    sendAndReceive(ch, aBusy[0], a[aBusy[0]], aOut[aBusy[0]]);
  } else {
    crew.run(aBusy, aOut);
  }
  Error errSend, errReceive;
  for (size_t i : aBusy) {
    sessionOutcome& o = aOut[i];
    if (o.pException) std::rethrow_exception(o.pException);
    if (o.errSend && !errSend) errSend = o.errSend;
    if (!o.bSent) continue;
    if (o.errReceive) {
      if (!errReceive) errReceive = o.errReceive;
      continue;
    }
    uAccepted += o.uAccepted;
    bLeft = bLeft || o.bLeft;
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

void composeNextRows(loadSessionRows& s, uint64_t uRoom) {
  composedBatch& next = s.next;
  next.aBodies.clear();
  next.bLaidOut = false;
  next.nLaidOut = 0;
  next.nLaidOutEnd = MESSAGE_HEADER_LENGTH;
  next.nCoveredAt = 0;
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
  // request and pass to pass: its pages are touched once an execution.
  // Every byte sent is written anew; nothing is cleared.
  plat::PageBuffer& ab = next.abLaidOut;
  ab.reserveDiscarding(MESSAGE_HEADER_LENGTH + size_t(uWanted) + composedBatch::kLaidOutTail);
  uint8_t* const pStart = ab.data() + MESSAGE_HEADER_LENGTH;
  size_t nUsed = 0;
  size_t nRows = 0;
  loadBatchComposer::rowCursor cur;
  for (size_t j = s.nDone; j < s.nCount && nUsed <= uRoom; ++j) {
    if (uWanted - nUsed < nSlot) break;  // not reached: room for one row more was made
    const size_t r = s.nFirstRow + j * s.nStride;
    uint8_t* const pParcel = pStart + nUsed;
    uint8_t* const pBody = pParcel + nHeaderRoom;
    const size_t nBody = size_t(c.writeRow(r, s.uFirstRowNumber + uint32_t(r), pBody, cur) - pBody);
    const size_t nHeader = parcelHeaderLength(nBody, false);
    if (nHeader != nHeaderRoom) std::memmove(pParcel + nHeader, pBody, nBody);
    writeParcelHeader(pParcel, PCLINDICDATA, nBody, false);
    nUsed += nHeader + nBody;
    ++nRows;
  }
  next.nLaidOut = nRows;
  next.nLaidOutEnd = MESSAGE_HEADER_LENGTH + nUsed;
}

plat::Result<uint64_t> sendInPasses(std::vector<loadSessionRows>& a, loadChannel& ch) {
  uint64_t uAccepted = 0;
  passCrew crew(a, ch);
  for (;;) {
    bool bLeft = false;
    Error err =
        ch.concurrent() ? concurrentPass(a, ch, crew, uAccepted, bLeft) : passInTurn(a, ch, uAccepted, bLeft);
    if (err) return {uAccepted, err};
    if (!bLeft) return {uAccepted, Error()};
  }
}

}  // namespace corvantasql
