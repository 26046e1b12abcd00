#include "platform/sql.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/format.h"
#include "platform/secret.h"

namespace plat {

const Error& ErrRowsClosed() {
  static const Error* s_pErr = new Error(Error::New("rows are closed"));
  return *s_pErr;
}

const Error& ErrConnDone() {
  static const Error* s_pErr = new Error(Error::New("connection is already closed"));
  return *s_pErr;
}

const Error& ErrDBClosed() {
  static const Error* s_pErr = new Error(Error::New("database is closed"));
  return *s_pErr;
}

const Error& ErrStmtClosed() {
  static const Error* s_pErr = new Error(Error::New("statement is closed"));
  return *s_pErr;
}

const Error& ErrRowsCloseLeftToCallInFlight() {
  static const Error* s_pErr = new Error(
      Error::New("The rows were closed, but another call on their connection had not let go of it by the close's "
                 "deadline: they are closed when that call returns"));
  return *s_pErr;
}

namespace sql_detail {

// The close a destructor runs: what it throws (out of memory) stays here,
// for an exception that leaves a destructor ends the process. A connection
// its close could not hand back is closed when its ConnCore goes.
template <typename F>
void closeInDestructor(F&& fnClose) noexcept {
  try {
    fnClose();
  } catch (...) {
  }
}

// Work that a context's end queues on a connection's lock, made whole when
// what it ends was made, so that the end queues it without allocating: the
// queue runs through the work items themselves. A close that the end of a
// cancel's context causes is queued by a cancel that may have no memory
// left. Its links are the lock's, under the lock's m_mu.
struct LockWork {
  explicit LockWork(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
  std::shared_ptr<LockWork> pNext;
  bool bQueued = false;
};

// The lock of one connection. One holder at a time; the holder's own
// thread may take it again (a driver's close, run from inside a call,
// may drop the last reference to rows of the same connection). Work handed
// to schedule() runs under the lock: at once when the lock is free, else
// on the holder's thread just before the holder lets go, so that nobody
// who asked for the lock meanwhile gets it first.
//
// Not a plain mutex because a context's end must be able to queue a close
// without waiting (the canceller must never wait for a fetch), and because
// a waiter gives up when its context ends.
//
// A free lock with nobody waiting and no work queued is taken and let go
// with one atomic exchange each (a fetch takes it once a row). Whoever has
// to wait or queue work marks the state slow while the lock is busy, under
// m_mu; the holder then lets go under m_mu too, runs the queued work and
// wakes the waiters, so neither can be missed.
class ConnLock {
 public:
  // Waits until the lock is this thread's. With a context that is not the
  // background, gives up with the context's error when it ends first.
  Error acquire(const Context* pCtx) {
    if (tryTakeFree()) return Error();
    return acquireSlow(pCtx);
  }
  // Waits until the lock is this thread's, or gives up at t: true when
  // taken.
  bool acquireBy(MonoTime t) { return tryTakeFree() || !acquireSlow(nullptr, &t); }

  // Takes a free lock nobody waits for: one compare-exchange, kept inline
  // because a fetch takes the lock for every Next and every Scan.
  [[gnu::always_inline]] bool tryTakeFree() {
    uint32_t uState = 0;
    if (!m_uState.compare_exchange_strong(uState, kBusy, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_nDepth = 1;
    return true;
  }

  // Lets go; one compare-exchange when nobody waits and no work is queued.
  [[gnu::always_inline]] void release() {
    if (--m_nDepth > 0) return;
    const std::thread::id me = m_owner.load(std::memory_order_relaxed);
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    uint32_t uState = kBusy;
    if (m_uState.compare_exchange_strong(uState, 0, std::memory_order_release, std::memory_order_relaxed)) return;
    releaseSlow(me);
  }

  // The lock is held (by this thread again, or by another), or someone
  // waits or work is queued.
  // With pBy, gives up at *pBy: an error (which allocates nothing) then.
  [[gnu::noinline]] Error acquireSlow(const Context* pCtx, const MonoTime* pBy = nullptr) {
    const std::thread::id me = std::this_thread::get_id();
    uint32_t uState = 0;
    if (m_uState.compare_exchange_strong(uState, kBusy, std::memory_order_acquire, std::memory_order_relaxed)) {
      m_owner.store(me, std::memory_order_relaxed);
      m_nDepth = 1;
      return Error();
    }
    // Only this thread ever sets the owner to itself, and only while it
    // holds the lock.
    if ((uState & kBusy) != 0 && m_owner.load(std::memory_order_relaxed) == me) {
      ++m_nDepth;
      return Error();
    }
    // Destroyed after `lk`: its callback takes m_mu. Made only by a wait.
    std::optional<DoneRegistration> reg;
    std::unique_lock<std::mutex> lk(m_mu);
    m_nWaiting.fetch_add(1, std::memory_order_relaxed);
    struct Waiting {
      std::atomic<int>& n;
      ~Waiting() { n.fetch_sub(1, std::memory_order_relaxed); }
    } waiting{m_nWaiting};
    const bool bCancellable = pCtx != nullptr && !pCtx->isBackground();
    while (!takeOrMarkSlow()) {
      if (bCancellable) {
        if (!reg) {
          lk.unlock();
          reg = pCtx->onDone([this] {
            std::lock_guard<std::mutex> g(m_mu);
            m_cv.notify_all();
          });
          lk.lock();
          continue;  // the lock may have been let go meanwhile
        }
        if (pCtx->Done()) return pCtx->Err();
      }
      // Woken by the holder's slow release (it takes m_mu after the mark)
      // or by the context's end.
      if (!pBy) {
        m_cv.wait(lk);
        continue;
      }
      if (m_cv.wait_until(lk, *pBy) == std::cv_status::timeout) {
        if (takeOrMarkSlow()) break;
        // Given up with the lock marked slow: its holder's release then
        // takes m_mu once for nothing, which costs nothing else.
        return ErrRowsCloseLeftToCallInFlight();
      }
    }
    m_owner.store(me, std::memory_order_relaxed);
    m_nDepth = 1;
    return Error();
  }

  // The release of a lock marked slow: runs the queued work and wakes the
  // waiters under m_mu. `me` is the holder letting go.
  [[gnu::noinline]] void releaseSlow(std::thread::id me) {
    std::unique_lock<std::mutex> lk(m_mu);
    while (m_pFirst) {
      std::shared_ptr<LockWork> pWork = std::move(m_pFirst);
      m_pLast = nullptr;
      m_bPending.store(false, std::memory_order_relaxed);
      m_owner.store(me, std::memory_order_relaxed);
      m_nDepth = 1;
      lk.unlock();
      while (pWork) {
        runQuietly(pWork->fn);
        // Queued until it has run (a schedule meanwhile leaves it alone),
        // and unlinked under m_mu, where a schedule reads the flag.
        std::shared_ptr<LockWork> pNext;
        {
          std::lock_guard<std::mutex> g(m_mu);
          pNext = std::move(pWork->pNext);
          pWork->bQueued = false;
        }
        pWork = std::move(pNext);  // what the work captured goes while the lock is still ours
      }
      lk.lock();
      m_nDepth = 0;
      m_owner.store(std::thread::id(), std::memory_order_relaxed);
    }
    // Only a thread that counted itself waiting waits on m_cv for the lock
    // (a context's end wakes its own waiter). Nothing is queued now; the
    // state stays slow while someone waits.
    const bool bWaiters = m_nWaiting.load(std::memory_order_relaxed) != 0;
    m_uState.store(bWaiters ? kSlow : 0, std::memory_order_release);
    lk.unlock();
    if (bWaiters) m_cv.notify_all();
  }

  // Allocates nothing: it links the work made beforehand. Work already
  // queued, or running from the queue, stays as it is. True when the lock
  // was free and the work ran at once, on this thread.
  bool schedule(const std::shared_ptr<LockWork>& pWork) noexcept {
    std::unique_lock<std::mutex> lk(m_mu);
    if (!takeOrMarkSlow()) {
      // Busy, and marked so that the holder runs it on its way out.
      if (!pWork->bQueued) {
        pWork->bQueued = true;
        if (m_pLast != nullptr) {
          m_pLast->pNext = pWork;
        } else {
          m_pFirst = pWork;
        }
        m_pLast = pWork.get();
      }
      m_bPending.store(true, std::memory_order_relaxed);
      return false;
    }
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_nDepth = 1;
    lk.unlock();
    runQuietly(pWork->fn);
    release();
    return true;
  }

 private:
  static constexpr uint32_t kBusy = 1;  // held
  static constexpr uint32_t kSlow = 2;  // the holder lets go under m_mu: someone waits or work is queued

  // Under m_mu: takes the lock when it is free (true), else marks it slow
  // while it is still busy (false).
  bool takeOrMarkSlow() {
    uint32_t uState = m_uState.load(std::memory_order_relaxed);
    for (;;) {
      const uint32_t uWanted = (uState & kBusy) != 0 ? (uState | kSlow) : (uState | kBusy);
      if (m_uState.compare_exchange_weak(uState, uWanted, std::memory_order_acq_rel, std::memory_order_relaxed))
        return (uState & kBusy) == 0;
    }
  }

  // Queued work is a close on a context's end: nobody waits for its outcome,
  // and whatever it throws must not leave the lock held.
  static void runQuietly(const std::function<void()>& fn) noexcept {
    try {
      fn();
    } catch (...) {
    }
  }

  std::atomic<uint32_t> m_uState{0};
  std::atomic<std::thread::id> m_owner{};
  int m_nDepth = 0;  // the holder's alone
  std::mutex m_mu;
  std::condition_variable m_cv;
  // The queued work, first to last; under m_mu.
  std::shared_ptr<LockWork> m_pFirst;
  LockWork* m_pLast = nullptr;
  std::atomic<bool> m_bPending{false};  // work is queued
  std::atomic<int> m_nWaiting{0};       // threads in acquire that wait

 public:
  // Whether work or another thread waits for the holder to let go: a
  // holder that works through many steps stops between two of them for
  // it. A hint, read without the mutex: what comes just after the look
  // waits one step more.
  bool hasPending() const {
    return m_bPending.load(std::memory_order_relaxed) || m_nWaiting.load(std::memory_order_relaxed) != 0;
  }
};

// Holds a connection's lock for a scope.
struct adoptLockTag {};
constexpr adoptLockTag adoptLock{};

class Guard {
 public:
  [[gnu::always_inline]] explicit Guard(ConnLock& l) : m_p(&l) {
    if (!l.tryTakeFree()) (void)l.acquireSlow(nullptr);
  }
  Guard(ConnLock& l, const Context& ctx, Error& err) {
    err = l.acquire(&ctx);
    if (!err) m_p = &l;
  }
  // The lock, taken already by this thread.
  Guard(ConnLock& l, adoptLockTag) : m_p(&l) {}
  [[gnu::always_inline]] ~Guard() {
    if (m_p) m_p->release();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  ConnLock* m_p = nullptr;
};

// Everything below is guarded by the connection's lock.

struct RowsState {
  uint64_t uID = 0;
  std::shared_ptr<SqlDriverRows> rowsi;  // released once closed
  Context ctx;  // the request's: its end closes the rows
  bool bClosed = false;
  bool bHasRow = false;
  bool bHitEnd = false;     // Next found the end of the last result set
  bool bColsKnown = false;  // aLastCols is sized for the current result set
  bool bWritesEverySlot = false;  // the driver's answer, asked with bColsKnown
  std::vector<SqlValue> aLastCols;
  Error lastErr;
  Error ctxErr;        // the context's error when its end closed the rows
  Error autoCloseErr;  // the driver's close error when the layer closed the rows
  DoneRegistration ctxReg;

  Error closeLocked(ConnCore& core, const Error& reason, const CloseDeadline& by);
  // Marks the rows closed and hands back the driver's rows to close; none
  // when they were closed already.
  std::shared_ptr<SqlDriverRows> markClosedLocked(ConnCore& core, const Error& reason);
  // The last error unless it is the end of the data, else `err`.
  Error lastErrOr(const Error& err) const {
    if (lastErr && !lastErr.is(ErrEndOfData())) return lastErr;
    return err;
  }
  void autoCloseLocked(ConnCore& core) {
    // The rows ended by themselves (their data, a failed call): no host call ends them.
    Error err = closeLocked(core, Error(), CloseDeadline::ofItsOwn());
    if (err) autoCloseErr = err;
  }
};

struct StmtState {
  uint64_t uID = 0;
  uint64_t uLease = 0;
  std::shared_ptr<SqlDriverStmt> stmti;
  bool bClosed = false;

  Error closeLocked(ConnCore& core);
};

struct ConnCore {
  ConnLock lock;
  // Null once closed; the driver's rows may still hold the closed session.
  std::shared_ptr<SqlDriverConn> conni;
  uint64_t uLease = 0;                   // changes at every lease and release
  uint64_t uNextID = 1;
  std::map<uint64_t, std::shared_ptr<RowsState>> mapOpenRows;
  std::map<uint64_t, std::shared_ptr<StmtState>> mapOpenStmts;

  ~ConnCore() {
    // Only reached for a connection that was never handed back, such as
    // one whose pool went away; its close error has no one to go to.
    if (conni) closeInDestructor([this] { (void)conni->Close(CloseDeadline::ofItsOwn()); });
  }

  // Closes what is still open on the current lease; the first error.
  Error closeDependentsLocked(const CloseDeadline& by) {
    Error first;
    auto mapRows = std::move(mapOpenRows);
    mapOpenRows.clear();
    for (auto& [uID, pRows] : mapRows) {
      Error err = pRows->closeLocked(*this, Error(), by);
      if (err && !first) first = err;
    }
    auto mapStmts = std::move(mapOpenStmts);
    mapOpenStmts.clear();
    for (auto& [uID, pStmt] : mapStmts) {
      Error err = pStmt->closeLocked(*this);
      if (err && !first) first = err;
    }
    return first;
  }
};

std::shared_ptr<SqlDriverRows> RowsState::markClosedLocked(ConnCore& core, const Error& reason) {
  if (bClosed) return nullptr;
  bClosed = true;
  bHasRow = false;
  aLastCols.clear();
  if (reason && !lastErr) lastErr = reason;
  core.mapOpenRows.erase(uID);
  ctxReg.stop();
  return std::move(rowsi);
}

Error RowsState::closeLocked(ConnCore& core, const Error& reason, const CloseDeadline& by) {
  const std::shared_ptr<SqlDriverRows> r = markClosedLocked(core, reason);
  return r ? r->Close(by) : Error();
}

// The close a context's end causes, run under the connection's lock: the
// rows `first` whose context ended, and every other rows of the connection
// that the same end closes (their contexts ended with the same close
// deadline, by one cancel), closed together so that the driver may end
// them side by side by that deadline rather than one after another.
// `first` is marked ended by its context before anything allocates: a
// close with no memory left for the others (whose own queued closes then
// end each of them) still closes it, and no later call reads on it.
void closeEndedRowsLocked(ConnCore& core, RowsState& first, const Error& ctxErr, const CloseDeadline& by) {
  first.ctxErr = ctxErr;
  std::shared_ptr<SqlDriverRows> pFirst = first.markClosedLocked(core, Error());
  if (!pFirst) return;
  std::vector<std::shared_ptr<RowsState>> aStates;
  std::vector<std::shared_ptr<SqlDriverRows>> aOwned;
  std::vector<SqlDriverRows*> aRows;
  bool bTogether = true;
  try {
    for (const auto& [uID, pRows] : core.mapOpenRows) {
      if (!pRows->bClosed && pRows->ctx.Done() && pRows->ctx.closeDeadline() == by) aStates.push_back(pRows);
    }
    aOwned.reserve(aStates.size() + 1);
    aRows.reserve(aStates.size() + 1);
  } catch (...) {
    bTogether = false;
  }
  if (!bTogether) {
    // First alone; each other closes by the close its own context's end
    // queued.
    if (Error err = pFirst->Close(by)) first.autoCloseErr = err;
    return;
  }
  // Reserved: nothing from here to the driver's close allocates.
  aOwned.push_back(std::move(pFirst));
  for (const std::shared_ptr<RowsState>& p : aStates) {
    p->ctxErr = p->ctx.Err();
    aOwned.push_back(p->markClosedLocked(core, Error()));
  }
  for (const std::shared_ptr<SqlDriverRows>& r : aOwned) aRows.push_back(r.get());
  std::vector<Error> aErrors;
  if (core.conni) {
    aErrors = core.conni->CloseRows(aRows, by);
  } else {
    for (SqlDriverRows* r : aRows) aErrors.push_back(r->Close(by));
  }
  aErrors.resize(aRows.size());
  if (aErrors[0]) first.autoCloseErr = aErrors[0];
  for (size_t i = 0; i < aStates.size(); ++i) {
    if (aErrors[i + 1]) aStates[i]->autoCloseErr = aErrors[i + 1];
  }
}

Error StmtState::closeLocked(ConnCore& core) {
  if (bClosed) return Error();
  bClosed = true;
  Error err = stmti->Close();
  stmti.reset();
  core.mapOpenStmts.erase(uID);
  return err;
}

struct DBCore {
  std::shared_ptr<SqlDriver> driver;
  // The driver's text may hold a password: zeroed when the pool goes.
  SecretText sConnectionText;
  mutable std::mutex mu;
  bool bClosed = false;
  size_t nMaxIdle = 2;
  int nOpen = 0;
  std::vector<std::shared_ptr<ConnCore>> aIdle;
};

namespace {

// Closes the driver's connection; under the connection's lock.
Error closeDriverConnLocked(DBCore& db, ConnCore& core, const CloseDeadline& by) {
  if (!core.conni) return Error();
  Error err = core.conni->Close(by);
  core.conni.reset();
  std::lock_guard<std::mutex> lk(db.mu);
  --db.nOpen;
  return err;
}

Error closeConn(DBCore& db, ConnCore& core, const CloseDeadline& by) {
  Guard g(core.lock);
  return closeDriverConnLocked(db, core, by);
}

// Keeps a released connection for the next lease, or closes it.
Error putConn(DBCore& db, const std::shared_ptr<ConnCore>& core, const CloseDeadline& by) {
  {
    std::lock_guard<std::mutex> lk(db.mu);
    if (!db.bClosed && db.aIdle.size() < db.nMaxIdle) {
      db.aIdle.push_back(core);
      return Error();
    }
  }
  return closeConn(db, *core, by);
}

// Numbers the arguments and lets the driver check them.
Result<std::vector<NamedValue>> checkArgs(SqlDriverConn& conni, std::vector<SqlArg>& args) {
  std::vector<NamedValue> aNamed;
  aNamed.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    NamedValue nv{std::move(args[i].sName), int(i + 1), std::move(args[i].value)};
    if (Error err = conni.CheckNamedValue(nv)) {
      ErrorText sLabel = nv.sName.empty() ? Messagef("$%v", nv.nOrdinal) : Messagef("%q", nv.sName);
      return {{}, Error::Wrap(Messagef("converting argument %v type: %v", sLabel, err), err)};
    }
    aNamed.push_back(std::move(nv));
  }
  return {std::move(aNamed), Error()};
}

// Wraps a driver's rows and ties them to the request's context; under the
// connection's lock.
std::shared_ptr<SqlRows> wrapRows(const std::shared_ptr<ConnCore>& core, std::shared_ptr<SqlDriverRows> rowsi,
                                  const Context& ctx) {
  auto state = std::make_shared<RowsState>();
  state->uID = core->uNextID++;
  state->rowsi = std::move(rowsi);
  state->ctx = ctx;
  std::weak_ptr<ConnCore> wCore = core;
  std::weak_ptr<RowsState> wState = state;
  // The close the context's end causes, made now: the end (a cancel's,
  // which may have no memory left) only queues it, allocating nothing. The
  // close carries the deadline of the cancel that ended the context, on
  // whichever thread it runs.
  auto pClose = std::make_shared<LockWork>([wCore, wState] {
    std::shared_ptr<ConnCore> c = wCore.lock();
    std::shared_ptr<RowsState> s = wState.lock();
    if (!c || !s || s->bClosed) return;
    closeEndedRowsLocked(*c, *s, s->ctx.Err(), s->ctx.closeDeadline());
  });
  core->mapOpenRows.emplace(state->uID, state);
  // Registered last: when the context is already done the callback runs at
  // once, and its close waits for this call to let go of the lock.
  state->ctxReg = ctx.onDone([wCore, pClose] {
    if (std::shared_ptr<ConnCore> c = wCore.lock()) c->lock.schedule(pClose);
  });
  return std::make_shared<SqlRows>(core, std::move(state));
}

}  // namespace
}  // namespace sql_detail

using sql_detail::ConnCore;
using sql_detail::DBCore;
using sql_detail::Guard;
using sql_detail::RowsState;
using sql_detail::StmtState;

// ---- SqlRows

SqlRows::SqlRows(std::shared_ptr<ConnCore> core, std::shared_ptr<RowsState> state)
    : m_core(std::move(core)), m_state(std::move(state)) {}

namespace {

// The close of rows queued on their connection's lock, for the call that
// holds the lock to run as it lets go: the host call that caused it has
// returned, so the rows close by their own reply time.
std::shared_ptr<sql_detail::LockWork> queuedClose(const std::shared_ptr<ConnCore>& core,
                                                  const std::shared_ptr<RowsState>& state) {
  return std::make_shared<sql_detail::LockWork>([core, state] {
    if (!state->bClosed) (void)state->closeLocked(*core, Error(), CloseDeadline::ofItsOwn());
  });
}

}  // namespace

SqlRows::~SqlRows() {
  sql_detail::closeInDestructor([this] {
    // Let go without a Close: no host call gives this close a deadline.
    // While another call holds the connection (it may wait on what no cut
    // reaches), the close is queued behind it: a drop waits for nobody.
    if (!m_core->lock.acquireBy(monoNow())) {
      std::shared_ptr<sql_detail::LockWork> pWork;
      try {
        pWork = queuedClose(m_core, m_state);
      } catch (...) {
        // No memory to queue it: the close waits for its turn.
      }
      if (pWork) {
        m_core->lock.schedule(pWork);
        return;
      }
      Guard g(m_core->lock);
      (void)m_state->closeLocked(*m_core, Error(), CloseDeadline::ofItsOwn());
      return;
    }
    Guard g(m_core->lock, sql_detail::adoptLock);
    (void)m_state->closeLocked(*m_core, Error(), CloseDeadline::ofItsOwn());
  });
}

bool SqlRows::Next() {
  Guard g(m_core->lock);
  return nextLocked();
}

bool SqlRows::nextLocked(SqlRowSink* pSink) {
  RowsState& s = *m_state;
  if (s.bClosed) return false;
  if (!s.bColsKnown) {
    s.aLastCols.resize(s.rowsi->Columns().size());
    s.bWritesEverySlot = s.rowsi->WritesEverySlot();
    s.bColsKnown = true;
  }
  // A slot the driver leaves alone reads as null, not as the last row's
  // value; a driver that writes every slot reuses what the slots hold.
  if (!s.bWritesEverySlot)
    for (SqlValue& v : s.aLastCols) v = SqlValue();
  s.bHasRow = false;
  Error err = pSink ? s.rowsi->NextTo(*pSink, s.aLastCols) : s.rowsi->Next(s.aLastCols);
  if (!err) {
    // A row written to a sink may have left the slots as they were.
    s.bHasRow = pSink == nullptr;
    return true;
  }
  s.lastErr = err;
  if (err.is(ErrEndOfData())) {
    if (!s.rowsi->HasNextResultSet()) {
      s.bHitEnd = true;
      s.autoCloseLocked(*m_core);
    }
    return false;
  }
  s.autoCloseLocked(*m_core);
  return false;
}

Result<bool> SqlRows::NextWith(RowReader fn, void* pContext) {
  Guard g(m_core->lock);
  const RowsState& s = *m_state;
  if (s.bClosed) return {false, s.lastErrOr(ErrRowsClosed())};
  if (nextLocked()) {
    fn(pContext, std::span<const SqlValue>(s.aLastCols));
    return {true, Error()};
  }
  return {false, noRowErrorLocked()};
}

Error SqlRows::noRowErrorLocked() const {
  const RowsState& s = *m_state;
  if (s.ctxErr && !s.bHitEnd) return s.ctxErr;
  return s.lastErrOr(Error());
}

Result<bool> SqlRows::NextTo(SqlRowSink& sink) {
  Guard g(m_core->lock);
  const RowsState& s = *m_state;
  if (s.bClosed) return {false, s.lastErrOr(ErrRowsClosed())};
  if (nextLocked(&sink)) return {true, Error()};
  return {false, noRowErrorLocked()};
}

SqlRows::Batch SqlRows::NextBatchTo(SqlRowSink& sink, size_t nMax) {
  Guard g(m_core->lock);
  const RowsState& s = *m_state;
  Batch b;
  if (s.bClosed) {
    b.bEnded = true;
    b.err = s.lastErrOr(ErrRowsClosed());
    return b;
  }
  while (b.nRows < nMax) {
    if (!nextLocked(&sink)) {
      b.bEnded = true;
      b.err = noRowErrorLocked();
      return b;
    }
    ++b.nRows;
    if (sink.m_bFull || m_core->lock.hasPending()) break;
  }
  return b;
}

Error SqlRows::Scan(std::vector<SqlValue>& aDest) {
  Guard g(m_core->lock);
  const RowsState& s = *m_state;
  if (s.bClosed) return s.lastErrOr(ErrRowsClosed());
  if (!s.bHasRow) return Error::New("Scan called without a current row");
  // Value by value, so that a caller who scans into the same row each time
  // keeps its text and bytes buffers (see SqlValue's assignment).
  const size_t n = s.aLastCols.size();
  if (aDest.size() != n) aDest.resize(n);
  const SqlValue* pFrom = s.aLastCols.data();
  SqlValue* pTo = aDest.data();
  for (size_t i = 0; i < n; ++i) pTo[i] = pFrom[i];
  return Error();
}

Error SqlRows::ScanWith(RowReader fn, void* pContext) {
  Guard g(m_core->lock);
  const RowsState& s = *m_state;
  if (s.bClosed) return s.lastErrOr(ErrRowsClosed());
  if (!s.bHasRow) return Error::New("Scan called without a current row");
  fn(pContext, std::span<const SqlValue>(s.aLastCols));
  return Error();
}

Error SqlRows::Err() {
  Guard g(m_core->lock);
  const RowsState& s = *m_state;
  if (s.ctxErr && !s.bHitEnd) return s.ctxErr;
  return s.lastErrOr(Error());
}

Result<std::vector<std::string>> SqlRows::Columns() {
  Guard g(m_core->lock);
  const RowsState& s = *m_state;
  if (s.bClosed) return {{}, s.lastErrOr(ErrRowsClosed())};
  return {s.rowsi->Columns(), Error()};
}

Result<size_t> SqlRows::ColumnCount() {
  Guard g(m_core->lock);
  const RowsState& s = *m_state;
  if (s.bClosed) return {0, s.lastErrOr(ErrRowsClosed())};
  if (s.bColsKnown) return {s.aLastCols.size(), Error()};
  return {s.rowsi->Columns().size(), Error()};
}

Result<std::vector<SqlColumnType>> SqlRows::ColumnTypes() {
  Guard g(m_core->lock);
  const RowsState& s = *m_state;
  if (s.bClosed) return {{}, s.lastErrOr(ErrRowsClosed())};
  SqlDriverRows& r = *s.rowsi;
  std::vector<std::string> asNames = r.Columns();
  std::vector<SqlColumnType> aTypes(asNames.size());
  for (size_t i = 0; i < asNames.size(); ++i) {
    SqlColumnType& t = aTypes[i];
    t.sName = std::move(asNames[i]);
    t.sDatabaseTypeName = r.ColumnTypeDatabaseTypeName(i);
    t.length = r.ColumnTypeLength(i);
    t.nullable = r.ColumnTypeNullable(i);
    t.precisionScale = r.ColumnTypePrecisionScale(i);
    t.scanType = r.ColumnTypeScanType(i);
  }
  return {std::move(aTypes), Error()};
}

bool SqlRows::NextResultSet() {
  Guard g(m_core->lock);
  RowsState& s = *m_state;
  if (s.bClosed) return false;
  s.aLastCols.clear();
  s.bColsKnown = false;
  s.bHasRow = false;
  s.lastErr = s.rowsi->NextResultSet();
  if (s.lastErr) {
    s.autoCloseLocked(*m_core);
    return false;
  }
  return true;
}

Error SqlRows::Close(const CloseDeadline& by) {
  const std::optional<MonoTime>& t = by.deadline();
  if (!t) {
    Guard g(m_core->lock);
    return closeHeld(by);
  }
  // The work is made before the wait, so that a close that gives up queues
  // it without allocating.
  const std::shared_ptr<sql_detail::LockWork> pWork = queuedClose(m_core, m_state);
  if (m_core->lock.acquireBy(*t)) {
    Guard g(m_core->lock, sql_detail::adoptLock);
    return closeHeld(by);
  }
  m_core->lock.schedule(pWork);
  return ErrRowsCloseLeftToCallInFlight();
}

Error SqlRows::closeHeld(const CloseDeadline& by) {
  RowsState& s = *m_state;
  if (s.bClosed) return std::exchange(s.autoCloseErr, Error());
  return s.closeLocked(*m_core, Error(), by);
}

bool SqlRows::IsClosed() {
  Guard g(m_core->lock);
  return m_state->bClosed;
}

// ---- SqlResult

Result<int64_t> SqlResult::RowsAffected() const {
  if (!m_resi) return {0, Error::New("no result")};
  Guard g(m_core->lock);
  return m_resi->RowsAffected();
}

Result<int64_t> SqlResult::LastInsertId() const {
  if (!m_resi) return {0, Error::New("no result")};
  Guard g(m_core->lock);
  return m_resi->LastInsertId();
}

// ---- SqlStmt

SqlStmt::SqlStmt(std::shared_ptr<ConnCore> core, std::shared_ptr<StmtState> state)
    : m_core(std::move(core)), m_state(std::move(state)) {}

SqlStmt::~SqlStmt() {
  sql_detail::closeInDestructor([this] {
    Guard g(m_core->lock);
    (void)m_state->closeLocked(*m_core);
  });
}

Result<std::shared_ptr<SqlRows>> SqlStmt::QueryContext(const Context& ctx, std::vector<SqlArg> args) {
  if (Error err = ctx.Err()) return {nullptr, err};
  Error errLock;
  Guard g(m_core->lock, ctx, errLock);
  if (errLock) return {nullptr, errLock};
  StmtState& s = *m_state;
  if (s.bClosed) return {nullptr, ErrStmtClosed()};
  if (s.uLease != m_core->uLease || !m_core->conni) return {nullptr, ErrConnDone()};
  const int nInput = s.stmti->NumInput();
  if (nInput >= 0 && size_t(nInput) != args.size()) {
    return {nullptr, Errorf("expected %v arguments, got %v", nInput, args.size())};
  }
  auto [aNamed, errArgs] = sql_detail::checkArgs(*m_core->conni, args);
  if (errArgs) return {nullptr, errArgs};
  auto [rowsi, err] = s.stmti->QueryContext(ctx, aNamed);
  if (err) return {nullptr, err};
  if (!rowsi) return {nullptr, Error::New("driver answered a query with neither rows nor an error")};
  return {sql_detail::wrapRows(m_core, std::move(rowsi), ctx), Error()};
}

Result<SqlResult> SqlStmt::ExecContext(const Context& ctx, std::vector<SqlArg> args) {
  if (Error err = ctx.Err()) return {{}, err};
  Error errLock;
  Guard g(m_core->lock, ctx, errLock);
  if (errLock) return {{}, errLock};
  StmtState& s = *m_state;
  if (s.bClosed) return {{}, ErrStmtClosed()};
  if (s.uLease != m_core->uLease || !m_core->conni) return {{}, ErrConnDone()};
  const int nInput = s.stmti->NumInput();
  if (nInput >= 0 && size_t(nInput) != args.size()) {
    return {{}, Errorf("expected %v arguments, got %v", nInput, args.size())};
  }
  auto [aNamed, errArgs] = sql_detail::checkArgs(*m_core->conni, args);
  if (errArgs) return {{}, errArgs};
  auto [resi, err] = s.stmti->ExecContext(ctx, aNamed);
  if (err) return {{}, err};
  if (!resi) return {{}, Error::New("driver answered an exec with neither a result nor an error")};
  return {SqlResult(m_core, std::move(resi)), Error()};
}

Error SqlStmt::Close() {
  Guard g(m_core->lock);
  return m_state->closeLocked(*m_core);
}

// ---- SqlConn

SqlConn::SqlConn(std::shared_ptr<DBCore> db, std::shared_ptr<ConnCore> core, uint64_t uLease)
    : m_db(std::move(db)), m_core(std::move(core)), m_uLease(uLease) {}

SqlConn::~SqlConn() {
  // Let go without a Close: no host call gives this close a deadline.
  if (!m_bReleased.load()) sql_detail::closeInDestructor([this] { (void)Close(CloseDeadline::ofItsOwn()); });
}

Result<std::shared_ptr<SqlRows>> SqlConn::QueryContext(const Context& ctx, std::string_view sQuery,
                                                       std::vector<SqlArg> args) {
  if (m_bReleased.load()) return {nullptr, ErrConnDone()};
  if (Error err = ctx.Err()) return {nullptr, err};
  Error errLock;
  Guard g(m_core->lock, ctx, errLock);
  if (errLock) return {nullptr, errLock};
  if (m_core->uLease != m_uLease || !m_core->conni) return {nullptr, ErrConnDone()};
  auto [aNamed, errArgs] = sql_detail::checkArgs(*m_core->conni, args);
  if (errArgs) return {nullptr, errArgs};
  auto [rowsi, err] = m_core->conni->QueryContext(ctx, sQuery, aNamed);
  if (err) return {nullptr, err};
  if (!rowsi) return {nullptr, Error::New("driver answered a query with neither rows nor an error")};
  return {sql_detail::wrapRows(m_core, std::move(rowsi), ctx), Error()};
}

Result<SqlResult> SqlConn::ExecContext(const Context& ctx, std::string_view sQuery, std::vector<SqlArg> args) {
  if (m_bReleased.load()) return {{}, ErrConnDone()};
  if (Error err = ctx.Err()) return {{}, err};
  Error errLock;
  Guard g(m_core->lock, ctx, errLock);
  if (errLock) return {{}, errLock};
  if (m_core->uLease != m_uLease || !m_core->conni) return {{}, ErrConnDone()};
  auto [aNamed, errArgs] = sql_detail::checkArgs(*m_core->conni, args);
  if (errArgs) return {{}, errArgs};
  auto [resi, err] = m_core->conni->ExecContext(ctx, sQuery, aNamed);
  if (err) return {{}, err};
  if (!resi) return {{}, Error::New("driver answered an exec with neither a result nor an error")};
  return {SqlResult(m_core, std::move(resi)), Error()};
}

Result<std::shared_ptr<SqlStmt>> SqlConn::PrepareContext(const Context& ctx, std::string_view sQuery) {
  if (m_bReleased.load()) return {nullptr, ErrConnDone()};
  if (Error err = ctx.Err()) return {nullptr, err};
  Error errLock;
  Guard g(m_core->lock, ctx, errLock);
  if (errLock) return {nullptr, errLock};
  if (m_core->uLease != m_uLease || !m_core->conni) return {nullptr, ErrConnDone()};
  auto [stmti, err] = m_core->conni->PrepareContext(ctx, sQuery);
  if (err) return {nullptr, err};
  if (!stmti) return {nullptr, Error::New("driver answered a prepare with neither a statement nor an error")};
  auto state = std::make_shared<StmtState>();
  state->uID = m_core->uNextID++;
  state->uLease = m_uLease;
  state->stmti = std::move(stmti);
  m_core->mapOpenStmts.emplace(state->uID, state);
  return {std::make_shared<SqlStmt>(m_core, std::move(state)), Error()};
}

Error SqlConn::PingContext(const Context& ctx) {
  if (m_bReleased.load()) return ErrConnDone();
  if (Error err = ctx.Err()) return err;
  Error errLock;
  Guard g(m_core->lock, ctx, errLock);
  if (errLock) return errLock;
  if (m_core->uLease != m_uLease || !m_core->conni) return ErrConnDone();
  return m_core->conni->Ping(ctx);
}

Error SqlConn::Raw(const std::function<Error(SqlDriverConn&)>& fn) {
  if (m_bReleased.load()) return ErrConnDone();
  Guard g(m_core->lock);
  if (m_core->uLease != m_uLease || !m_core->conni) return ErrConnDone();
  return fn(*m_core->conni);
}

bool SqlConn::RunLockedBy(const std::optional<MonoTime>& t, const std::function<void(bool)>& fn) {
  if (!t) {
    Guard g(m_core->lock);
    fn(false);
    return true;
  }
  const auto pWork = std::make_shared<sql_detail::LockWork>([fn] { fn(true); });
  if (m_core->lock.acquireBy(*t)) {
    Guard g(m_core->lock, sql_detail::adoptLock);
    fn(false);
    return true;
  }
  return m_core->lock.schedule(pWork);
}

Error SqlConn::Close(const CloseDeadline& by) {
  if (m_bReleased.exchange(true)) return ErrConnDone();
  Error errDeps;
  {
    Guard g(m_core->lock);
    if (m_core->uLease != m_uLease) return ErrConnDone();
    errDeps = m_core->closeDependentsLocked(by);
    ++m_core->uLease;
  }
  Error errPut = sql_detail::putConn(*m_db, m_core, by);
  return errDeps ? errDeps : errPut;
}

// ---- SqlDB

SqlDB::~SqlDB() {
  // Let go without a Close: no host call gives this close a deadline.
  sql_detail::closeInDestructor([this] { (void)Close(CloseDeadline::ofItsOwn()); });
}

Result<std::shared_ptr<SqlConn>> SqlDB::Conn(const Context& ctx) {
  if (Error err = ctx.Err()) return {nullptr, err};
  std::shared_ptr<ConnCore> core;
  {
    std::lock_guard<std::mutex> lk(m_db->mu);
    if (m_db->bClosed) return {nullptr, ErrDBClosed()};
    if (!m_db->aIdle.empty()) {
      core = std::move(m_db->aIdle.back());
      m_db->aIdle.pop_back();
    }
  }
  if (!core) {
    auto [conni, err] = m_db->driver->Open(m_db->sConnectionText.view());
    if (err) {
      // A failed open: no host call is ending anything.
      if (conni) (void)conni->Close(CloseDeadline::ofItsOwn());
      return {nullptr, err};
    }
    if (!conni) return {nullptr, Error::New("driver answered an open with neither a connection nor an error")};
    core = std::make_shared<ConnCore>();
    core->conni = std::move(conni);
    std::unique_lock<std::mutex> lk(m_db->mu);
    if (m_db->bClosed) {
      lk.unlock();
      (void)core->conni->Close(CloseDeadline::ofItsOwn());  // nobody asked for it any more
      core->conni.reset();
      return {nullptr, ErrDBClosed()};
    }
    ++m_db->nOpen;
  }
  uint64_t uLease;
  {
    Guard g(core->lock);
    uLease = ++core->uLease;
  }
  return {std::make_shared<SqlConn>(m_db, std::move(core), uLease), Error()};
}

void SqlDB::SetMaxIdleConns(int n) {
  std::vector<std::shared_ptr<ConnCore>> aExtra;
  {
    std::lock_guard<std::mutex> lk(m_db->mu);
    m_db->nMaxIdle = n < 0 ? 0 : size_t(n);
    while (m_db->aIdle.size() > m_db->nMaxIdle) {
      aExtra.push_back(std::move(m_db->aIdle.back()));
      m_db->aIdle.pop_back();
    }
  }
  // Idle connections beyond the new limit: no host call is ending them.
  for (auto& core : aExtra) (void)sql_detail::closeConn(*m_db, *core, CloseDeadline::ofItsOwn());
}

int SqlDB::OpenConnections() const {
  std::lock_guard<std::mutex> lk(m_db->mu);
  return m_db->nOpen;
}

Error SqlDB::Close(const CloseDeadline& by) {
  std::vector<std::shared_ptr<ConnCore>> aIdle;
  {
    std::lock_guard<std::mutex> lk(m_db->mu);
    if (m_db->bClosed) return Error();
    m_db->bClosed = true;
    aIdle.swap(m_db->aIdle);
  }
  Error first;
  for (auto& core : aIdle) {
    Error err = sql_detail::closeConn(*m_db, *core, by);
    if (err && !first) first = err;
  }
  return first;
}

Result<std::shared_ptr<SqlDB>> SqlOpen(std::string_view sDriverName, std::string sConnectionText) {
  std::shared_ptr<SqlDriver> driver = SqlDriverByName(sDriverName);
  if (!driver) return {nullptr, Errorf("unknown SQL driver %q", sDriverName)};
  auto db = std::make_shared<DBCore>();
  db->driver = std::move(driver);
  db->sConnectionText = std::move(sConnectionText);
  return {std::make_shared<SqlDB>(std::move(db)), Error()};
}

}  // namespace plat
