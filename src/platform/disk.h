// Free space and allocation on the volume holding an install, and how much
// of it one file already takes. Failures are base::sysError(op, "", errno).
// Nothing here waits on another process; each call may block on the file
// system.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "platform/files.h"

namespace platform {

struct VolumeSpace {
  // Bytes an unprivileged writer may still use (blocks reserved for root
  // excluded); saturates at UINT64_MAX rather than wrapping.
  uint64_t availableBytes = 0;
  // The fragment size: the unit the volume counts and hands out space in.
  uint64_t allocationUnit = 0;
};

// The space of the volume holding fd (any handle kind, kPathOnly included).
// Fails with sysError("fstatvfs", "", errno), so its text reads
// "fstatvfs: <reason>".
base::Result<VolumeSpace> volumeSpace(const Fd& fd);

// Bytes the file system has allocated to open file fd (st_blocks * 512).
// Fails with fstat's error, or EOVERFLOW when the product exceeds int64.
base::Result<int64_t> allocatedBytes(const Fd& fd);

}  // namespace platform
