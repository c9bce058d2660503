/*
 * Opens the folder a second time through its own handle, so the read position starts at the
 * beginning and is not shared with the caller, then collects entries until max is reached or
 * readdir ends. Once fdopendir succeeds, closedir also releases the descriptor.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dir_scan.h"

namespace platform {

base::Result<std::vector<DirEntry>> readDirEntries(const Fd& dir, size_t max) {
  // fdopendir takes the descriptor it is given, so give it its own.
  int dupped = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dupped < 0) return base::sysError("open", ".", errno);
  DIR* d = ::fdopendir(dupped);
  if (d == nullptr) {
    int e = errno;
    ::close(dupped);
    return base::sysError("fdopendir", ".", e);
  }
  std::vector<DirEntry> out;
  while (out.size() < max) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return base::sysError("readdir", ".", err);
      return out;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder =
          ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), folder});
  }
  ::closedir(d);
  return out;
}

}  // namespace platform
