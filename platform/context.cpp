#include "platform/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace plat {

const Error& ErrCanceled() {
  // Never destroyed: the timer thread may still end contexts while the
  // process runs its exit handlers.
  static const Error* s_pErr = new Error(Error::New("context canceled"));
  return *s_pErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error* s_pErr = new Error(Error::New("context deadline exceeded"));
  return *s_pErr;
}

namespace {

// Both made as the library loads: an end of a context (a cancel, a close's
// end of a job) must not be the first to ask for them, since that would
// allocate, and it may meet a failed allocation.
[[maybe_unused]] const bool s_bEndErrorsMade = (ErrCanceled(), ErrDeadlineExceeded(), true);

// Waits longer than this are waits without end: adding them to now would
// overflow the clock.
constexpr auto kForever = std::chrono::hours(24 * 365 * 100);

MonoTime clampedDeadline(std::chrono::nanoseconds timeout) {
  if (timeout > kForever) return MonoTime::max();
  return monoNow() + std::chrono::duration_cast<MonoClock::duration>(timeout);
}

}  // namespace

namespace ctx_detail {

// One registered callback. Its state moves Pending -> Running -> Finished
// when it fires, or Pending -> Stopped when it is unregistered first.
struct Slot {
  enum class State { Pending, Running, Finished, Stopped };
  std::mutex mu;
  std::condition_variable cv;
  State state = State::Pending;
  std::thread::id runner;
  std::function<void(const Error&)> fn;

  void run(const Error& err) noexcept {
    std::function<void(const Error&)> f;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (state != State::Pending) return;
      state = State::Running;
      runner = std::this_thread::get_id();
      f = std::move(fn);
    }
    // A callback that throws (out of memory, say) has done what it could:
    // the context has ended for every waiter all the same, and the thread
    // that ends it (the deadline timer's, a cancel's) goes on. It counts
    // as finished, so that a stop() waiting for it returns.
    try {
      f(err);
    } catch (...) {
    }
    f = nullptr;  // drop what the callback captured before reporting it finished
    {
      std::lock_guard<std::mutex> lk(mu);
      state = State::Finished;
    }
    cv.notify_all();
  }
};

using TimerKey = std::pair<MonoTime, uint64_t>;

// The process-wide deadline timer: one thread that sleeps until the
// earliest registered deadline and ends that context.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Never destroyed, so that its thread never outlives it.
    static DeadlineTimer* s_p = new DeadlineTimer;
    return *s_p;
  }

  TimerKey add(MonoTime t, std::weak_ptr<Node> node) {
    std::lock_guard<std::mutex> lk(m_mu);
    if (!m_bStarted) {
      std::thread(&DeadlineTimer::run, this).detach();
      m_bStarted = true;
    }
    TimerKey key{t, m_uNextID++};
    const bool bEarliest = m_queue.empty() || key < m_queue.begin()->first;
    m_queue.emplace(key, std::move(node));
    if (bEarliest) m_cv.notify_one();
    return key;
  }

  size_t size() {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_queue.size();
  }

  // A removed entry that was the earliest only costs the thread one early
  // wake-up, so no notification is needed.
  void remove(const TimerKey& key) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_queue.erase(key);
  }

 private:
  DeadlineTimer() { (void)ErrDeadlineExceeded(); }

  void run();

  std::mutex m_mu;
  std::condition_variable m_cv;
  std::map<TimerKey, std::weak_ptr<Node>> m_queue;
  uint64_t m_uNextID = 1;
  bool m_bStarted = false;
};

struct Node {
  std::shared_ptr<Node> parent;  // kept alive so its own deadline still fires
  std::optional<MonoTime> deadline;
  std::atomic<bool> bDone{false};
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // written once, under mu, before bDone is set
  // The same; only a cancel by CancelByFunc gives the closes its end
  // causes a deadline.
  CloseDeadline closeBy = CloseDeadline::ofItsOwn();
  std::map<uint64_t, std::shared_ptr<Slot>> slots;
  uint64_t uNextSlot = 1;
  DoneRegistration parentReg;  // this node's link in its parent
  std::optional<TimerKey> timerKey;

  ~Node() {
    if (timerKey) DeadlineTimer::instance().remove(*timerKey);
    // parentReg's destructor unlinks the node from its parent.
  }

  // Registers `fn`; runs it at once when the node is already done.
  DoneRegistration add(const std::shared_ptr<Node>& self, std::function<void(const Error&)> fn) {
    auto slot = std::make_shared<Slot>();
    slot->fn = std::move(fn);
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!bDone.load(std::memory_order_relaxed)) {
        const uint64_t uID = uNextSlot++;
        slots.emplace(uID, slot);
        return DoneRegistration(self, std::move(slot), uID);
      }
    }
    slot->run(err);
    return DoneRegistration();
  }

  void cancel(const Error& e, CloseDeadline by) {
    std::map<uint64_t, std::shared_ptr<Slot>> toRun;
    DoneRegistration link;
    std::optional<TimerKey> key;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (bDone.load(std::memory_order_relaxed)) return;
      err = e;
      closeBy = by;
      bDone.store(true, std::memory_order_release);
      toRun.swap(slots);
      link = std::move(parentReg);
      key = timerKey;
      timerKey.reset();
    }
    cv.notify_all();
    if (key) DeadlineTimer::instance().remove(*key);
    link.stop();
    for (auto& [uID, slot] : toRun) slot->run(e);
  }
};

void DeadlineTimer::run() {
  std::unique_lock<std::mutex> lk(m_mu);
  for (;;) {
    if (m_queue.empty()) {
      m_cv.wait(lk);
      continue;
    }
    auto it = m_queue.begin();
    const MonoTime tNext = it->first.first;  // a copy: the entry may go while we wait
    if (tNext > monoNow()) {
      m_cv.wait_until(lk, tNext);
      continue;
    }
    std::weak_ptr<Node> w = std::move(it->second);
    m_queue.erase(it);
    lk.unlock();
    if (auto node = w.lock()) {
      // A time-out is no host call's close: the closes it causes take none.
      node->cancel(ErrDeadlineExceeded(), CloseDeadline::ofItsOwn());
    }
    lk.lock();
  }
}

}  // namespace ctx_detail

using ctx_detail::Node;
using ctx_detail::Slot;

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : m_node(std::move(o.m_node)), m_slot(std::move(o.m_slot)), m_uID(o.m_uID) {
  o.m_uID = 0;
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    stop();
    m_node = std::move(o.m_node);
    m_slot = std::move(o.m_slot);
    m_uID = o.m_uID;
    o.m_uID = 0;
  }
  return *this;
}

bool DoneRegistration::stop() {
  if (!m_slot) return false;
  std::shared_ptr<Slot> slot = std::move(m_slot);
  if (auto node = m_node.lock()) {
    std::lock_guard<std::mutex> lk(node->mu);
    node->slots.erase(m_uID);
  }
  m_node.reset();
  std::function<void(const Error&)> fnDropped;
  bool bPrevented = false;
  {
    std::unique_lock<std::mutex> lk(slot->mu);
    if (slot->state == Slot::State::Pending) {
      slot->state = Slot::State::Stopped;
      fnDropped = std::move(slot->fn);
      bPrevented = true;
    } else if (slot->state == Slot::State::Running && slot->runner != std::this_thread::get_id()) {
      slot->cv.wait(lk, [&] { return slot->state == Slot::State::Finished; });
    }
  }
  return bPrevented;
}

bool Context::Done() const { return m_p && m_p->bDone.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!m_p || !m_p->bDone.load(std::memory_order_acquire)) return Error();
  return m_p->err;
}

CloseDeadline Context::closeDeadline() const {
  if (!m_p || !m_p->bDone.load(std::memory_order_acquire)) return CloseDeadline::ofItsOwn();
  return m_p->closeBy;
}

std::optional<MonoTime> Context::Deadline() const {
  if (!m_p) return std::nullopt;
  return m_p->deadline;
}

bool Context::waitUntil(MonoTime t) const {
  if (!m_p) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock<std::mutex> lk(m_p->mu);
  return m_p->cv.wait_until(lk, t, [&] { return m_p->bDone.load(std::memory_order_relaxed); });
}

bool Context::wait(std::chrono::nanoseconds timeout) const {
  if (timeout > kForever) {
    wait();
    return true;
  }
  return waitUntil(clampedDeadline(timeout));
}

void Context::wait() const {
  if (!m_p) {
    // The background context never ends.
    for (;;) std::this_thread::sleep_for(kForever);
  }
  std::unique_lock<std::mutex> lk(m_p->mu);
  m_p->cv.wait(lk, [&] { return m_p->bDone.load(std::memory_order_relaxed); });
}

DoneRegistration Context::onDone(std::function<void()> fn) const {
  if (!m_p) return DoneRegistration();
  return m_p->add(m_p, [f = std::move(fn)](const Error&) { f(); });
}

size_t Context::pendingCallbackCount() const {
  if (!m_p) return 0;
  std::lock_guard<std::mutex> lk(m_p->mu);
  return m_p->slots.size();
}

size_t pendingDeadlineCount() { return ctx_detail::DeadlineTimer::instance().size(); }

struct ContextMaker {
  static std::shared_ptr<Node> node(const Context& c) { return c.m_p; }
  static Context wrap(std::shared_ptr<Node> p) { return Context(std::move(p)); }
};

namespace {

std::shared_ptr<Node> newChild(const Context& parent, std::optional<MonoTime> deadline) {
  auto node = std::make_shared<Node>();
  node->parent = ContextMaker::node(parent);
  node->deadline = deadline;
  if (node->parent) {
    std::weak_ptr<Node> weak = node;
    // The parent's end is written before its callbacks run.
    DoneRegistration link = node->parent->add(node->parent, [weak, pParent = node->parent.get()](const Error& e) {
      if (auto child = weak.lock()) child->cancel(e, pParent->closeBy);
    });
    // Keep the link only while the child is running; a child that the
    // parent has ended meanwhile drops it (after our lock is released, since
    // dropping may wait for that very callback, which takes the lock).
    DoneRegistration dropped;
    {
      std::lock_guard<std::mutex> lk(node->mu);
      if (!node->bDone.load(std::memory_order_relaxed)) {
        node->parentReg = std::move(link);
      } else {
        dropped = std::move(link);
      }
    }
  }
  return node;
}

CancelFunc cancelFuncOf(const std::shared_ptr<Node>& node) {
  // A plain cancel gives the closes it causes no deadline (CancelByFunc does).
  return [node] { node->cancel(ErrCanceled(), CloseDeadline::ofItsOwn()); };
}

}  // namespace

std::pair<Context, CancelByFunc> WithCancelBy(const Context& parent) {
  auto node = newChild(parent, parent.Deadline());
  Context ctx = ContextMaker::wrap(node);
  return {std::move(ctx), [node](CloseDeadline by) { node->cancel(ErrCanceled(), by); }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = newChild(parent, parent.Deadline());
  return {ContextMaker::wrap(node), cancelFuncOf(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  const std::optional<MonoTime> parentDeadline = parent.Deadline();
  if (parentDeadline && *parentDeadline <= deadline) {
    return WithCancel(parent);
  }
  auto node = newChild(parent, deadline);
  if (!node->bDone.load(std::memory_order_acquire)) {
    if (deadline <= monoNow()) {
      // A time-out is no host call's close: the closes it causes take none.
      node->cancel(ErrDeadlineExceeded(), CloseDeadline::ofItsOwn());
    } else {
      const ctx_detail::TimerKey key = ctx_detail::DeadlineTimer::instance().add(deadline, node);
      bool bStored = false;
      {
        std::lock_guard<std::mutex> lk(node->mu);
        if (!node->bDone.load(std::memory_order_relaxed)) {
          node->timerKey = key;
          bStored = true;
        }
      }
      if (!bStored) ctx_detail::DeadlineTimer::instance().remove(key);
    }
  }
  return {ContextMaker::wrap(node), cancelFuncOf(node)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  if (timeout > kForever) return WithCancel(parent);
  return WithDeadline(parent, clampedDeadline(timeout));
}

}  // namespace plat
