#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "platform/disk.h"

namespace platform {

base::Result<VolumeSpace> volumeSpace(const Fd& fd) {
  struct statvfs sv {};
  if (::fstatvfs(fd.get(), &sv) != 0) return base::sysError("fstatvfs", "", errno);
  // f_bavail is counted in f_frsize units; f_bsize is only an I/O size hint
  // (large and not always a power of two on network and FUSE volumes). The
  // kernel fills f_frsize from f_bsize where a file system leaves it unset,
  // so the fallback only guards odd C libraries.
  uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  uint64_t avail = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(sv.f_bavail), unit, &avail))
    avail = std::numeric_limits<uint64_t>::max();
  return VolumeSpace{avail, unit};
}

base::Result<int64_t> allocatedBytes(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::sysError("fstat", "", errno);
  // st_blocks counts 512-byte units whatever the file system's block size.
  int64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(st.st_blocks), int64_t{512}, &bytes))
    return base::sysError("fstat", "", EOVERFLOW);
  return bytes;
}

}  // namespace platform
