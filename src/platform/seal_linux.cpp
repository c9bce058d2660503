/*
 * Reads a file's birth, change and modification times, inode and size through an open descriptor,
 * but only on listed file systems. changeStamp gets the type from fileSystemType, has
 * sealFileSystem judge it, and calls statx only then; a failure at any step returns an error, so a
 * half-filled stamp is never handed out.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "platform/seal.h"

namespace platform {
namespace {

constexpr std::array<uint64_t, 4> kDefaultSealFileSystems = {kExt4FileSystem, kXfsFileSystem,
                                                             kBtrfsFileSystem, kTmpfsFileSystem};

// Nanoseconds since the epoch; false when the time is out of range.
bool toNS(const struct statx_timestamp& t, int64_t& out) {
  int64_t s = 0;
  // Both steps check for overflow: 1 s and 500 ns give 1000000500, while seconds too large for
  // int64 nanoseconds return false instead of wrapping.
  if (__builtin_mul_overflow(static_cast<int64_t>(t.tv_sec), int64_t{1000000000}, &s)) return false;
  return !__builtin_add_overflow(s, static_cast<int64_t>(t.tv_nsec), &out);
}

}  // namespace

base::Result<uint64_t> fileSystemType(const Fd& fd) {
  struct statfs sfs {};
  if (::fstatfs(fd.get(), &sfs) != 0) return base::sysError("fstatfs", "", errno);
  return static_cast<uint64_t>(sfs.f_type);
}

base::Result<uint64_t> fileSystemTypeAt(std::string_view absPath) {
  std::string p(absPath);
  struct statfs sfs {};
  if (::statfs(p.c_str(), &sfs) != 0) return base::sysError("statfs", p, errno);
  return static_cast<uint64_t>(sfs.f_type);
}

bool sealFileSystem(uint64_t type) {
  // A hook replaces the default list rather than adding to it, so an empty hook list refuses every
  // type.
  if (const std::vector<uint64_t>* hook = detail::sealFileSystemsTestHook)
    return std::find(hook->begin(), hook->end(), type) != hook->end();
  return std::find(kDefaultSealFileSystems.begin(), kDefaultSealFileSystems.end(), type) !=
         kDefaultSealFileSystems.end();
}

base::Result<ChangeStamp> changeStamp(const Fd& fd) {
  auto type = fileSystemType(fd);
  if (!type) return type.error();
  if (!sealFileSystem(*type)) return base::newError("change stamp: untrusted file system");

  constexpr unsigned kWant = STATX_BTIME | STATX_CTIME | STATX_MTIME | STATX_INO | STATX_SIZE;
  struct statx sx {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kWant, &sx) != 0)
    return base::sysError("statx", "", errno);
  ChangeStamp out;
  // The kernel reports in stx_mask which fields it filled; without this test a missing birth time
  // would be read as zero.
  if ((sx.stx_mask & kWant) != kWant || !toNS(sx.stx_btime, out.bornNS) ||
      !toNS(sx.stx_ctime, out.changedNS) || !toNS(sx.stx_mtime, out.modifiedNS) ||
      out.bornNS <= 0 || out.changedNS <= 0)
    return base::newError("change stamp: no birth time");
  out.inode = sx.stx_ino;
  out.size = static_cast<int64_t>(sx.stx_size);
  return out;
}

}  // namespace platform
