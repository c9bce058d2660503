#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/signals.h"

namespace platform {

namespace {

constexpr int kCaught[] = {SIGINT, SIGTERM};

// The handler reaches the live watch through these alone: a lock-free int
// and counter are all a handler may touch.
std::atomic<int> wakeFd{-1};
std::atomic<int> handlersRunning{0};
std::atomic<bool> watchActive{false};

void onSignal(int signo) {
  const int savedErrno = errno;
  handlersRunning.fetch_add(1);
  const int fd = wakeFd.load();
  if (fd >= 0) {
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    const char b = char(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  handlersRunning.fetch_sub(1);
  errno = savedErrno;
}

}  // namespace

void ignoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

struct InterruptWatch::Impl {
  explicit Impl(base::Context c) : ctx(std::move(c)) {}

  base::Context ctx;
  Fd readEnd, writeEnd;
  struct sigaction saved[std::size(kCaught)]{};
  size_t installed = 0;
  std::atomic<bool> stopping{false};
  std::jthread watcher;

  void watch() {
    for (;;) {
      char b = 0;
      ssize_t n = ::read(readEnd.get(), &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || stopping.load()) return;
      ctx.cancel();
    }
  }

  // Puts the old handlers back and waits out a handler that already read
  // the descriptor, so none writes to it once it is closed.
  void restore() {
    for (size_t i = installed; i-- > 0;) ::sigaction(kCaught[i], &saved[i], nullptr);
    installed = 0;
    wakeFd.store(-1);
    while (handlersRunning.load() != 0) std::this_thread::yield();
  }
};

InterruptWatch::InterruptWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<InterruptWatch>> InterruptWatch::start(const base::Context& parent) {
  bool expected = false;
  if (!watchActive.compare_exchange_strong(expected, true)) return ErrInterruptWatchActive;
  auto impl = std::make_unique<Impl>(parent.withCancel());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    watchActive.store(false);
    return base::sysError("pipe", "", errno);
  }
  impl->readEnd.reset(fds[0]);
  impl->writeEnd.reset(fds[1]);
  // Only the handler's end must never block.
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    watchActive.store(false);
    return base::sysError("fcntl", "", errno);
  }
  wakeFd.store(fds[1]);
  for (int signo : kCaught) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(signo, &sa, &impl->saved[impl->installed]) != 0) {
      const int err = errno;
      impl->restore();
      watchActive.store(false);
      return base::sysError("sigaction", "", err);
    }
    ++impl->installed;
  }
  Impl* raw = impl.get();
  impl->watcher = std::jthread([raw] { raw->watch(); });
  return std::unique_ptr<InterruptWatch>(new InterruptWatch(std::move(impl)));
}

InterruptWatch::~InterruptWatch() {
  impl_->restore();
  impl_->ctx.cancel();
  impl_->stopping.store(true);
  // The watcher wakes on this byte, or on one a signal left in the pipe.
  const char b = 0;
  [[maybe_unused]] ssize_t n = ::write(impl_->writeEnd.get(), &b, 1);
  impl_->watcher.join();
  watchActive.store(false);
}

const base::Context& InterruptWatch::context() const { return impl_->ctx; }

}  // namespace platform
