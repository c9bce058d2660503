// The process's interrupt: SIGINT and SIGTERM cancel a context instead of
// ending the process at once, and SIGPIPE is ignored, so a write to a closed
// pipe or socket fails with EPIPE rather than killing the process.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"

namespace platform {

// Ignores SIGPIPE for the whole process from now on. Idempotent.
void ignoreBrokenPipe();

// While one lives, SIGINT and SIGTERM delivered to any thread of the process
// cancel context() with base::ErrCanceled (the first one counts; later ones
// are swallowed). A watcher thread owned by the handle does the cancelling,
// since a signal handler may not take the Context's locks.
class InterruptWatch {
 public:
  // Catches the two signals and starts the watcher; context() is a child of
  // parent. Only one watch may live at a time: a second start fails with
  // ErrInterruptWatchActive. System failures come back as sysError.
  static base::Result<std::unique_ptr<InterruptWatch>> start(const base::Context& parent);

  // Puts back the handlers that were in place before start (a signal after
  // this gets them), cancels context() if nothing did, and joins the
  // watcher. Blocks only for a handler still running on another thread.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  const base::Context& context() const;

  struct Impl;

 private:
  explicit InterruptWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

inline const base::Error ErrInterruptWatchActive =
    base::newError("an interrupt watch is already active");

}  // namespace platform
