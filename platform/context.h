// Cancellable contexts with deadlines. A context is done when it is
// cancelled, when its deadline passes or when its parent is done; its error
// then tells which, as one of the two error values below (the very values,
// so callers recognise them with `Error::is`).
//
// A context is a cheap handle: copies share one state. The default-made
// context is the background context, which is never done and has no
// deadline. Children are made with WithCancel, WithDeadline and WithTimeout,
// which also return the function that cancels the child; cancelling a
// context cancels all its children, never its parent. Deadlines fire from
// one process-wide timer thread, started when the first deadline is set.
// Everything here may be used from any thread.
//
//   auto [ctx, cancel] = plat::WithTimeout(parent, std::chrono::seconds(30));
//   ...
//   cancel();  // releases the timer and the parent's link at once
//
// A child lives as long as its context, its cancel function or one of its
// own children is held; once it is gone, or cancelled, its parent forgets
// it, so short-lived children of a long-lived parent do not accumulate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/close_deadline.h"
#include "platform/error.h"

namespace plat {

// "context canceled": the error of a context that was cancelled.
const Error& ErrCanceled();
// "context deadline exceeded": the error of a context whose deadline passed.
const Error& ErrDeadlineExceeded();

namespace ctx_detail {
struct Node;
struct Slot;
}  // namespace ctx_detail

// A callback registered with Context::onDone. Destroying the registration,
// or calling stop(), unregisters the callback: when stop() returns, the
// callback has either finished or will never run. (Called from inside the
// callback itself, stop() does not wait for it.) So a callback may safely
// use resources that its owner frees right after stopping it.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& o) noexcept;
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { stop(); }

  // Unregisters; true when this call kept the callback from running.
  bool stop();

 private:
  friend class Context;
  friend struct ctx_detail::Node;
  DoneRegistration(std::weak_ptr<ctx_detail::Node> node, std::shared_ptr<ctx_detail::Slot> slot, uint64_t uID)
      : m_node(std::move(node)), m_slot(std::move(slot)), m_uID(uID) {}

  std::weak_ptr<ctx_detail::Node> m_node;
  std::shared_ptr<ctx_detail::Slot> m_slot;
  uint64_t m_uID = 0;
};

class Context {
 public:
  // The background context.
  Context() = default;

  // True once the context is done; never blocks.
  bool Done() const;
  // None while the context is not done; then ErrCanceled() or
  // ErrDeadlineExceeded() (for a child, the error of the ancestor whose
  // end it followed).
  Error Err() const;
  // The earliest deadline of the context and its ancestors, if any.
  std::optional<MonoTime> Deadline() const;
  // Once done: the deadline that the cancel which ended it (or the
  // ancestor it followed) gave the closes its end causes (CancelByFunc);
  // none while running and for an end that gave none.
  CloseDeadline closeDeadline() const;

  // Blocks until the context is done or the time-out has passed, whichever
  // comes first; true when the context is done.
  bool wait(std::chrono::nanoseconds timeout) const;
  bool waitUntil(MonoTime t) const;
  // Blocks until the context is done (forever for the background context).
  void wait() const;

  // Runs `fn` once when the context becomes done, on the thread that ends
  // it (the canceller's thread, or the timer thread for a deadline). When
  // the context is already done, `fn` runs at once on the calling thread,
  // before onDone returns. `fn` should not throw (what it throws, out of
  // memory say, is dropped: the context ends all the same and the other
  // callbacks still run) and should be short: it runs while other
  // done-callbacks of the same context wait their turn. On the
  // background context nothing is registered (it is never done).
  [[nodiscard]] DoneRegistration onDone(std::function<void()> fn) const;

  // True for the background context.
  bool isBackground() const { return m_p == nullptr; }

  // Test introspection (see the end of this header): callbacks and
  // children waiting for this context to end.
  size_t pendingCallbackCount() const;

 private:
  friend struct ContextMaker;
  explicit Context(std::shared_ptr<ctx_detail::Node> p) : m_p(std::move(p)) {}
  std::shared_ptr<ctx_detail::Node> m_p;
};

// Cancels its context with ErrCanceled(); later calls do nothing.
using CancelFunc = std::function<void()>;
// The same, and the closes the context's end causes (the SQL layer's
// close of the rows of its requests, which may run later on another
// thread) end by the given deadline: Context::closeDeadline() of the
// context and its children answers it.
using CancelByFunc = std::function<void(CloseDeadline)>;

// The background context: never done, no deadline.
inline Context Background() { return Context(); }

// A child that is done when cancelled or when `parent` is done.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel, with a cancel that gives the closes it causes a deadline.
std::pair<Context, CancelByFunc> WithCancelBy(const Context& parent);
// As WithCancel, and also done with ErrDeadlineExceeded() at `deadline`. A
// parent whose deadline is earlier keeps it; a deadline already passed ends
// the child at once.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
// WithDeadline at now plus `timeout`.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// ---- Test introspection ----
// What tests read to prove that an ended or cancelled context leaves
// nothing waiting. The library never calls these; each counts under the
// lock of what it counts and keeps no counter of its own, so they cost the
// contexts nothing. Context::pendingCallbackCount is the member of this
// group.

// Deadlines the timer thread is waiting for.
size_t pendingDeadlineCount();

}  // namespace plat
