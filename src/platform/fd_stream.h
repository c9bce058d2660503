// Byte streams over file descriptors, and pipes to make them from. The
// streams borrow their descriptor (standard input and output included) and
// never close it.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/io.h"
#include "base/result.h"
#include "platform/files.h"

namespace platform {

// Blocking reads; EINTR is retried, other failures are sysError("read").
class FdReader : public base::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> read(std::span<char> buf) override;
  int fd() const { return fd_; }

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

inline const base::Error ErrReadStopped = base::newError("read stopped");

// Reads that another thread can end, for input that may never end by itself
// (a parent that keeps its end of the pipe open). Each read waits in poll on
// the descriptor and on a wake pipe of its own; after stop() the waiting read
// and every later one return ErrReadStopped. Bytes not yet read stay in the
// descriptor. Failures are sysError("poll") or sysError("read").
class StoppableFdReader : public base::Reader {
 public:
  // Fails only when the wake pipe cannot be made.
  static base::Result<std::unique_ptr<StoppableFdReader>> make(int fd);
  base::Result<size_t> read(std::span<char> buf) override;
  // From any thread, any number of times; never blocks.
  void stop();

 private:
  StoppableFdReader(int fd, Pipe wake) : fd_(fd), wake_(std::move(wake)) {}
  int fd_;
  Pipe wake_;
  std::atomic<bool> stopped_{false};
};

}  // namespace platform
