/*
 * Reads up to limit bytes of a regular file, opening it first and then checking the descriptor, so
 * the file tested is the one read.
 */
#include <fcntl.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/path.h"
#include "platform/read_file.h"

namespace platform {

base::Result<std::string> readFileFollowingLinks(std::string_view absPath, size_t limit) {
  std::string path(absPath);
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (hasNul(path)) return base::sysError("open", path, EINVAL);
  // O_NONBLOCK: a FIFO under that name must not hang the reader.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return base::sysError("open", path, errno);
  auto st = statFd(fd);
  if (!st) return withPath(st.error(), path);
  if (!st->isRegular()) return base::sysError("read", path, EINVAL);
  auto data = readUpTo(fd, limit);
  if (!data) return withPath(data.error(), path);
  return data;
}

}  // namespace platform
