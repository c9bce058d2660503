/*
 * Reads the status of an absolute path and makes chains of folders, either refusing links or
 * following them. makeFolderChain cleans the path and picks one of two strategies: a walk down
 * from "/", or a recursion up to the nearest folder that opens. Both make missing elements through
 * childFolder, one level at a time.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/folder_chain.h"
#include "platform/folder_open.h"
#include "platform/path.h"

namespace platform {
namespace {

// Opens (making when missing) one element beneath parent, never following
// a link in it.
base::Result<Fd> childFolder(const Fd& parent, const std::string& name, uint32_t mode) {
  auto fd = openBeneath(parent, name, kPathOnly | kDirectory);
  if (fd || !isNotFound(fd.error())) return fd;
  // Another process may make the folder between the open and this call, so an existing name is no
  // failure. The second open then decides: a link or file put there is still refused.
  base::Error err = mkdirAt(parent, name, mode);
  if (err && !isExists(err)) return err;
  return openBeneath(parent, name, kPathOnly | kDirectory);
}

base::Result<Fd> chainRefusingLinks(const std::string& clean, uint32_t mode) {
  auto cur = openPath("/", kPathOnly | kDirectory);
  if (!cur) return cur;
  std::string sofar;
  for (const std::string& e : pathElements(clean)) {
    // Grows with the walk so that an error names the prefix reached, such as "/a/b" for "/a/b/c",
    // not the bare element.
    sofar += "/" + e;
    auto next = childFolder(*cur, e, mode);
    if (!next) return withPath(next.error(), sofar);
    cur = std::move(next);
  }
  return cur;
}

base::Result<Fd> chainFollowingLinks(const std::string& clean, uint32_t mode) {
  auto fd = openFolderFollowing(clean);
  // Only a missing folder leads to the recursion, and "/" ends it, having no parent to make.
  if (fd || !isNotFound(fd.error()) || clean == "/") return fd;
  size_t slash = clean.rfind('/');
  // With only "/a" present, "/a/b/c" recurses to "/a", then makes b and c on the way back. A
  // dangling link also looks missing, but childFolder then refuses it with ELOOP instead of making
  // its target.
  auto parent = chainFollowingLinks(slash == 0 ? "/" : clean.substr(0, slash), mode);
  if (!parent) return parent;
  auto child = childFolder(*parent, clean.substr(slash + 1), mode);
  if (!child) return withPath(child.error(), clean);
  return child;
}

}  // namespace

base::Result<FileStatus> linkStatus(std::string_view absPath) {
  std::string p(absPath);
  if (hasNul(p) || !isAbsolutePath(p)) return base::sysError("lstat", p, EINVAL);
  struct stat st {};
  if (::lstat(p.c_str(), &st)) return base::sysError("lstat", p, errno);
  FileStatus out;
  out.type = fileTypeOfMode(st.st_mode);
  out.size = int64_t(st.st_size);
  out.mtimeNS = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctimeNS = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  out.mode = st.st_mode;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.nlink = st.st_nlink;
  return out;
}

base::Result<Fd> makeFolderChain(std::string_view absPath, uint32_t mode, ChainLinks links) {
  std::string p(absPath);
  if (hasNul(p) || !isAbsolutePath(p)) return base::sysError("mkdir", p, EINVAL);
  std::string clean = cleanPath(p);
  return links == ChainLinks::refuse ? chainRefusingLinks(clean, mode)
                                     : chainFollowingLinks(clean, mode);
}

}  // namespace platform
