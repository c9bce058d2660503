/*
 * Waits on a pidfd with poll, so that one sleep can end by process exit, cancellation or time
 * limit. A cancelled context writes to an eventfd polled beside the pidfd. waitProcessUntil builds
 * on this wait and leaves the reaping to waitProcess.
 */
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/process_wait.h"

namespace platform {

base::Result<bool> waitProcessEnd(const base::Context& ctx, const Fd& pidfd,
                                  std::optional<std::chrono::milliseconds> limit) {
  // Declared before reg and so destroyed after it, since the callback holds only this descriptor's
  // number.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::sysError("eventfd", "", errno);
  // Registered before the first check, so a cancel in between still wakes
  // the poll.
  base::CancelRegistration reg = ctx.onCancel([fd = wake.get()] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  using clock = std::chrono::steady_clock;
  const auto deadline = limit ? clock::now() + *limit : clock::time_point::max();
  for (;;) {
    if (ctx.done()) return ctx.cause();
    int timeout = -1;
    if (limit) {
      // Rounded up, so 0.4 ms left becomes 1; rounding down would give 0 and make poll spin until
      // the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      timeout = left < 0 ? 0 : left > INT32_MAX ? INT32_MAX : int(left);
    }
    pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::sysError("poll", "pidfd", errno);
    }
    // Looked at before the wake descriptor: when both are ready, the ended process wins over the
    // cancel.
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) continue;  // ctx.done() answers on the next turn
    // The clock is asked again because a timeout cut to INT32_MAX can run out before the deadline;
    // the loop then polls once more.
    if (n == 0 && limit && clock::now() >= deadline) return false;
  }
}

base::Result<int> waitProcessUntil(ChildProcess& child, const base::Context& ctx) {
  if (ctx.done()) return ctx.cause();
  if (!child.pidfd.valid()) return waitProcess(child);
  base::Result<bool> ended = waitProcessEnd(ctx, child.pidfd, std::nullopt);
  if (!ended) return ended.error();
  // The child has ended by now, so this only collects its status and closes the pidfd.
  return waitProcess(child);
}

int parentProcessId() { return int(::getppid()); }

}  // namespace platform
