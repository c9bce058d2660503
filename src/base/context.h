// Context: cancellation and deadlines that travel through every blocking
// call. A context is cancelled once, with the first cause winning; cancelling
// a parent cancels its children; a deadline cancels with ErrDeadlineExceeded.
// Contexts are cheap shared handles, safe to use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

inline const Error ErrCanceled = newError("context canceled");
inline const Error ErrDeadlineExceeded = newError("context deadline exceeded");

class Context;

// Detaches its callback when destroyed (or when reset()); the callback never
// runs after the destructor returns. When the callback is running on another
// thread at that moment, reset() blocks until it has finished, so the
// callback may use objects that outlive the registration; called from inside
// the callback itself, reset() returns at once.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();
  void reset();

 private:
  friend class Context;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The root: never cancelled, no deadline.
  static Context background();

  // A child cancelled by its own cancel(), by its parent (with the parent's
  // cause and err), or at the deadline; the child's deadline is the earlier of
  // its own and the parent's. A child of a done parent is born done; one whose
  // deadline has passed is born done with ErrDeadlineExceeded. A dropped child
  // that was never cancelled costs its parent nothing.
  Context withCancel() const;
  Context withDeadline(TimePoint deadline) const;
  Context withTimeout(std::chrono::nanoseconds d) const;

  // Cancels this context and its children with cause (ErrCanceled when
  // null). Only the first call has an effect. Cancelling background() is a
  // no-op.
  void cancel(Error cause = {}) const;

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else null.
  Error err() const;
  // The cause given to the first cancel (ErrDeadlineExceeded for a deadline),
  // inherited from the parent when it was cancelled first; null until done.
  Error cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> deadline() const;

  // Runs fn once when the context is cancelled: at once, on this thread, when
  // it already is (the registration is then empty); otherwise on the
  // cancelling thread (the deadline thread for a deadline), with no lock of
  // the context held. fn must not block. On background() fn never runs.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

  // Block until done or until timeout passes; waitFor is true when done.
  bool waitFor(std::chrono::nanoseconds timeout) const;
  void wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Sleeps for d unless ctx ends first (woken at once, not polled); returns
// ctx.cause() when it did, else null.
Error sleepFor(const Context& ctx, std::chrono::nanoseconds d);

// Cancels a child context when the scope that made it ends, so the work it
// started (reads, timers, fan-out tasks) stops on every way out.
class CancelOnExit {
 public:
  explicit CancelOnExit(const Context& ctx) : ctx_(ctx) {}
  ~CancelOnExit() { ctx_.cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context ctx_;
};

}  // namespace base
