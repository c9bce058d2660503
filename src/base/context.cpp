#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace base {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Context::TimePoint;

// t + d without overflowing on "forever" timeouts (either way).
TimePoint addSaturated(TimePoint t, std::chrono::nanoseconds d) {
  auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(TimePoint::max() - t);
  if (d >= room) return TimePoint::max();
  if (d < -t.time_since_epoch()) return TimePoint();  // steady time never precedes its epoch
  return t + std::chrono::duration_cast<TimePoint::duration>(d);
}

// Entries are keyed by (deadline, serial) so that a context can remove its own
// entry by key whether or not the timer thread has already taken it.
using TimerKey = std::pair<TimePoint, uint64_t>;

struct TimerCore {
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<TimerKey, std::weak_ptr<Context::State>> entries;
  std::atomic<uint64_t> serial{0};
};

void cancelState(const std::shared_ptr<Context::State>& s, Error cause, Error err);

// The one deadline thread of the process. The core is shared with every
// context that holds an entry, so a context that outlives this object at
// static destruction still finds a valid map to remove itself from.
class Timer {
 public:
  Timer()
      : core_(std::make_shared<TimerCore>()),
        thread_([core = core_](std::stop_token st) { run(*core, st); }) {}

  const std::shared_ptr<TimerCore>& core() const { return core_; }

 private:
  static void run(TimerCore& core, const std::stop_token& st) {
    std::unique_lock lock(core.mu);
    while (!st.stop_requested()) {
      if (core.entries.empty()) {
        core.cv.wait(lock, st, [&] { return !core.entries.empty(); });
        continue;
      }
      TimePoint next = core.entries.begin()->first.first;
      if (next > Clock::now()) {
        core.cv.wait_until(lock, st, next, [&] {
          return core.entries.empty() || core.entries.begin()->first.first < next;
        });
        continue;
      }
      std::vector<std::shared_ptr<Context::State>> due = takeDue(core);
      // Cancelling runs callbacks and may destroy states, which take this
      // mutex to drop their own entries.
      lock.unlock();
      for (const auto& s : due) cancelState(s, ErrDeadlineExceeded, ErrDeadlineExceeded);
      due.clear();
      lock.lock();
    }
  }

  static std::vector<std::shared_ptr<Context::State>> takeDue(TimerCore& core) {
    std::vector<std::shared_ptr<Context::State>> due;
    TimePoint now = Clock::now();
    while (!core.entries.empty() && core.entries.begin()->first.first <= now) {
      if (auto s = core.entries.begin()->second.lock()) due.push_back(std::move(s));
      core.entries.erase(core.entries.begin());
    }
    return due;
  }

  std::shared_ptr<TimerCore> core_;
  std::jthread thread_;  // declared last: stopped and joined before core_ goes
};

const std::shared_ptr<TimerCore>& timerCore() {
  static Timer timer;
  return timer.core();
}

}  // namespace

namespace ctxdetail {
// A registered callback; CancelRegistration::Impl is one of these.
struct Callback {
  std::weak_ptr<Context::State> state;
  std::function<void()> fn;
  // Guarded by state->mu.
  std::list<std::shared_ptr<Callback>>::iterator pos;
  bool removed = false;
  bool running = false;
  std::thread::id runner;
};
}  // namespace ctxdetail

struct CancelRegistration::Impl : ctxdetail::Callback {};

struct Context::State {
  std::mutex mu;
  std::condition_variable doneCv;
  std::condition_variable callbackIdle;
  bool done = false;
  Error cause;
  Error err;
  std::list<std::weak_ptr<State>> children;
  std::list<std::shared_ptr<ctxdetail::Callback>> callbacks;

  // Set before the state is shared, then read-only.
  bool root = false;
  std::shared_ptr<State> parent;
  std::optional<TimePoint> deadline;
  std::shared_ptr<TimerCore> timer;  // set when this state has its own entry
  TimerKey timerKey;

  // Guarded by parent->mu: our place in parent->children.
  bool linked = false;
  std::list<std::weak_ptr<State>>::iterator selfInParent;

  ~State() {
    unlinkFromParent();
    removeTimer();
  }

  void unlinkFromParent() {
    if (!parent) return;
    std::lock_guard lock(parent->mu);
    // Once the parent is done its list was handed to the canceller.
    if (linked && !parent->done) parent->children.erase(selfInParent);
    linked = false;
  }

  void removeTimer() {
    if (!timer) return;
    std::lock_guard lock(timer->mu);
    timer->entries.erase(timerKey);
  }
};

namespace {

void runCallbacks(Context::State& s, std::list<std::shared_ptr<ctxdetail::Callback>>& cbs) {
  for (const auto& cb : cbs) {
    {
      std::lock_guard lock(s.mu);
      if (cb->removed) continue;
      cb->running = true;
      cb->runner = std::this_thread::get_id();
    }
    cb->fn();
    {
      std::lock_guard lock(s.mu);
      cb->running = false;
    }
    s.callbackIdle.notify_all();
  }
}

void cancelState(const std::shared_ptr<Context::State>& s, Error cause, Error err) {
  std::list<std::weak_ptr<Context::State>> children;
  std::list<std::shared_ptr<ctxdetail::Callback>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->root || s->done) return;
    s->done = true;
    s->cause = cause;
    s->err = err;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  s->doneCv.notify_all();
  s->removeTimer();
  s->unlinkFromParent();
  runCallbacks(*s, callbacks);
  for (const auto& w : children) {
    if (auto child = w.lock()) cancelState(child, cause, err);
  }
}

}  // namespace

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : impl_(std::move(o.impl_)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  std::shared_ptr<Impl> impl = std::move(impl_);
  if (!impl) return;
  // A state that is gone has no canceller running: cancelState holds it.
  std::shared_ptr<Context::State> s = impl->state.lock();
  if (!s) return;
  std::unique_lock lock(s->mu);
  impl->removed = true;
  if (!s->done) s->callbacks.erase(impl->pos);
  if (impl->running && impl->runner != std::this_thread::get_id()) {
    s->callbackIdle.wait(lock, [&] { return !impl->running; });
  }
}

Context Context::background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->root = true;
    return s;
  }();
  return Context(root);
}

namespace {

// Everything a child needs is set before it is linked: from then on the
// parent's canceller may reach it.
std::shared_ptr<Context::State> newChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<TimePoint> deadline, bool ownTimer) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = deadline ? deadline : parent->deadline;
  if (ownTimer) {
    child->timer = timerCore();
    child->timerKey = {*deadline, child->timer->serial.fetch_add(1)};
  }
  if (parent->root) return child;  // background never cancels: nothing to track
  std::lock_guard lock(parent->mu);
  if (parent->done) {
    child->done = true;
    child->cause = parent->cause;
    child->err = parent->err;
  } else {
    child->selfInParent = parent->children.insert(parent->children.end(), child);
    child->linked = true;
  }
  return child;
}

void startTimer(const std::shared_ptr<Context::State>& s) {
  {
    std::lock_guard lock(s->timer->mu);
    s->timer->entries.emplace(s->timerKey, s);
  }
  s->timer->cv.notify_all();
  // A cancel that ran before the entry existed could not remove it.
  bool done;
  {
    std::lock_guard lock(s->mu);
    done = s->done;
  }
  if (done) s->removeTimer();
}

}  // namespace

Context Context::withCancel() const { return Context(newChild(s_, std::nullopt, false)); }

Context Context::withDeadline(TimePoint deadline) const {
  // A parent's earlier deadline reaches the child by propagation, and max
  // means never.
  if ((s_->deadline && *s_->deadline <= deadline) || deadline == TimePoint::max()) {
    return withCancel();
  }
  bool past = deadline <= Clock::now();
  auto s = newChild(s_, deadline, !past);
  if (past) {
    cancelState(s, ErrDeadlineExceeded, ErrDeadlineExceeded);
  } else {
    startTimer(s);
  }
  return Context(s);
}

Context Context::withTimeout(std::chrono::nanoseconds d) const {
  return withDeadline(addSaturated(Clock::now(), d));
}

void Context::cancel(Error cause) const {
  cancelState(s_, cause ? cause : ErrCanceled, ErrCanceled);
}

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

Error Context::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Error Context::cause() const {
  std::lock_guard lock(s_->mu);
  return s_->cause;
}

std::optional<Context::TimePoint> Context::deadline() const { return s_->deadline; }

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  if (s_->root) return reg;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->done) {
      auto impl = std::make_shared<CancelRegistration::Impl>();
      impl->state = s_;
      impl->fn = std::move(fn);
      impl->pos = s_->callbacks.insert(s_->callbacks.end(), impl);
      reg.impl_ = std::move(impl);
      return reg;
    }
  }
  fn();
  return reg;
}

bool Context::waitFor(std::chrono::nanoseconds timeout) const {
  TimePoint until = addSaturated(Clock::now(), timeout);
  std::unique_lock lock(s_->mu);
  if (until == TimePoint::max()) {
    s_->doneCv.wait(lock, [&] { return s_->done; });
    return true;
  }
  return s_->doneCv.wait_until(lock, until, [&] { return s_->done; });
}

void Context::wait() const {
  std::unique_lock lock(s_->mu);
  s_->doneCv.wait(lock, [&] { return s_->done; });
}

Error sleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.waitFor(d)) return ctx.cause();
  return {};
}

}  // namespace base
