// The disk-space plan: before any chunk is downloaded, checks that the
// install root's volume can hold the chunks still to fetch and the assembled
// files, rounded up to the volume's allocation unit, plus a reserve for
// file-system overhead. On the way it verifies the chunk cache, so that the
// download can trust a cached chunk whose stamp has not changed since.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"
#include "clientdist/progress.h"
#include "platform/files.h"

namespace clientdist {

// Byte counts of one install's needs and of the space at hand.
struct SpacePlan {
  int64_t ReusableChunkBytes = 0;  // unique chunks present (valid in the cache or local reuse)
  int64_t ResumeChunkBytes = 0;    // held by partial resumable downloads of missing chunks
  int64_t NewChunkBytes = 0;       // missing chunks still to transfer, partials deducted
  int64_t AssemblyBytes = 0;       // sum of the manifest's file sizes
  int64_t AllocationUnit = 0;      // of the volume
  int64_t ReserveBytes = 0;        // file-system overhead
  int64_t RequiredFreeBytes = 0;   // free space the install needs
  int64_t AvailableBytes = 0;      // free space the user may use; -1 from the estimate alone

  bool operator==(const SpacePlan&) const = default;
};

// The volume cannot hold the install: Plan.AvailableBytes is below
// Plan.RequiredFreeBytes. Found by type (base::as) in a failed install's
// error.
class InsufficientSpaceError : public base::ErrorImpl {
 public:
  explicit InsufficientSpaceError(const SpacePlan& plan) : Plan(plan) {}
  // "insufficient install disk space: need <required> free bytes, have
  // <available> (new blocks <new>, assembled files <assembly>, reserve
  // <reserve>)".
  std::string message() const override;

  SpacePlan Plan;
};

// The estimate's refusals, found by identity.
inline const base::Error ErrUnsupportedAllocationUnit =
    base::newError("unsupported disk allocation unit");
inline const base::Error ErrDiskEstimateOverflow = base::newError("disk estimate overflow");
inline const base::Error ErrAllocationEstimateOverflow =
    base::newError("disk allocation estimate overflow");

// A partial resumable download of a missing chunk: its size and the bytes
// the volume has already allocated to it.
struct partialSpace {
  int64_t Size = 0;
  int64_t Allocated = 0;
};

// What a disk-space probe reports about the volume of an install root.
struct InstallDiskSpace {
  int64_t Available = 0;       // bytes the user may still write
  int64_t AllocationUnit = 0;  // a file's space is a multiple of it
};

// Asked with the root's absolute path. Tests inject their own.
using DiskSpaceProbe = std::function<base::Result<InstallDiskSpace>(const std::string& absRoot)>;

// The plan, and for each chunk found valid in .chunks the stamp it had when
// hashed (digest -> stamp); the download compares that instead of hashing
// again.
struct SpacePlanResult {
  SpacePlan Plan;
  std::map<std::string, fileStamp> VerifiedCache;
};

// The pass over the manifest's unique chunks (first appearance order),
// changing nothing on disk. A chunk in store.local214 is reusable unread;
// any other is hashed from .chunks/<digest> under the "cache-verify" phase
// (Total all unique bytes, ProcessTotal those not served locally). An
// invalid or missing one counts as new, less the bytes of its partial
// .chunks/.resume-<digest> when store.download.Resume is set (a partial
// above the chunk's size is ignored). Then asks probe (the platform one when
// empty) and estimates. Errors: a safety refusal (ErrUnsafeClientInstallPath)
// of a cached chunk; ctx.err() once ctx ended; a partial's open error other
// than absence, or its close error; "query install volume space: <probe
// error>"; "invalid available disk space" (negative); the estimate's errors;
// an InsufficientSpaceError holding the plan. Blocks while it reads.
base::Result<SpacePlanResult> spacePlan(const installStore& store, const base::Context& ctx,
                                        const Manifest& m, const DiskSpaceProbe& probe,
                                        const ProgressFunc& progress);

// The plan for m with allocation unit u (AvailableBytes -1). Per unique
// chunk: reusable ones add their size to ReusableChunkBytes and nothing to
// the requirement; others their rounded size, less what their partial
// (taken when its size is 1 to the chunk's size) already has allocated.
// Every file adds its rounded size; the reserve is 64 MiB + 4096 x (unique
// chunks + files + distinct folders above the files + 8). Errors:
// ErrUnsupportedAllocationUnit (u not a power of two from 1 to 1 MiB),
// ErrDiskEstimateOverflow (a negative size or a sum beyond int64),
// ErrAllocationEstimateOverflow (a rounding beyond int64). Pure.
base::Result<SpacePlan> estimateFileSpaceWithPartials(
    const Manifest& m, const std::set<std::string>& reusable,
    const std::map<std::string, partialSpace>& partials, int64_t allocationUnit);

// The platform probe: root made absolute (that error as it is), opened as a
// folder and asked with fstatvfs. Errors: "fstatvfs: <open error>",
// "fstatvfs: <reason>", "available space exceeds int64". Per-user quotas are
// not seen; blocks reserved for root are left out. Blocks.
base::Result<InstallDiskSpace> platformInstallDiskSpace(std::string_view root);

// Bytes the volume has allocated to open file f; 0 when unknown.
int64_t platformPartialAllocation(const platform::Fd& f);

}  // namespace clientdist
