// The binding layer's two handle tables: connection handles, each standing
// for a private pool with its one leased session and the context its
// requests run under, and rows handles, each standing for the result of one
// request. Handles are issued from two process-wide counters starting at 1
// and never reused; 0 is never a handle.
//
// Each table has its own lock, held only for the few instructions of a
// look-up, insert or removal (a slim mutex: a fetch looks its handle up
// once a row); the two are never held together, and neither is held
// across a call into the pool layer or the driver. An entry is shared: a
// look-up hands out a reference that keeps the entry's objects alive, and a
// removal finds and removes in one step, so of two concurrent closes of one
// handle exactly one gets the entry, and a close never frees what a call in
// flight still uses.
//
// Order, outermost first; nothing is taken or waited for while one below
// it is held:
//   1. a part of leasedConnection::m_calls (a ping, create-rows, a close of
//      rows, a cancel's close of its context's rows), which the handle's
//      close waits out;
//   2. activeRow::m_mutexCalls of a rows handle (every call on it; the
//      handle's close takes those of all its rows, in the table's order,
//      and waits out the parts while it holds them: no part waits for a
//      turn of a handle still in the table). A close that does not get a
//      turn by its deadline hands the rest of the rows' close to the call
//      that holds it (handedRowsClose), which finishes it as it lets go;
//      no close waits for a turn past its deadline;
//   3. the SQL layer's lock of the connection (platform/sql.cpp), which
//      every call into the pool layer or the driver takes.
// The two tables' locks are held alone, for a look-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvantasql/wire/exchange_breaker.h"
#include "marvek/connection_calls.h"
#include "marvek/row_stream_sink.h"
#include "platform/context.h"
#include "platform/close_deadline.h"
#include "platform/error.h"
#include "platform/hand_over_mutex.h"
#include "platform/slim_mutex.h"
#include "platform/sql.h"

namespace corvantasql {

class CorvantaRows;

// The rows handles a connection's close swept, each to its connection
// handle: a later call on one is told that its connection was closed, and
// one never issued (or closed by the host) that it is no valid handle. A
// node is made with the handle's entry and moved here by the sweep, which
// so allocates nothing; the host's close of the handle lets it go.
using sweptRowsMarks = std::map<uint64_t, uint64_t>;

// One connection handle.
struct leasedConnection {
  std::shared_ptr<plat::SqlDB> m_pool;    // opened for this handle alone
  std::shared_ptr<plat::SqlConn> m_con;   // the one connection leased from m_pool
  // The context every request of the handle runs under, and its cancel;
  // replaced by a cancel. Guarded by the connection table's lock.
  plat::Context m_ctxCancel;
  plat::CancelByFunc m_cancelFunc;
  uint64_t m_uContextNumber = 1;  // counts the contexts, for log lines
  // The session's exchange in flight, which cancel and close cut when it
  // waits on a silent gateway; set before the entry is inserted, then only
  // read. Null for a session of another driver.
  std::shared_ptr<exchangeBreaker> m_breaker;
  // How long a cancel lets that exchange wait for its reply before it cuts
  // it: the session's Abort reply time, taken with the breaker.
  std::chrono::nanoseconds m_durAbortReplyTimeout{0};
  // The session's number, for the words of a request whose context ended
  // while it waited for the session; taken with the breaker.
  uint32_t m_uSessionNumber = 0;
  // The application session's name for its loads (bulkfill_load_life.h),
  // by which a call's last resort finds the news of its loads; set before
  // the entry is inserted, then only read. Empty for a session of another
  // driver.
  std::string m_sSessionID;
  // The calls in flight on the handle that reach the session through it.
  // A create-rows holds its part from before its request runs until its
  // rows handle is in the rows table: a request that ran to its end is
  // the close's to sweep like any other, so the call reports its own
  // outcome and its rows never outlive the session; none starts once the
  // close has begun.
  connectionCalls m_calls;
};

struct activeRow;

// What is left of a close of a rows handle whose call in flight kept the
// entry's turn past the close's deadline: the close puts it in the entry
// and hands it to that call (plat::HandOverMutex), which closes the rows
// as it lets go of its turn (endCallTurn), and returns. Written by the
// close before it hands over; the call's alone from then on.
struct handedRowsClose {
  // The entry itself, out of the table: kept until its rows are closed.
  std::shared_ptr<activeRow> m_pEntry;
  // A host's close of the rows: its connection and its part of the
  // connection's calls, which a close of the connection waits out and
  // whose waits it cuts. The part goes first (declared after).
  std::shared_ptr<leasedConnection> m_conn;
  std::shared_ptr<connectionCalls::part> m_part;
  // A close of the connection: the session ends with it, and the rows send
  // nothing on it; they close by that close's deadline.
  bool m_bSessionEnded = false;
  plat::CloseDeadline m_by = plat::CloseDeadline::ofItsOwn();
};

// One rows handle.
struct activeRow {
  uint64_t m_uConnHandle = 0;
  std::shared_ptr<plat::SqlRows> m_rows;             // the pool layer's rows
  std::shared_ptr<CorvantaRows> m_corvantaRows;      // the driver's rows of the same request
  // Held by every call on the handle, so that calls from several host
  // threads take turns: the driver's rows are read directly (activity
  // count, date-time form), outside the pool layer's serialisation.
  // A call lets go of it by endCallTurn, never by unlock(): a close may
  // have handed it the rest of the rows' close meanwhile.
  plat::HandOverMutex m_mutexCalls;
  // What a close handed to the call in flight (under m_mutexCalls).
  handedRowsClose m_handed;
  // The writers of the current result set's columns (under m_mutexCalls).
  rowStreamPlan m_streamPlan;
  // The block goFetchRow writes a row to before it is handed out (under
  // m_mutexCalls), kept from call to call so that a row takes no heap
  // memory of its own once it has grown to the rows' size.
  HostBlock m_rowBlock;
  // Set by a close of the connection as it takes the entry out of the
  // table (sweptRowsList); then only the close touches them.
  uint64_t m_uSweptHandle = 0;              // the handle the entry stood for
  std::shared_ptr<activeRow> m_pNextSwept;  // the next entry the close took
  bool m_bSweptTurn = false;                // the close holds m_mutexCalls (else handed it over)
  // The entry's mark in the swept handles (rows handle to connection
  // handle), made with the entry; the sweep moves it there.
  sweptRowsMarks::node_type m_markSwept;
};

// Finishes the close handed to the call that holds the entry's turn, and
// lets go of the turn (endCallTurn).
[[gnu::cold]] void finishHandedClose(activeRow& row) noexcept;

// Lets go of a call's turn on the entry (m_mutexCalls); a close handed to
// the call meanwhile is finished first, by the deadline it was handed. The
// entry may be freed once this returns. A fetch per row pays one atomic
// step for it, as for a plain let-go.
inline void endCallTurn(activeRow& row) noexcept {
  if (!row.m_mutexCalls.unlockUnlessHandedOver()) [[unlikely]] finishHandedClose(row);
}

// The turn of an entry a close took out of the table (from the table or
// with its connection's rows), by t: true when the close has it; false
// when the call in flight kept it past t and was handed the rest of the
// close (handed, moved into the entry), which that call finishes as it
// lets go. Allocates nothing.
bool turnOrHandOver(const std::shared_ptr<activeRow>& pRow, plat::MonoTime t, handedRowsClose&& handed) noexcept;

// Whether an error of a step of a connection handle's close only tells of
// a cut that close made itself (a reply it cut short, a session it broke for
// good to do so): the session is ended by the close either way, so that is
// no failure of it. Known by the kind the close gives its cuts
// (kCutByClose), whatever the words.
bool onlyTheCloseCut(const plat::Error& err);

// The entries a close of a connection takes out of the rows table, in the
// table's order, as a list through the entries themselves: the take
// allocates nothing, so a close with no memory left still takes every
// rows handle of its connection, and none is left in the table.
class sweptRowsList {
 public:
  sweptRowsList() = default;
  ~sweptRowsList() { clear(); }
  sweptRowsList(sweptRowsList&& other) noexcept
      : m_pFirst(std::move(other.m_pFirst)), m_pLast(other.m_pLast), m_n(other.m_n) {
    other.m_pLast = nullptr;
    other.m_n = 0;
  }
  sweptRowsList(const sweptRowsList&) = delete;
  sweptRowsList& operator=(const sweptRowsList&) = delete;

  bool empty() const { return m_pFirst == nullptr; }
  size_t size() const { return m_n; }
  // The first entry; the next is its m_pNextSwept.
  activeRow* first() const { return m_pFirst.get(); }
  const std::shared_ptr<activeRow>& head() const { return m_pFirst; }
  // Moves every entry of `more` to the end of this list.
  void append(sweptRowsList& more) noexcept;
  // Takes the first entry off the list.
  std::shared_ptr<activeRow> popFront() noexcept;
  // Lets go of every entry, one at a time (a long list is no deep chain of
  // destructors).
  void clear() noexcept;

 private:
  friend class RowsHandleTable;
  void pushBack(std::shared_ptr<activeRow> p) noexcept;

  std::shared_ptr<activeRow> m_pFirst;
  activeRow* m_pLast = nullptr;
  size_t m_n = 0;
};

// What a request needs of its connection handle, read as one unit.
struct connectionForRequest {
  std::shared_ptr<leasedConnection> m_conn;
  plat::Context m_ctxCancel;
  plat::CancelByFunc m_cancelFunc;
  uint64_t m_uContextNumber = 0;
};

// A context and its cancel, as cancel swaps them.
struct cancellableContext {
  plat::Context m_ctx;
  plat::CancelByFunc m_cancel;
  uint64_t m_uNumber = 0;
};

// What a cancel's swap hands back: the context replaced, and the handle's
// entry it was taken from.
struct contextSwap {
  cancellableContext m_old;
  std::shared_ptr<leasedConnection> m_conn;
};

// A table from handle to its shared entry under one short-held lock, and
// the counter its handles are issued from.
template <typename T>
class HandleTable {
 public:
  uint64_t issueHandle() { return m_uHandleCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  void insert(uint64_t uHandle, std::shared_ptr<T> p) {
    std::lock_guard<plat::SlimMutex> lk(m_mutex);
    m_map[uHandle] = std::move(p);
  }
  std::shared_ptr<T> find(uint64_t uHandle) const {
    std::lock_guard<plat::SlimMutex> lk(m_mutex);
    auto it = m_map.find(uHandle);
    return it == m_map.end() ? nullptr : it->second;
  }
  bool contains(uint64_t uHandle) const { return find(uHandle) != nullptr; }
  // Finds and removes in one step; null for an unknown handle.
  std::shared_ptr<T> take(uint64_t uHandle) {
    std::lock_guard<plat::SlimMutex> lk(m_mutex);
    auto it = m_map.find(uHandle);
    if (it == m_map.end()) return nullptr;
    std::shared_ptr<T> p = std::move(it->second);
    m_map.erase(it);
    return p;
  }
  size_t size() const {
    std::lock_guard<plat::SlimMutex> lk(m_mutex);
    return m_map.size();
  }

 protected:
  mutable plat::SlimMutex m_mutex;
  std::unordered_map<uint64_t, std::shared_ptr<T>> m_map;

 private:
  std::atomic<uint64_t> m_uHandleCount{0};
};

// g_mapConnHandles with g_mutexConnHandles and g_uConnHandleCount.
class ConnectionHandleTable : public HandleTable<leasedConnection> {
 public:
  std::optional<connectionForRequest> findForRequest(uint64_t uHandle) const;
  // Puts the fresh context in place of the handle's current one and hands
  // back the one replaced, with the entry; nothing for an unknown handle
  // (fresh is then left as it was). Numbers the fresh context and moves its
  // context and cancel into the entry; allocates nothing.
  std::optional<contextSwap> swapContext(uint64_t uHandle, cancellableContext& fresh);
};

// g_mapRowsHandles with g_mutexRowsHandles and g_uRowsHandleCount.
class RowsHandleTable : public HandleTable<activeRow> {
 public:
  // The handle's entry with its m_mutexCalls taken, when no other call
  // holds that mutex; null otherwise (an unknown handle, or a call in
  // flight: find() it then and wait for the mutex). The entry is not
  // shared with the caller: it stays alive while the caller holds the
  // mutex, because whoever takes an entry out of the table takes its
  // m_mutexCalls before it lets the entry go, or hands the entry itself
  // to the holder with the rest of its close. The caller lets go by
  // endCallTurn and touches the entry no more. A call per row is spared a
  // reference's two atomic counts.
  activeRow* findWithCallsLocked(uint64_t uHandle) {
    std::lock_guard<plat::SlimMutex> lk(m_mutex);
    auto it = m_map.find(uHandle);
    if (it == m_map.end() || !it->second->m_mutexCalls.try_lock()) return nullptr;
    return it->second.get();
  }
  // Takes out every entry of the connection handle, in the table's order,
  // in one step under the table's lock, and moves each entry's mark to the
  // swept handles; allocates nothing.
  sweptRowsList takeAllOf(uint64_t uConnHandle) noexcept;
  // The mark an entry carries from its making on (allocates).
  static sweptRowsMarks::node_type markFor(uint64_t uRowsHandle, uint64_t uConnHandle);
  // The connection handle whose close swept the rows handle; 0 for one it
  // did not sweep.
  uint64_t sweptBy(uint64_t uRowsHandle) const;
  // Lets go of the rows handle's mark (the host closed the handle); the
  // connection handle it named, or 0.
  uint64_t forgetSwept(uint64_t uRowsHandle);
  size_t sweptCount() const;

 private:
  sweptRowsMarks m_mapSwept;  // under m_mutex
};

// The errors of an unknown handle.
std::string invalidConnHandleText(uint64_t uConnHandle);
std::string invalidRowsHandleText(uint64_t uRowsHandle);
// The error of a rows handle that the close of its connection swept.
std::string sweptRowsHandleText(uint64_t uRowsHandle, uint64_t uConnHandle);
// The error of a rows handle not in the table: swept with its connection,
// else no valid handle.
std::string deadRowsHandleText(uint64_t uRowsHandle);

// The process-wide tables, made at start-up and never destroyed (calls may
// still arrive from host threads while the process exits).
ConnectionHandleTable& g_connHandles();
RowsHandleTable& g_rowsHandles();

// ---- Test hook ----
// Called, when set, by a rows call that found its handle's entry and has
// not yet waited for the entry's calls: a test closes the connection at
// that point, which no schedule of threads reaches at will. Never set by
// the library. Only a call that had to share the entry (another call held
// it) runs the hook, one atomic load; a fetch per row never reaches it.
using rowsFoundHook = void (*)(uint64_t uRowsHandle);
void setRowsFoundHook(rowsFoundHook fn);
void runRowsFoundHook(uint64_t uRowsHandle);

// Called, when set, by a close of a rows handle that has taken the entry
// out of the table and has not yet waited for the entry's calls: a test
// closes the connection at that point, which the connection's sweep then
// no longer finds. Never set by the library; one atomic load a close.
using rowsTakenHook = void (*)(uint64_t uRowsHandle);
void setRowsTakenHook(rowsTakenHook fn);
void runRowsTakenHook(uint64_t uRowsHandle);

// Called, when set, by a create-rows whose request has succeeded, before it
// looks its rows up under the new handle: a test cancels the connection's
// context at that point, so that the cancel's close of the rows comes
// between the two. Never set by the library; one atomic load a request.
using requestDoneHook = void (*)(uint64_t uRowsHandle);
void setRequestDoneHook(requestDoneHook fn);
void runRequestDoneHook(uint64_t uRowsHandle);

// Called, when set, by the close of a connection as it joins its steps'
// failures into one report: a test throws from it, as a failed allocation
// there would, to reach the report that tells the first failure alone.
// Never set by the library; one atomic load a close. Defined with the close
// (go_connection.cpp).
using closeReportHook = void (*)();
void setCloseReportHook(closeReportHook fn);

}  // namespace corvantasql
