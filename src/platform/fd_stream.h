// Byte streams over file descriptors, and pipes to make them from. The
// streams borrow their descriptor (standard input and output included) and
// never close it.
#pragma once

#include <span>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "platform/files.h"

namespace platform {

// Blocking reads; EINTR is retried, other failures are sysError("read").
class FdReader : public base::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> read(std::span<char> buf) override;

 private:
  int fd_;
};

// Blocking writes of the whole buffer; EINTR is retried, other failures are
// sysError("write") (EPIPE once the reading end is gone, with SIGPIPE
// ignored).
class FdWriter : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Error write(std::string_view bytes) override;

 private:
  int fd_;
};

struct Pipe {
  Fd readEnd;
  Fd writeEnd;
};

// A new pipe; both ends close-on-exec.
base::Result<Pipe> makePipe();

}  // namespace platform
