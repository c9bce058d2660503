#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/error.h"
#include "platform/process_wait.h"

namespace platform {

base::Result<int> waitProcessUntil(ChildProcess& child, const base::Context& ctx) {
  if (ctx.done()) return ctx.cause();
  if (!child.pidfd.valid()) return waitProcess(child);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return base::sysError("eventfd", "", errno);
  // Declared after wake: the registration is detached before wake closes.
  base::CancelRegistration reg = ctx.onCancel([fd = wake.get()] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  pollfd fds[2] = {{child.pidfd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::sysError("poll", child.executable, errno);
    }
    if (fds[0].revents != 0) return waitProcess(child);
    if (fds[1].revents != 0) return ctx.cause();
  }
}

}  // namespace platform
