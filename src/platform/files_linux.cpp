/*
 * Opens, inspects, renames, removes, reads, writes and syncs files on Linux, mostly by handle
 * instead of by absolute path. For the calls that take a folder and a path, resolve splits the
 * path into an open parent folder and a leaf name, and one system call then acts on that pair.
 * Opening beneath a folder tries openat2 first and falls back to a walk by component; noOpenat2 is
 * process-wide state that spares later calls the failed attempt. Renames sync the folders they
 * touched at once, leave that to the caller, or collect the folders in a RenameBatch until flush.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/path.h"

namespace platform {

// Closes the descriptor held so far before taking over fd; a negative value means nothing is held,
// so there is nothing to close.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Rebuilds a system error with the same operation and errno but another path. This happens when
// the SystemError found is the error's own implementation; anything else comes back unchanged, so
// a wrapping error does not lose its outer layer.
base::Error withPath(const base::Error& err, std::string path) {
  const auto* s = base::as<base::SystemError>(err);
  if (s == nullptr || s != err.impl()) return err;
  return base::sysError(s->op(), std::move(path), s->errnum());
}

namespace {

// The internals return an errno (0 for success); the public functions turn it
// into an error naming their own operation and the caller's path.

int nativeFlags(unsigned f) {
  // These two are set for every open: no descriptor leaks into an exec'd program, and a link as
  // the last component is not followed.
  int n = O_CLOEXEC | O_NOFOLLOW;
  if (f & kDirectory) n |= O_DIRECTORY;
  // openat2 refuses O_PATH with anything but the flags above.
  if (f & kPathOnly) return n | O_PATH;
  n |= O_NOCTTY;
  // Read-write wins when both bits are given. With neither, the access mode stays O_RDONLY, which
  // is 0 and so needs no branch.
  if (f & kReadWrite)
    n |= O_RDWR;
  else if (f & kWriteOnly)
    n |= O_WRONLY;
  if (f & kCreate) n |= O_CREAT;
  if (f & kExclusive) n |= O_EXCL;
  if (f & kTruncate) n |= O_TRUNC;
  if (f & kAppend) n |= O_APPEND;
  if (f & kNonBlock) n |= O_NONBLOCK;
  return n;
}

// statx without following; mountKnown is false where the kernel (or glibc's
// fstatat emulation) cannot tell mount roots.
int statxRaw(int dir, const char* path, int flags, FileStatus& out, bool& mountKnown) {
  struct statx sx {};
  if (::statx(dir, path, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx))
    return errno;
  out.type = fileTypeOfMode(sx.stx_mode);
  out.size = int64_t(sx.stx_size);
  // Seconds and nanoseconds are folded into one count: 2 s and 5 ns give 2000000005. The cast to
  // 64 bits comes before the multiplication, so the product is computed in 64 bits.
  out.mtimeNS = int64_t(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
  out.ctimeNS = int64_t(sx.stx_ctime.tv_sec) * 1000000000 + sx.stx_ctime.tv_nsec;
  out.mode = sx.stx_mode;
  out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.ino = sx.stx_ino;
  out.nlink = sx.stx_nlink;
  // The mask says which attributes the kernel can report here. Without that check, a clear
  // mount-root bit could mean either "not a mount root" or "not known".
  mountKnown = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  out.mountRoot = mountKnown && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return 0;
}

// Status of name in dir ("" with AT_EMPTY_PATH: dir itself). Without the
// mount-root attribute a folder is a mount root when its parent lies on
// another device (or is itself, for "/").
int statusOf(int dir, const char* name, FileStatus& out) {
  bool mountKnown = false;
  const bool self = name[0] == '\0';
  if (int e = statxRaw(dir, name, self ? AT_EMPTY_PATH : 0, out, mountKnown)) return e;
  if (mountKnown || !out.isDir()) return 0;
  FileStatus parent;
  bool ignored = false;
  // For the folder itself the parent is "..", while for a named child it is dir. At "/" the parent
  // ".." is "/" again, which is the case sameFile catches.
  int e = self ? statxRaw(dir, "..", 0, parent, ignored)
               : statxRaw(dir, "", AT_EMPTY_PATH, parent, ignored);
  // If the parent cannot be read, mountRoot stays false and the call still succeeds, since the
  // rest of the status is valid.
  if (e == 0) out.mountRoot = parent.dev != out.dev || parent.sameFile(out);
  return 0;
}

// Opens one folder on the way without following it. O_PATH with O_NOFOLLOW yields a handle on a
// link instead of an error, so fstat can tell a link (ELOOP) from some other non-folder (ENOTDIR).
// out is changed only on success.
int openDirComponent(int dir, const std::string& name, Fd& out) {
  Fd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st)) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  out = std::move(fd);
  return 0;
}

// A path-only open hands back the link itself; refuse it like any link.
int refuseLinkHandle(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st)) return errno;
  return S_ISLNK(st.st_mode) ? ELOOP : 0;
}

// Opens path beneath dir with plain openat calls, one component at a time. Folders on the way are
// held open in a stack, and the last element is opened with the caller's flags. EXDEV for an
// absolute path or one that climbs out matches what openat2 reports under RESOLVE_BENEATH.
int walkRaw(int dir, std::string_view path, unsigned flags, uint32_t mode, Fd& out) {
  if (path.empty()) return ENOENT;
  if (path.front() == '/') return EXDEV;
  std::vector<std::string> elems;
  // Splits at slashes and drops empty and "." elements, so "a//b/./c" gives a, b, c. After the
  // last element pos is size + 1, which ends the loop; pos equal to size is still a valid start
  // for substr and gives an empty element.
  for (size_t pos = 0; pos <= path.size();) {
    size_t slash = std::min(path.find('/', pos), path.size());
    std::string_view e = path.substr(pos, slash - pos);
    if (!e.empty() && e != ".") elems.emplace_back(e);
    pos = slash + 1;
  }
  // ".." pops a folder this walk opened itself, so it can never leave dir.
  std::vector<Fd> opened;
  auto cur = [&] { return opened.empty() ? dir : opened.back().get(); };
  std::string last = ".";
  for (size_t i = 0; i < elems.size(); i++) {
    if (elems[i] == "..") {
      // With "a/../../b", a is opened, the first ".." pops it, and the second finds the stack
      // empty and is refused.
      if (opened.empty()) return EXDEV;
      opened.pop_back();
      continue;
    }
    // The last element is left to the final openat, which applies the caller's flags. If the path
    // ends in "..", last stays "." and reopens the folder on top of the stack: "a/b/.." ends as
    // "." in a.
    if (i + 1 == elems.size()) {
      last = elems[i];
      break;
    }
    Fd next;
    if (int e = openDirComponent(cur(), elems[i], next)) return e;
    opened.push_back(std::move(next));
  }
  int fd;
  do {
    // Retried on EINTR because an open can be interrupted by a signal while it blocks, for example
    // on a FIFO.
    fd = ::openat(cur(), last.c_str(), nativeFlags(flags), mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  out.reset(fd);
  return 0;
}

// Set once the kernel has said it has no openat2.
std::atomic<bool> noOpenat2{false};

// Lets the kernel do the whole lookup in one call under the resolve rules. The path is copied
// because a string_view need not end in NUL.
int openat2Raw(int dir, std::string_view path, unsigned flags, uint32_t mode, Fd& out) {
  std::string p(path);
  open_how how{};
  how.flags = uint64_t(nativeFlags(flags));
  // openat2 fails with EINVAL when mode is non-zero without a creating flag, whereas openat
  // ignores it.
  how.mode = (flags & kCreate) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, p.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  out.reset(int(fd));
  return 0;
}

int openat2OrWalk(int dir, std::string_view path, unsigned flags, uint32_t mode, Fd& out) {
  // Starting from ENOSYS sends the call straight to the walk when the flag is already set. Relaxed
  // order is enough: the flag guards no other data, and a thread that reads it late merely makes
  // one more failing call. EPERM and EAGAIN do not set it, so the next open tries openat2 again.
  int e = ENOSYS;
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    e = openat2Raw(dir, path, flags, mode, out);
    if (e == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
  }
  // EPERM: a sandbox that filters openat2; EAGAIN: the kernel saw a rename
  // race it could not rule out. The walk is safe in both cases.
  if (e == ENOSYS || e == EPERM || e == EAGAIN) e = walkRaw(dir, path, flags, mode, out);
  return e;
}

using RawOpen = int (*)(int, std::string_view, unsigned, uint32_t, Fd&);

// Two link cases slip past O_NOFOLLOW in the last component: a path-only open
// hands back the link itself, and a link opened as a folder says ENOTDIR.
// Both are reported as links (ELOOP), like links anywhere else.
int openNoLinks(RawOpen raw, int dir, std::string_view path, unsigned flags, uint32_t mode,
                Fd& out) {
  int e = raw(dir, path, flags, mode, out);
  // With kDirectory this check is not needed, because O_DIRECTORY already turns a link away with
  // ENOTDIR.
  if (e == 0 && (flags & kPathOnly) && !(flags & kDirectory)) e = refuseLinkHandle(out);
  if (e == ENOTDIR && (flags & kDirectory)) {
    Fd probe;
    // The second open asks for the bare path alone, to see what stands there. ENOTDIR changes to
    // ELOOP only if that is a link; if the probe fails, the first error stands.
    if (raw(dir, path, kPathOnly, 0, probe) == 0 && refuseLinkHandle(probe) == ELOOP) e = ELOOP;
  }
  // A link handle refused above is already in out, so it is closed here and a failed call leaves
  // no handle behind.
  if (e) out.reset();
  return e;
}

int beneathRaw(int dir, std::string_view path, unsigned flags, uint32_t mode, Fd& out) {
  return openNoLinks(openat2OrWalk, dir, path, flags, mode, out);
}

// The folder an *At call works in and the name it works on. leaf is empty when
// the path names a folder through "." or ".." (then `owned` is that folder).
struct Target {
  Fd owned;
  int dirfd = -1;
  std::string leaf;
};

// Parents are opened path-only where a handle for *at calls will do, and
// readable (so they can be synced) otherwise.
int resolve(const Fd& dir, std::string_view path, unsigned parentFlags, Target& t) {
  if (path.empty()) return ENOENT;
  if (path.front() == '/') return EXDEV;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string parent(slash == std::string_view::npos ? "." : path.substr(0, slash));
  t.leaf = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (t.leaf == "." || t.leaf == "..") {
    t.leaf.clear();
    parent = std::string(path);
  }
  // For a single name with a path-only parent, dir's own descriptor is borrowed and nothing is
  // opened. The Target must then not be used after dir is closed. In the other cases dirfd belongs
  // to owned and lives as long as the Target.
  if (t.leaf.empty() || parent != "." || !(parentFlags & kPathOnly)) {
    if (int e = beneathRaw(dir.get(), parent, parentFlags | kDirectory, 0, t.owned)) return e;
    t.dirfd = t.owned.get();
  } else {
    t.dirfd = dir.get();
  }
  return 0;
}

int syncRaw(int fd) {
  if (::fsync(fd) == 0) return 0;
  return errno;
}

// Resolves both sides and renames, leaving the open parents in tf and tt so that the caller can
// sync them. They are opened readable because fsync refuses a path-only descriptor with EBADF. A
// path that names a folder through "." or ".." has no leaf to rename and gives EINVAL.
int renameUnsynced(Target& tf, Target& tt, const Fd& fromDir, std::string_view from,
                   const Fd& toDir, std::string_view to, unsigned how) {
  if (int e = resolve(fromDir, from, kReadOnly, tf)) return e;
  if (int e = resolve(toDir, to, kReadOnly, tt)) return e;
  if (tf.leaf.empty() || tt.leaf.empty()) return EINVAL;
  // With how at 0, the plain renameat is used, which replaces an existing target.
  int r = how ? ::renameat2(tf.dirfd, tf.leaf.c_str(), tt.dirfd, tt.leaf.c_str(), how)
              : ::renameat(tf.dirfd, tf.leaf.c_str(), tt.dirfd, tt.leaf.c_str());
  return r ? errno : 0;
}

// Renames, then syncs the moved file if given, the target folder and the source folder, in that
// order, so the new name is made durable before the loss of the old one. An error from the syncs
// comes after the rename has happened.
int renameRaw(const Fd& fromDir, std::string_view from, const Fd& toDir, std::string_view to,
              const Fd* moved, unsigned how) {
  Target tf, tt;
  if (int e = renameUnsynced(tf, tt, fromDir, from, toDir, to, how)) return e;
  if (moved)
    if (int e = syncRaw(moved->get())) return e;
  if (int e = syncRaw(tt.dirfd)) return e;
  struct stat a {
  }, b{};
  if (::fstat(tf.dirfd, &a) || ::fstat(tt.dirfd, &b)) return errno;
  // Two handles can name one folder, so device and inode are compared, not descriptors; a rename
  // within one folder is synced once.
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return syncRaw(tf.dirfd);
  return 0;
}

// A path with a NUL inside would be cut short at c_str() and name another file, so callers refuse
// it with EINVAL before any system call.
base::Error nulError(std::string op, std::string_view path) {
  return base::sysError(std::move(op), std::string(path), EINVAL);
}

}  // namespace

// Only the type bits count; 0100644 and 0100600 are both regular.
FileType fileTypeOfMode(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileType::regular;
    case S_IFDIR:
      return FileType::directory;
    case S_IFLNK:
      return FileType::symlink;
    case S_IFIFO:
      return FileType::fifo;
    case S_IFSOCK:
      return FileType::socket;
    case S_IFCHR:
      return FileType::charDevice;
    case S_IFBLK:
      return FileType::blockDevice;
    default:
      return FileType::unknown;
  }
}

// Of the path's components, only the last is protected by O_NOFOLLOW; links before it are
// followed. openBeneath is the call that refuses links throughout.
base::Result<Fd> openPath(std::string_view absPath, unsigned flags, uint32_t mode) {
  std::string p(absPath);
  if (hasNul(p)) return nulError("open", p);
  if (!isAbsolutePath(p)) return base::sysError("open", p, EINVAL);
  int fd;
  do {
    fd = ::open(p.c_str(), nativeFlags(flags), mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::sysError("open", p, errno);
  return Fd(fd);
}

base::Result<Fd> openBeneath(const Fd& dir, std::string_view path, unsigned flags, uint32_t mode) {
  if (hasNul(path)) return nulError("open", path);
  Fd out;
  if (int e = beneathRaw(dir.get(), path, flags, mode, out))
    return base::sysError("open", std::string(path), e);
  return out;
}

// Fails with EEXIST if the name is taken, even by a dangling link, so a success means this call
// made the file.
base::Result<Fd> createExclusive(const Fd& dir, std::string_view path, uint32_t mode) {
  return openBeneath(dir, path, kReadWrite | kCreate | kExclusive, mode);
}

base::Result<FileStatus> statAt(const Fd& dir, std::string_view path) {
  if (hasNul(path)) return nulError("stat", path);
  Target t;
  FileStatus st;
  int e = resolve(dir, path, kPathOnly, t);
  // An empty leaf makes statusOf report on the folder handle itself, so "." and ".." need no
  // branch here.
  if (e == 0) e = statusOf(t.dirfd, t.leaf.c_str(), st);
  if (e) return base::sysError("stat", std::string(path), e);
  return st;
}

base::Result<FileStatus> statFd(const Fd& fd) {
  FileStatus st;
  if (int e = statusOf(fd.get(), "", st)) return base::sysError("stat", "", e);
  return st;
}

base::Error mkdirAt(const Fd& dir, std::string_view path, uint32_t mode) {
  if (hasNul(path)) return nulError("mkdir", path);
  Target t;
  int e = resolve(dir, path, kPathOnly, t);
  // An empty leaf means that resolve has already opened the folder, so it exists.
  if (e == 0 && t.leaf.empty()) e = EEXIST;
  if (e == 0 && ::mkdirat(t.dirfd, t.leaf.c_str(), mode)) e = errno;
  if (e) return base::sysError("mkdir", std::string(path), e);
  return {};
}

// Replaces an existing target. moved, when given, is synced after the rename and before the
// folders. Errors carry both paths, joined by a space.
base::Error renameAt(const Fd& fromDir, std::string_view from, const Fd& toDir, std::string_view to,
                     const Fd* moved) {
  std::string both = std::string(from) + " " + std::string(to);
  if (hasNul(from) || hasNul(to)) return nulError("rename", both);
  if (int e = renameRaw(fromDir, from, toDir, to, moved, 0))
    return base::sysError("rename", both, e);
  return {};
}

// Like renameAt, but a taken target name fails with EEXIST, checked by the kernel in the same step
// as the rename.
base::Error renameNoReplaceAt(const Fd& fromDir, std::string_view from, const Fd& toDir,
                              std::string_view to, const Fd* moved) {
  std::string both = std::string(from) + " " + std::string(to);
  if (hasNul(from) || hasNul(to)) return nulError("rename", both);
  if (int e = renameRaw(fromDir, from, toDir, to, moved, RENAME_NOREPLACE))
    return base::sysError("rename", both, e);
  return {};
}

// Returns without any sync, so the rename may not survive a crash until the caller has synced both
// folders.
base::Error renameNoReplaceUnsyncedAt(const Fd& fromDir, std::string_view from, const Fd& toDir,
                                      std::string_view to) {
  std::string both = std::string(from) + " " + std::string(to);
  if (hasNul(from) || hasNul(to)) return nulError("rename", both);
  Target tf, tt;
  if (int e = renameUnsynced(tf, tt, fromDir, from, toDir, to, RENAME_NOREPLACE))
    return base::sysError("rename", both, e);
  return {};
}

// Remembers a folder for flush, once per device and inode. The duplicate outlives the Target that
// opened the folder, and while it is open the inode number cannot be reused, so a match in ids_ is
// the same folder.
base::Error RenameBatch::keep(int dirfd) {
  struct stat st {};
  if (::fstat(dirfd, &st)) return base::sysError("stat", "", errno);
  std::pair<uint64_t, uint64_t> id{st.st_dev, st.st_ino};
  for (const auto& have : ids_)
    if (have == id) return {};
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::sysError("dup", "", errno);
  dirs_.emplace_back(copy);
  ids_.push_back(id);
  return {};
}

base::Error RenameBatch::renameNoReplace(const Fd& fromDir, std::string_view from, const Fd& toDir,
                                         std::string_view to) {
  std::string both = std::string(from) + " " + std::string(to);
  if (hasNul(from) || hasNul(to)) return nulError("rename", both);
  Target tf, tt;
  if (int e = renameUnsynced(tf, tt, fromDir, from, toDir, to, RENAME_NOREPLACE))
    return base::sysError("rename", both, e);
  // Both folders are recorded after the rename has succeeded, so a failed one adds nothing to the
  // batch. For a rename within one folder the second keep finds it already there.
  if (base::Error err = keep(tf.dirfd)) return err;
  return keep(tt.dirfd);
}

// Syncs the collected folders and then forgets them. On a failure it returns before clearing, so
// the batch still holds its folders.
base::Error RenameBatch::flush() {
  for (const Fd& d : dirs_)
    if (int e = syncRaw(d.get())) return base::sysError("fsync", "", e);
  dirs_.clear();
  ids_.clear();
  return {};
}

namespace {
// Shared by unlinkAt and removeDirAt, which differ in the unlinkat flag and the operation name. A
// path ending in "." or ".." gives EINVAL. The parent is opened path-only and not synced.
base::Error removeImpl(const Fd& dir, std::string_view path, int how, const char* op) {
  if (hasNul(path)) return nulError(op, path);
  Target t;
  int e = resolve(dir, path, kPathOnly, t);
  if (e == 0 && t.leaf.empty()) e = EINVAL;
  if (e == 0 && ::unlinkat(t.dirfd, t.leaf.c_str(), how)) e = errno;
  if (e) return base::sysError(op, std::string(path), e);
  return {};
}
}  // namespace

base::Error unlinkAt(const Fd& dir, std::string_view path) {
  return removeImpl(dir, path, 0, "unlink");
}

base::Error removeDirAt(const Fd& dir, std::string_view path) {
  return removeImpl(dir, path, AT_REMOVEDIR, "rmdir");
}

base::Result<std::vector<std::string>> listDir(const Fd& dir) {
  // A fresh description: the caller's handle may be path-only, and its
  // position is left alone.
  int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::sysError("readdir", "", errno);
  // On success the stream owns fd and closedir closes it; the explicit close is for the failure
  // branch alone, where errno is saved first.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return base::sysError("readdir", "", e);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call and saved before closedir can change it.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int e = errno;
  ::closedir(d);
  if (e) return base::sysError("readdir", "", e);
  std::sort(names.begin(), names.end());
  return names;
}

base::Error syncFile(const Fd& fd) {
  if (int e = syncRaw(fd.get())) return base::sysError("fsync", "", e);
  return {};
}

// Starts writing dirty pages of the range without waiting for them, so it gives no durability;
// syncFile does. A length of 0 reaches to the end of the file.
base::Error startWriteBack(const Fd& fd, int64_t offset, int64_t length) {
  if (::sync_file_range(fd.get(), offset, length, SYNC_FILE_RANGE_WRITE) == 0) return {};
  return base::sysError("sync_file_range", "", errno);
}

// Offset and length 0 cover the whole file. This is a hint, so its result is ignored, and pages
// not yet written back stay cached.
void dropCachedPages(const Fd& fd) { (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED); }

base::Error syncDir(const Fd& dir) {
  int e = syncRaw(dir.get());
  if (e == EBADF) {  // a path-only handle cannot be synced itself
    Fd readable(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    e = readable ? syncRaw(readable.get()) : errno;
  }
  if (e) return base::sysError("fsync", "", e);
  return {};
}

base::Error setNonBlocking(const Fd& fd, bool on) {
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0) return base::sysError("fcntl", "", errno);
  // The other status flags are read first and kept, since F_SETFL replaces the whole set. The flag
  // belongs to the open file description, so duplicated descriptors see the change too.
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (::fcntl(fd.get(), F_SETFL, fl) < 0) return base::sysError("fcntl", "", errno);
  return {};
}

base::Error setMode(const Fd& fd, uint32_t mode) {
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return base::sysError("chmod", "", errno);
  return {};
}

// May return fewer bytes than asked for; 0 for a non-empty buffer means end of file.
base::Result<size_t> readSome(const Fd& fd, std::span<char> buf) {
  ssize_t n;
  do {
    n = ::read(fd.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::sysError("read", "", errno);
  return size_t(n);
}

// Reads at offset without using or moving the descriptor's own position.
base::Result<size_t> readAt(const Fd& fd, std::span<char> buf, int64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd.get(), buf.data(), buf.size(), offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::sysError("read", "", errno);
  return size_t(n);
}

// Goes on after short writes: if 4 of 10 bytes are taken, the next call starts at the fifth. On an
// error, part of the data may already be written, and the count is not reported.
base::Error writeAll(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::sysError("write", "", errno);
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

base::Error truncateFile(const Fd& fd, int64_t size) {
  if (::ftruncate(fd.get(), size)) return base::sysError("truncate", "", errno);
  return {};
}

namespace {
// Sets a lock on byte 0 that belongs to the open file description, not the process, so two
// separate opens in one process also conflict. It does not wait: a conflicting lock gives an error
// at once. The zeroed struct matters, as l_pid must be 0 for these commands.
int ofdLock(const Fd& fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int r;
  do {
    r = ::fcntl(fd.get(), F_OFD_SETLK, &fl);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? errno : 0;
}
}  // namespace

base::Error lockFile(const Fd& fd) {
  if (int e = ofdLock(fd, F_WRLCK)) return base::sysError("lock", "", e);
  return {};
}

base::Error unlockFile(const Fd& fd) {
  if (int e = ofdLock(fd, F_UNLCK)) return base::sysError("unlock", "", e);
  return {};
}

base::Result<FileIdentity> fileIdentity(const Fd& fd) {
  struct statfs sfs {};
  if (::fstatfs(fd.get(), &sfs)) return base::sysError("statfs", "", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st)) return base::sysError("stat", "", errno);
  uint32_t v[2];
  static_assert(sizeof v == sizeof sfs.f_fsid);
  // The two 32-bit halves of the file system id are copied out and folded by XOR: 5 and 3 give 6.
  std::memcpy(v, &sfs.f_fsid, sizeof v);
  return FileIdentity{v[0] ^ v[1], uint64_t(st.st_ino)};
}

// Reads until end of file or limit. With a limit of 100000, the first request is for 65536 bytes
// and, if filled, the next for 34464. A result of exactly limit bytes does not tell whether more
// follows.
base::Result<std::string> readUpTo(const Fd& fd, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = readSome(fd, std::span<char>(buf, want));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Takes the descriptor out of fd before closing it and reports the error from close. An fd that
// holds nothing counts as success.
base::Error closeFile(Fd& fd) {
  int raw = fd.release();
  if (raw < 0) return {};
  // The descriptor is gone even when close fails, so it is never retried.
  if (::close(raw) != 0) return base::sysError("close", "", errno);
  return {};
}

namespace detail {
// The same open as openBeneath, but it uses the walk whatever the kernel supports.
base::Result<Fd> openBeneathByWalk(const Fd& dir, std::string_view path, unsigned flags,
                                   uint32_t mode) {
  if (hasNul(path)) return nulError("open", path);
  Fd out;
  if (int e = openNoLinks(walkRaw, dir.get(), path, flags, mode, out))
    return base::sysError("open", std::string(path), e);
  return out;
}
}  // namespace detail

}  // namespace platform
