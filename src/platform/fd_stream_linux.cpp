#include <fcntl.h>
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
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

base::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::sysError("pipe", "", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace platform
