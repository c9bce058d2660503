/*
 * Moves bytes through raw descriptors, repeating reads, writes and polls that a signal interrupts.
 * StoppableFdReader can also be woken: stop() sets a flag and writes one byte to the wake pipe,
 * which read() polls beside its input, so a wait under way ends and later reads return early.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_stream.h"

namespace platform {

base::Result<size_t> FdReader::read(std::span<char> buf) {
  ssize_t n;
  do {
    n = ::read(fd_, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::sysError("read", "", errno);
  return size_t(n);
}

base::Error FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::sysError("write", "", errno);
    // A write may take only part of the buffer: if 4 of 10 bytes go out, the next round sends the
    // other 6.
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

base::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::sysError("pipe", "", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

base::Result<std::unique_ptr<StoppableFdReader>> StoppableFdReader::make(int fd) {
  auto wake = makePipe();
  if (!wake) return wake.error();
  return std::unique_ptr<StoppableFdReader>(new StoppableFdReader(fd, std::move(*wake)));
}

base::Result<size_t> StoppableFdReader::read(std::span<char> buf) {
  for (;;) {
    if (stopped_.load()) return ErrReadStopped;
    // A stop() that lands after the flag check is not lost: its byte waits in the pipe and makes
    // poll return.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.readEnd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::sysError("poll", "", errno);
    }
    // Tested before the input, so a stop wins even when data is ready.
    if (fds[1].revents != 0) return ErrReadStopped;
    if (fds[0].revents & POLLNVAL) return base::sysError("read", "", EBADF);
    if (fds[0].revents == 0) continue;
    // Readable, at its end or failed: the read itself tells which.
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::sysError("read", "", errno);
    return size_t(n);
  }
}

void StoppableFdReader::stop() {
  if (stopped_.exchange(true)) return;
  // The pipe stays readable from here on, so the byte is written once; a
  // full pipe cannot happen with a single byte.
  char byte = 1;
  while (::write(wake_.writeEnd.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
