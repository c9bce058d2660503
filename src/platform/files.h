// Files and folders. Every file-system call of the engine goes through here.
//
// The *At functions work on a path relative to an open folder handle and are
// confined to it: the path may not be absolute, may not climb out with "..",
// and no component (the last one included) may be a symbolic link or a magic
// link; such paths fail with EXDEV (outside) or ELOOP (a link). Nothing is
// ever followed, so a handle opened on a root keeps every call inside it even
// while other processes rename things around.
//
// Failures are base::sysError(op, path, errno); tell them apart with the
// classes of platform/errors.h. Nothing throws. Every call may block on the
// file system, none waits on another process (the lock is non-blocking).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/errors.h"

namespace platform {

// An owned file descriptor, closed on destruction. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (its close error is of no use to anyone) and
  // takes fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class FileType { regular, directory, symlink, fifo, socket, charDevice, blockDevice, unknown };
// The type a POSIX st_mode / stx_mode encodes.
FileType fileTypeOfMode(uint32_t mode);

struct FileStatus {
  FileType type = FileType::unknown;
  int64_t size = 0;
  int64_t mtimeNS = 0;  // last write, nanoseconds since the Unix epoch
  int64_t ctimeNS = 0;  // last status change (any write or metadata change), same unit
  uint32_t mode = 0;    // the whole mode word, type bits included
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;
  bool mountRoot = false;  // the root of a mount (bind mounts of files included)

  bool isDir() const { return type == FileType::directory; }
  bool isRegular() const { return type == FileType::regular; }
  // Same file: same device and inode.
  bool sameFile(const FileStatus& o) const { return dev == o.dev && ino == o.ino; }
};

// Open flags. Every open is close-on-exec, never follows a link in its last
// component and never acquires a controlling terminal.
enum OpenFlags : unsigned {
  kReadOnly = 0,
  kWriteOnly = 1u << 0,
  kReadWrite = 1u << 1,
  kCreate = 1u << 2,
  kExclusive = 1u << 3,  // with kCreate: fail with EEXIST when it exists
  kTruncate = 1u << 4,
  kAppend = 1u << 5,
  kDirectory = 1u << 6,  // fail with ENOTDIR unless it is a folder
  kPathOnly = 1u << 7,   // a handle for status and *At calls only
  kNonBlock = 1u << 8,   // opening a FIFO or device returns at once
};

// ---- outside any root ------------------------------------------------------

// Opens an absolute path. Only the last component is protected from links;
// callers that need more walk with openBeneath from openPath("/").
base::Result<Fd> openPath(std::string_view absPath, unsigned flags, uint32_t mode = 0);

// ---- confined to a folder handle -----------------------------------------

// Opens path beneath dir (see the top of this file). mode applies with
// kCreate. Uses openat2; where the kernel refuses it (ENOSYS, EPERM) the
// per-component walk below gives the same result.
base::Result<Fd> openBeneath(const Fd& dir, std::string_view path, unsigned flags,
                             uint32_t mode = 0);
// Creates path beneath dir exclusively with mode 0600 (or the given one) and
// opens it read-write; EEXIST when anything, a link included, is there.
base::Result<Fd> createExclusive(const Fd& dir, std::string_view path, uint32_t mode = 0600);

// Status of path beneath dir without following it; "." is dir itself.
base::Result<FileStatus> statAt(const Fd& dir, std::string_view path);
base::Result<FileStatus> statFd(const Fd& fd);

// Creates one folder (its parent must exist); EEXIST when the name is taken.
base::Error mkdirAt(const Fd& dir, std::string_view path, uint32_t mode = 0700);

// Moves from to to, replacing a file at to, then syncs `moved` (an open file,
// not a kPathOnly handle; may be null) and the folder(s) involved, so the
// move survives a crash once this returns.
base::Error renameAt(const Fd& fromDir, std::string_view from, const Fd& toDir, std::string_view to,
                     const Fd* moved = nullptr);
// As renameAt, but fails with EEXIST when to exists.
base::Error renameNoReplaceAt(const Fd& fromDir, std::string_view from, const Fd& toDir,
                              std::string_view to, const Fd* moved = nullptr);

// As renameNoReplaceAt but syncs nothing: for moves whose loss in a crash
// only costs redoing work (filling a cache), never a record.
base::Error renameNoReplaceUnsyncedAt(const Fd& fromDir, std::string_view from, const Fd& toDir,
                                      std::string_view to);

// Non-replacing moves whose folders are synced once, by flush(), instead of
// after every move: for a run of moves that only matter together. Nothing
// may rely on any of them having survived a crash before flush() succeeds.
class RenameBatch {
 public:
  base::Error renameNoReplace(const Fd& fromDir, std::string_view from, const Fd& toDir,
                              std::string_view to);
  // Syncs every folder a move touched, each once.
  base::Error flush();

 private:
  base::Error keep(int dirfd);
  std::vector<Fd> dirs_;
  std::vector<std::pair<uint64_t, uint64_t>> ids_;  // (st_dev, st_ino) of dirs_
};

// Removes a file (or link) / an empty folder.
base::Error unlinkAt(const Fd& dir, std::string_view path);
base::Error removeDirAt(const Fd& dir, std::string_view path);

// The names in an open folder (any handle kind), sorted, without . and ..
base::Result<std::vector<std::string>> listDir(const Fd& dir);

// ---- open files ------------------------------------------------------------

base::Error syncFile(const Fd& fd);
// Starts writing the dirty pages of [offset, offset + length) to disk and
// returns without waiting for them (sync_file_range, write only), so that a
// later syncFile has less left to do. A hint that makes nothing durable: a
// file system that cannot do it fails with EINVAL or ENOSYS, and syncFile
// still reports every write error.
base::Error startWriteBack(const Fd& fd, int64_t offset, int64_t length);
// Tells the kernel that the file's cached pages will not be read again, so
// the clean ones are dropped now rather than when memory runs short or the
// file is deleted (posix_fadvise DONTNEED). Advice only: nothing to report.
void dropCachedPages(const Fd& fd);
// Works on kPathOnly handles too.
base::Error syncDir(const Fd& dir);

base::Error setNonBlocking(const Fd& fd, bool on);
// Sets the permission bits of the open file or folder (fchmod).
base::Error setMode(const Fd& fd, uint32_t mode);

// Reads up to buf.size() bytes (0 at the end), at the file position or at
// offset.
base::Result<size_t> readSome(const Fd& fd, std::span<char> buf);
base::Result<size_t> readAt(const Fd& fd, std::span<char> buf, int64_t offset);
base::Error writeAll(const Fd& fd, std::string_view bytes);
// Reads from fd's offset until the end or until limit bytes are in; a caller
// passing cap + 1 tells a file of exactly cap bytes from a longer one.
base::Result<std::string> readUpTo(const Fd& fd, size_t limit);
base::Error truncateFile(const Fd& fd, int64_t size);

// Exclusive lock of byte 0, held by this open file description (not by the
// process: a second open of the same file in this process is refused too).
// Never waits: a lock held elsewhere fails with isWouldBlock. fd must be
// writable.
base::Error lockFile(const Fd& fd);
base::Error unlockFile(const Fd& fd);

// The file's identity: a 32-bit volume number and the file's index on it.
struct FileIdentity {
  uint32_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};
base::Result<FileIdentity> fileIdentity(const Fd& fd);

// Closes fd and reports the close's own failure, which Fd's destructor
// drops. fd is empty afterwards either way; closing an empty Fd does nothing.
base::Error closeFile(Fd& fd);

// The same system error with another path (e.g. the absolute one); other
// errors come back unchanged.
base::Error withPath(const base::Error& err, std::string path);

namespace detail {
// The per-component fallback of openBeneath, callable directly so tests can
// hold it to the same rules as the openat2 path.
base::Result<Fd> openBeneathByWalk(const Fd& dir, std::string_view path, unsigned flags,
                                   uint32_t mode);
}  // namespace detail

}  // namespace platform
