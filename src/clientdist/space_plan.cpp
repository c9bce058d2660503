/*
 * Estimates how much free disk space an install needs and refuses it when the volume has less.
 * spacePlan hashes the cached chunks to learn which can be reused, notes partial downloads when
 * resuming is on, asks the volume for its free space and allocation unit, and feeds all of it to
 * estimateFileSpaceWithPartials. That function touches no disk: it adds up missing chunks,
 * assembled files and a reserve, each chunk and file rounded up to whole allocation units.
 * Negative sizes and overflowing sums end in an error, so a bad manifest cannot produce a small
 * estimate.
 */
#include "clientdist/space_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "clientdist/file_hash.h"
#include "platform/disk.h"
#include "platform/path.h"

namespace clientdist {

// The need is not the sum of the three parts in brackets: it counts sizes rounded to allocation
// units and credits space that partials already occupy, while new blocks and assembled files are
// given in plain bytes.
std::string InsufficientSpaceError::message() const {
  return fmt::format(
      "insufficient install disk space: need {} free bytes, have {} (new blocks {}, assembled "
      "files {}, reserve {})",
      Plan.RequiredFreeBytes, Plan.AvailableBytes, Plan.NewChunkBytes, Plan.AssemblyBytes,
      Plan.ReserveBytes);
}

namespace {

// Largest unit accepted, 1 MiB.
constexpr int64_t kMaxAllocationUnit = 1 << 20;
// Fixed part of the reserve, 64 MiB, whatever the size of the install.
constexpr int64_t kBaseReserve = 64 << 20;
constexpr int64_t kReservePerEntry = 4096;
constexpr int64_t kReserveExtraEntries = 8;

// sum += v; a negative v is a corrupt input, not a credit.
base::Error addChecked(int64_t& sum, int64_t v) {
  // A negative v leaves sum untouched, but an overflow stores the wrapped value in it, so after an
  // error the plan must be thrown away, as the callers here do.
  if (v < 0 || __builtin_add_overflow(sum, v, &sum)) return ErrDiskEstimateOverflow;
  return {};
}

// x rounded up to a multiple of u, a power of two.
base::Result<int64_t> roundUp(int64_t x, int64_t u) {
  if (x < 0) return ErrDiskEstimateOverflow;
  // With x = 10000 and u = 4096 the mask gives rem = 1808, and adding 4096 - 1808 = 2288 makes
  // 12288. The mask equals a remainder only for powers of two, which supportedUnit ensures
  // beforehand.
  int64_t rem = x & (u - 1);
  if (rem == 0) return x;
  int64_t out = 0;
  if (__builtin_add_overflow(x, u - rem, &out)) return ErrAllocationEstimateOverflow;
  return out;
}

// A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143 is
// 4096 and is refused. The lower bound comes first because 0 would pass the bit test.
bool supportedUnit(int64_t u) { return u >= 1 && u <= kMaxAllocationUnit && (u & (u - 1)) == 0; }

// The manifest's chunks without repeats, in order of first appearance.
std::vector<const Chunk*> distinctChunks(const Manifest& m) {
  // A chunk used by several files is stored once, so counting it per use would inflate the need.
  // The pointers are used only while the manifest is alive.
  std::vector<const Chunk*> out;
  for (const UniqueChunk& u : uniqueChunks(m)) out.push_back(u.chunk);
  return out;
}

// A missing chunk needs its rounded size, less the space its partial already
// holds: never more than the partial's own rounded size or the chunk's.
base::Error addMissingChunk(SpacePlan& p, const Chunk& c, const partialSpace* partial) {
  // s is the number of bytes that need no new download, a the disk space they occupy. Both stay 0
  // without a usable partial, and the chunk is then charged in full.
  int64_t s = 0;
  int64_t a = 0;
  if (partial != nullptr) {
    if (partial->Size < 0 || partial->Allocated < 0) return ErrDiskEstimateOverflow;
    // A partial above its chunk's size is no prefix of it: start over.
    if (partial->Size <= c.Size) {
      s = partial->Size;
      a = partial->Allocated;
    }
  }
  auto full = roundUp(c.Size, p.AllocationUnit);
  if (!full) return full.error();
  int64_t need = *full;
  if (s > 0) {
    auto held = roundUp(s, p.AllocationUnit);
    if (!held) return held.error();
    // Example with unit 4096: a chunk of 10000 bytes rounds to 12288, its partial of 5000 to 8192.
    // With 8192 allocated the need is 4096; with only 4096 allocated it is 8192, since the rest of
    // the partial's range has no blocks yet. The minimum also keeps an oversized allocation from
    // pushing the need below zero.
    need -= std::min({a, *held, *full});
  }
  if (auto err = addChecked(p.ResumeChunkBytes, s)) return err;
  // Counts bytes still to fetch, unrounded, whereas the need added below is in whole units.
  if (auto err = addChecked(p.NewChunkBytes, c.Size - s)) return err;
  return addChecked(p.RequiredFreeBytes, need);
}

base::Error addChunks(SpacePlan& p, const std::vector<const Chunk*>& chunks,
                      const std::set<std::string>& reusable,
                      const std::map<std::string, partialSpace>& partials) {
  for (const Chunk* c : chunks) {
    if (c->Size < 0) return ErrDiskEstimateOverflow;
    // A reusable chunk already has its space on the volume, so it shows up in the plan but adds
    // nothing to the required free bytes.
    if (reusable.contains(c->SHA256.hex())) {
      if (auto err = addChecked(p.ReusableChunkBytes, c->Size)) return err;
      continue;
    }
    auto it = partials.find(c->SHA256.hex());
    if (auto err = addMissingChunk(p, *c, it == partials.end() ? nullptr : &it->second)) return err;
  }
  return {};
}

// Adds the files and returns the number of distinct folders above them
// inside the version folder.
base::Result<size_t> addFiles(SpacePlan& p, const Manifest& m) {
  // The views point into the manifest's path strings, which outlive this set.
  std::set<std::string_view> folders;
  for (const File& f : m.Files) {
    if (auto err = addChecked(p.AssemblyBytes, f.Size)) return err;
    auto rounded = roundUp(f.Size, p.AllocationUnit);
    if (!rounded) return rounded.error();
    // Files are charged in full even when all their chunks are cached, because assembly writes
    // them beside the chunks.
    if (auto err = addChecked(p.RequiredFreeBytes, *rounded)) return err;
    std::string_view path = f.Path;
    // "a/b/c.pak" adds "a" and "a/b"; another file in "a/b" adds nothing new.
    for (size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1))
      folders.insert(path.substr(0, i));
  }
  return folders.size();
}

base::Error addReserve(SpacePlan& p, size_t chunks, size_t files, size_t folders) {
  size_t entries = 0;
  int64_t perEntry = 0;
  // The steps are chained so that each works on a sum that did not overflow, and the range test
  // comes before the cast to int64_t.
  if (__builtin_add_overflow(chunks, files, &entries) ||
      __builtin_add_overflow(entries, folders, &entries) ||
      __builtin_add_overflow(entries, size_t{kReserveExtraEntries}, &entries) ||
      entries > size_t(std::numeric_limits<int64_t>::max()) ||
      __builtin_mul_overflow(int64_t(entries), kReservePerEntry, &perEntry))
    return ErrDiskEstimateOverflow;
  // For 10 chunks, 5 files and 3 folders there are 26 entries with the 8 extra ones: 26 * 4096 =
  // 106496 bytes on top of 67108864, together 67215360.
  p.ReserveBytes = kBaseReserve;
  if (auto err = addChecked(p.ReserveBytes, perEntry)) return err;
  return addChecked(p.RequiredFreeBytes, p.ReserveBytes);
}

// What the cache pass found.
struct CacheScan {
  std::set<std::string> reusable;
  std::map<std::string, partialSpace> partials;
  // Stamps of the chunks hashed in this pass, by digest. Chunks from local214 are reusable too but
  // have no entry here.
  std::map<std::string, fileStamp> verified;
};

// Records .chunks/.resume-<digest> as c's partial when it is one; its absence
// is no error.
base::Error readPartial(const installStore& store, const Chunk& c, CacheScan& scan) {
  std::string rel = fmt::format("{}/{}{}", kChunksDir, kResumePrefix, c.SHA256);
  auto f = store.openRegular(rel, platform::kReadOnly, 0);
  if (!f) return platform::isNotFound(f.error()) ? base::Error() : f.error();
  int64_t size = f->Stamp.Size;
  // An empty partial saves nothing and one larger than its chunk cannot be continued, so neither
  // is recorded and the chunk is charged in full.
  if (size > 0 && size <= c.Size)
    scan.partials[c.SHA256.hex()] = partialSpace{size, platformPartialAllocation(f->File)};
  return platform::closeFile(f->File);
}

// The chunks' byte sum, those in skip left out; refuses what the estimate
// would refuse.
base::Result<int64_t> chunkBytes(const std::vector<const Chunk*>& chunks,
                                 const std::map<std::string, localChunk214>* skip) {
  // Adding with the check also turns away negative sizes before any chunk is hashed.
  int64_t sum = 0;
  for (const Chunk* c : chunks) {
    if (skip != nullptr && skip->contains(c->SHA256.hex())) continue;
    if (auto err = addChecked(sum, c->Size)) return err;
  }
  return sum;
}

base::Result<CacheScan> scanCache(const installStore& store, const base::Context& ctx,
                                  const std::vector<const Chunk*>& chunks,
                                  const ProgressFunc& progress) {
  auto total = chunkBytes(chunks, nullptr);
  if (!total) return total.error();
  // Chunks held in local214 are not hashed, so they count towards the total but not towards the
  // bytes to hash.
  auto toHash = chunkBytes(chunks, &store.local214);
  if (!toHash) return toHash.error();
  fileProgress pub = newFileProgress(progress, phaseCacheVerify, *total, *toHash);
  CacheScan scan;
  // Bytes of the chunks dealt with so far, excluding those from local214; it ends at *toHash.
  int64_t position = 0;
  for (const Chunk* c : chunks) {
    if (store.local214.contains(c->SHA256.hex())) {
      scan.reusable.insert(c->SHA256.hex());
      continue;
    }
    std::string rel = fmt::format("{}/{}", kChunksDir, c->SHA256);
    auto stamp = hashFileProgress(store, ctx, rel, c->Size, c->SHA256.hex(), &pub);
    // A failed or short read must not leave the count behind.
    position += c->Size;
    pub.reach(position);
    if (stamp) {
      scan.reusable.insert(c->SHA256.hex());
      scan.verified.emplace(c->SHA256.hex(), *stamp);
      continue;
    }
    // An unsafe path ends the whole scan; a missing or damaged chunk only means that it has to be
    // fetched.
    if (base::is(stamp.error(), ErrUnsafeClientInstallPath)) return stamp.error();
    // A hash interrupted by the context fails like a damaged chunk does. Without this test a
    // cancelled scan would go on and report good chunks as missing.
    if (ctx.done()) return ctx.err();
    // Left in place: the download removes and fetches it again.
    if (store.download.Resume)
      if (auto err = readPartial(store, *c, scan)) return err;
  }
  return scan;
}

}  // namespace

base::Result<SpacePlan> estimateFileSpaceWithPartials(
    const Manifest& m, const std::set<std::string>& reusable,
    const std::map<std::string, partialSpace>& partials, int64_t allocationUnit) {
  // Checked first, because every rounding below relies on a power of two.
  if (!supportedUnit(allocationUnit)) return ErrUnsupportedAllocationUnit;
  SpacePlan p;
  p.AllocationUnit = allocationUnit;
  // -1 marks the free space as not yet known; spacePlan fills it in after the estimate.
  p.AvailableBytes = -1;
  std::vector<const Chunk*> chunks = distinctChunks(m);
  if (auto err = addChunks(p, chunks, reusable, partials)) return err;
  auto folders = addFiles(p, m);
  if (!folders) return folders.error();
  if (auto err = addReserve(p, chunks.size(), m.Files.size(), *folders)) return err;
  return p;
}

base::Result<SpacePlanResult> spacePlan(const installStore& store, const base::Context& ctx,
                                        const Manifest& m, const DiskSpaceProbe& probe,
                                        const ProgressFunc& progress) {
  std::vector<const Chunk*> chunks = distinctChunks(m);
  auto scan = scanCache(store, ctx, chunks, progress);
  if (!scan) return scan.error();
  if (ctx.done()) return ctx.err();

  // Asked only after the scan, which may hash for a long time, so that the figure is recent when
  // it is compared.
  auto space = probe ? probe(store.abs) : platformInstallDiskSpace(store.abs);
  if (!space) return base::wrap(space.error(), "query install volume space");
  if (space->Available < 0) return base::newError("invalid available disk space");

  auto plan =
      estimateFileSpaceWithPartials(m, scan->reusable, scan->partials, space->AllocationUnit);
  if (!plan) return plan.error();
  plan->AvailableBytes = space->Available;
  // Exactly the required amount is enough. The error carries the whole plan, so its message can
  // show the figures.
  if (plan->AvailableBytes < plan->RequiredFreeBytes)
    return base::Error::make<InsufficientSpaceError>(*plan);
  return SpacePlanResult{*plan, std::move(scan->verified)};
}

base::Result<InstallDiskSpace> platformInstallDiskSpace(std::string_view root) {
  auto abs = platform::absolutePath(root);
  if (!abs) return abs.error();
  // fstatvfs on the folder itself stands for a query by path.
  auto dir = platform::openPath(*abs, platform::kPathOnly | platform::kDirectory);
  if (!dir) return base::wrap(dir.error(), "fstatvfs");
  auto space = platform::volumeSpace(*dir);
  if (!space) return space.error();
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (space->availableBytes > kMax) return base::newError("available space exceeds int64");
  // A unit beyond int64 is refused by the estimate like any other odd unit.
  int64_t unit = static_cast<int64_t>(std::min(space->allocationUnit, kMax));
  return InstallDiskSpace{static_cast<int64_t>(space->availableBytes), unit};
}

int64_t platformPartialAllocation(const platform::Fd& f) {
  auto bytes = platform::allocatedBytes(f);
  // When the allocation cannot be read the answer is 0, which gives the partial no credit and errs
  // towards asking for more space.
  return bytes && *bytes > 0 ? *bytes : 0;
}

}  // namespace clientdist
