// What a content seal needs from the file system: the type of the volume a
// file lives on, and a change stamp of an open file that only the kernel can
// set (birth time, status change time), with the identity and state it was
// read with. There is no change journal here, so the sequence number is
// always 0.
//
// Seals are trusted only on allow-listed local file systems: ones the kernel
// itself maintains, where every change to a file's bytes or metadata moves
// its change time and no other machine or user-space daemon can change the
// bytes behind our back. That admits ext4, XFS, Btrfs and tmpfs; network
// volumes (NFS, SMB), FUSE, overlays, and the NTFS and FAT-family drivers
// (whose change times are emulated) stay out: their files are simply hashed
// every time.
//
// Failures are base::sysError(op, path, errno). Each call may block on the
// file system; none waits on another process.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

namespace platform {

// statfs f_type values of the default allow-list (ext4 also reports ext2/3,
// which have no birth time and so never yield a change stamp).
inline constexpr uint64_t kExt4FileSystem = 0xEF53;
inline constexpr uint64_t kXfsFileSystem = 0x58465342;
inline constexpr uint64_t kBtrfsFileSystem = 0x9123683E;
inline constexpr uint64_t kTmpfsFileSystem = 0x01021994;

// The file-system type (statfs f_type) of the volume holding fd (any handle
// kind) or absPath (followed). Fails with "fstatfs: ..." / "statfs <path>: ...".
base::Result<uint64_t> fileSystemType(const Fd& fd);
base::Result<uint64_t> fileSystemTypeAt(std::string_view absPath);

// Whether seals may be trusted on a file system of this type: the test
// hook's list when set, else the default allow-list above.
bool sealFileSystem(uint64_t type);

struct ChangeStamp {
  int64_t bornNS = 0;     // birth time, ns since the Unix epoch
  int64_t changedNS = 0;  // status change time, same unit
  uint64_t sequence = 0;  // change journal sequence number: always 0 here
  // The state the times were read with, so callers can tie them to a stamp
  // of their own.
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNS = 0;
};

// The change stamp of open file fd (any handle kind).
// Errors: fileSystemType's; "change stamp: untrusted file system" when the
// volume is not allow-listed; statx's; "change stamp: no birth time" when the
// file system does not report one (or reports times at or before the epoch).
base::Result<ChangeStamp> changeStamp(const Fd& fd);

namespace detail {
// Test hook, null in production: the allow-list to use instead of the
// default one.
inline const std::vector<uint64_t>* sealFileSystemsTestHook = nullptr;
}  // namespace detail

}  // namespace platform
