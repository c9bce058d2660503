/*
 * Opens folders and files by absolute path, with links followed, and reads whole regular files.
 * The openers refuse bad paths before the system call and retry when a signal interrupts it.
 * readFileFollowingLinks builds on them and on the handle-based statFd and readUpTo.
 */
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "platform/folder_open.h"
#include "platform/path.h"

namespace platform {

base::Result<Fd> openFolderFollowing(std::string_view absPath) {
  std::string p(absPath);
  if (hasNul(p) || !isAbsolutePath(p)) return base::sysError("open", p, EINVAL);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::sysError("open", p, errno);
  return Fd(fd);
}

base::Result<Fd> openFileFollowing(std::string_view absPath) {
  std::string p(absPath);
  if (hasNul(p) || !isAbsolutePath(p)) return base::sysError("open", p, EINVAL);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::sysError("open", p, errno);
  return Fd(fd);
}

base::Result<std::string> readFileFollowingLinks(std::string_view absPath, size_t limit) {
  auto fd = openFileFollowing(absPath);
  if (!fd) return fd.error();
  std::string path(absPath);
  // The type is checked on the open handle, so it is that of the very file read below, even if the
  // path is replaced meanwhile. statFd and readUpTo report an empty path, hence withPath.
  auto st = statFd(*fd);
  if (!st) return withPath(st.error(), path);
  if (!st->isRegular()) return base::sysError("read", path, EINVAL);
  auto data = readUpTo(*fd, limit);
  if (!data) return withPath(data.error(), path);
  return data;
}

}  // namespace platform
