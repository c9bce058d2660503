/*
 * Checks the path, calls stat and copies the result into a FileStatus, with times as nanoseconds
 * since the epoch.
 */
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "platform/path.h"
#include "platform/stat_following.h"

namespace platform {

base::Result<FileStatus> statFollowing(std::string_view absPath) {
  // stat would stop at an embedded NUL and report on the shorter path before it.
  if (!isAbsolutePath(absPath) || hasNul(absPath))
    return base::sysError("stat", std::string(absPath), EINVAL);
  const std::string path(absPath);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::sysError("stat", path, errno);
  FileStatus out;
  out.type = fileTypeOfMode(st.st_mode);
  out.size = st.st_size;
  // Widened before multiplying: 2 s and 5 ns give 2000000005.
  out.mtimeNS = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctimeNS = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  out.mode = st.st_mode;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.nlink = st.st_nlink;
  return out;
}

}  // namespace platform
