/*
 * Opens what a path names, made absolute first, and passes system errors back to the caller.
 */
#include "devserver/local_files.h"

#include "platform/path.h"

namespace devserver {

base::Result<std::string> readLocalFile(std::string_view path, size_t cap) {
  base::Result<std::string> abs = platform::absolutePath(path);
  if (!abs) return abs.error();
  // Non-blocking, so a FIFO put in a file's place cannot hang start-up.
  base::Result<platform::Fd> fd =
      platform::openPath(*abs, platform::kReadOnly | platform::kNonBlock);
  if (!fd) return fd.error();
  // Asked of the open handle, so the file tested is the file read.
  base::Result<platform::FileStatus> st = platform::statFd(*fd);
  if (!st) return st.error();
  if (!st->isRegular()) return base::errorf("{} is not a regular file", path);
  // One byte past the cap exposes an oversized file: with cap 10, ten bytes pass and an eleventh
  // is refused.
  base::Result<std::string> bytes = platform::readUpTo(*fd, cap + 1);
  if (!bytes) return platform::withPath(bytes.error(), *abs);
  if (bytes->size() > cap) return base::errorf("{} is larger than {} bytes", path, cap);
  return bytes;
}

base::Result<platform::Fd> openFolder(std::string_view path) {
  base::Result<std::string> abs = platform::absolutePath(path);
  if (!abs) return abs.error();
  return platform::openPath(*abs, platform::kDirectory | platform::kReadOnly);
}

}  // namespace devserver
