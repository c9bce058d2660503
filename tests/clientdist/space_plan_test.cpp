/*
 * Checks how much free disk space an install is said to need, first as arithmetic on made-up
 * manifests, then through a pass over a real folder tree. The table calls the estimator directly
 * with hand-computed plans. The fixture builds a small release and an install root, puts files in
 * its chunk cache, and runs the pass with a fake probe that supplies the free space and logs the
 * paths it was asked about. Where a test needs a whole plan, it takes the estimator's result as
 * the expected value, so the table has to hold for those tests to mean anything. The last test
 * queries the actual volume.
 */
#include "clientdist/space_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "clientdist/file_hash.h"
#include "platform/files.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"

// Table rows and expected plans name only the fields that matter to a case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace clientdist {
namespace {

using testsupport::noise;

constexpr int64_t kMiB = 1 << 20;
// Also serves halved, as an amount of free space no fixture release can exceed.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// 64 MiB + 4096 for each chunk, file and folder, and 8 more.
constexpr int64_t reserveFor(int64_t entries) { return 64 * kMiB + 4096 * (entries + 8); }

// ---- the estimate -----------------------------------------------------------

File fileOf(std::string path, std::vector<Chunk> chunks) {
  // Size is summed from the chunks, so a row cannot state a file size that disagrees with them.
  // Rows near the int64 limit keep one chunk per file, which keeps this sum itself from
  // overflowing.
  File f{.Path = std::move(path), .Chunks = std::move(chunks)};
  for (const Chunk& c : f.Chunks) f.Size += c.Size;
  return f;
}

struct EstimateCase {
  std::string name;
  std::vector<File> files;
  std::set<std::string> reusable;
  std::map<std::string, partialSpace> partials;
  int64_t unit = 4096;
  // Compared as a whole, so a field a row leaves out is expected to keep its default value.
  SpacePlan want;
  std::string err;  // expected failure; want is unused then
};

TEST(EstimateFileSpaceTest, Table) {
  const Chunk one{1, "c1"};
  // Not a multiple of 4096, so rounding shows: 10,000 bytes take three units, 12,288 bytes.
  const Chunk big{10000, "c1"};
  // Required space is the rounded new chunks, plus the rounded assembled files, plus the reserve.
  // For one byte that is 4096 + 4096 + 67,149,824 = 67,158,016. A partial lowers the chunk part by
  // its allocation, but by no more than its own rounded size: 100 bytes holding 1 MiB earn 4096. A
  // chunk used twice is stored once yet assembled twice. AvailableBytes is -1 because the estimate
  // asks no disk. In the int64 sum row, two sizes of 2^62 add up to 2^63, one past the maximum,
  // and a unit of 1 keeps rounding out of it.
  const std::vector<EstimateCase> cases = {
      {.name = "one byte, nothing cached",
       .files = {fileOf("a.bin", {one})},
       .want = {.NewChunkBytes = 1,
                .AssemblyBytes = 1,
                .AllocationUnit = 4096,
                .ReserveBytes = reserveFor(2),
                .RequiredFreeBytes = 67'158'016,
                .AvailableBytes = -1}},
      {.name = "folders above files counted once",
       .files = {fileOf("a/b/c.bin", {{1, "c1"}}), fileOf("a/b/d.bin", {{1, "c2"}})},
       .want = {.NewChunkBytes = 2,
                .AssemblyBytes = 2,
                .AllocationUnit = 4096,
                .ReserveBytes = reserveFor(2 + 2 + 2),
                .RequiredFreeBytes = 4 * 4096 + reserveFor(6),
                .AvailableBytes = -1}},
      {.name = "partial with its allocation",
       .files = {fileOf("p.bin", {big})},
       .partials = {{"c1", {4097, 8192}}},
       .want = {.ResumeChunkBytes = 4097,
                .NewChunkBytes = 5903,
                .AssemblyBytes = 10000,
                .AllocationUnit = 4096,
                .ReserveBytes = reserveFor(2),
                .RequiredFreeBytes = (12288 - 8192) + 12288 + reserveFor(2),
                .AvailableBytes = -1}},
      {.name = "partial larger than its chunk is ignored",
       .files = {fileOf("p.bin", {big})},
       .partials = {{"c1", {10001, 12288}}},
       .want = {.NewChunkBytes = 10000,
                .AssemblyBytes = 10000,
                .AllocationUnit = 4096,
                .ReserveBytes = reserveFor(2),
                .RequiredFreeBytes = 12288 + 12288 + reserveFor(2),
                .AvailableBytes = -1}},
      {.name = "allocation credited up to the partial's rounded size",
       .files = {fileOf("p.bin", {big})},
       .partials = {{"c1", {100, kMiB}}},
       .want = {.ResumeChunkBytes = 100,
                .NewChunkBytes = 9900,
                .AssemblyBytes = 10000,
                .AllocationUnit = 4096,
                .ReserveBytes = reserveFor(2),
                .RequiredFreeBytes = (12288 - 4096) + 12288 + reserveFor(2),
                .AvailableBytes = -1}},
      {.name = "reusable and repeated chunks",
       .files = {fileOf("x.bin", {{5000, "c1"}, {3000, "c2"}, {5000, "c1"}}),
                 fileOf("y.bin", {{3000, "c2"}})},
       .reusable = {"c1"},
       .partials = {{"c1", {100, 4096}}},  // a reusable chunk's partial is no concern
       .want = {.ReusableChunkBytes = 5000,
                .NewChunkBytes = 3000,
                .AssemblyBytes = 16000,
                .AllocationUnit = 4096,
                .ReserveBytes = reserveFor(2 + 2),
                .RequiredFreeBytes = 4096 + 16384 + 4096 + reserveFor(4),
                .AvailableBytes = -1}},
      {.name = "unit of one byte",
       .files = {fileOf("p.bin", {big})},
       .partials = {{"c1", {4097, 8192}}},
       .unit = 1,
       .want = {.ResumeChunkBytes = 4097,
                .NewChunkBytes = 5903,
                .AssemblyBytes = 10000,
                .AllocationUnit = 1,
                .ReserveBytes = reserveFor(2),
                .RequiredFreeBytes = 5903 + 10000 + reserveFor(2),
                .AvailableBytes = -1}},
      {.name = "unit of 1 MiB",
       .files = {fileOf("a.bin", {one})},
       .unit = kMiB,
       .want = {.NewChunkBytes = 1,
                .AssemblyBytes = 1,
                .AllocationUnit = kMiB,
                .ReserveBytes = reserveFor(2),
                .RequiredFreeBytes = 2 * kMiB + reserveFor(2),
                .AvailableBytes = -1}},
      {.name = "unit 3000",
       .files = {fileOf("a.bin", {one})},
       .unit = 3000,
       .err = "unsupported disk allocation unit"},
      {.name = "unit 2 MiB",
       .files = {fileOf("a.bin", {one})},
       .unit = 2 * kMiB,
       .err = "unsupported disk allocation unit"},
      {.name = "unit 0",
       .files = {fileOf("a.bin", {one})},
       .unit = 0,
       .err = "unsupported disk allocation unit"},
      {.name = "rounding a huge size",
       .files = {fileOf("a.bin", {{kMax, "c1"}})},
       .err = "disk allocation estimate overflow"},
      {.name = "sum beyond int64",
       .files = {fileOf("a.bin", {{kMax / 2 + 1, "c1"}}), fileOf("b.bin", {{kMax / 2 + 1, "c2"}})},
       .unit = 1,
       .err = "disk estimate overflow"},
      {.name = "negative chunk size",
       .files = {fileOf("a.bin", {{-1, "c1"}})},
       .err = "disk estimate overflow"},
      {.name = "negative partial allocation",
       .files = {fileOf("p.bin", {big})},
       .partials = {{"c1", {4097, -1}}},
       .err = "disk estimate overflow"},
  };
  for (const EstimateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m{.Files = c.files};
    auto got = estimateFileSpaceWithPartials(m, c.reusable, c.partials, c.unit);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      // A failed result holds no plan, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// ---- the pass over a real install root -------------------------------------

// One file in data/ of three chunks: 10,000, 10,000 and 5,000 bytes.
// Nothing cached it needs 2 x 12,288 + 8,192 for the chunks, 28,672 for the
// file and the reserve of 3 chunks, 1 file and 1 folder.
constexpr int64_t kFileSize = 25000;
// Comes to 67,108,864 + 4096 x 13 = 67,162,112.
constexpr int64_t kReserve = reserveFor(3 + 1 + 1);
// Comes to 67,223,552; the insufficient-space test spells this number out in its expected message.
constexpr int64_t kRequiredNothingCached = 32768 + 28672 + kReserve;

// Gives each test its own temporary root, an open store on it and a verified one-file release,
// with the chunk cache empty at the start.
class SpacePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.makeDir("root/.chunks");
    auto s = openInstallStore(tmp.join("root"), false);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    // Cutting 25,000 bytes at 10,000 gives the chunks at index 0 and 1 their full size and leaves
    // 5,000 for index 2.
    release.addFile("data/a.pak", noise(kFileSize, "release"), 10000);
    m = release.verifiedManifest();
  }

  const Chunk& chunk(size_t i) const { return m.Files[0].Chunks[i]; }
  // Looks the content up by digest; the manifest itself carries only sizes and digests.
  const std::string& bytes(size_t i) const { return release.chunks().at(chunk(i).SHA256.hex()); }
  std::string cachePath(size_t i) const { return "root/.chunks/" + chunk(i).SHA256.hex(); }
  std::string resumePath(size_t i) const { return "root/.chunks/.resume-" + chunk(i).SHA256.hex(); }
  void cache(size_t i) const { tmp.writeFile(cachePath(i), bytes(i)); }

  // Reports `available` bytes and a 4 KiB unit; remembers what it was asked.
  DiskSpaceProbe probe(int64_t available = kMax / 2, int64_t unit = 4096) {
    return [this, available, unit](const std::string& abs) -> base::Result<InstallDiskSpace> {
      // Logged before answering, so an empty list proves that the pass stopped before asking for
      // space.
      probed.push_back(abs);
      return InstallDiskSpace{available, unit};
    };
  }

  base::Result<SpacePlanResult> run(const DiskSpaceProbe& p, const ProgressFunc& progress = {}) {
    return spacePlan(store, base::Context::background(), m, p, progress);
  }

  testsupport::TempDir tmp{"dg-space"};
  // Declared after tmp and therefore destroyed before it, so the store is gone by the time the
  // folder's owner is torn down.
  installStore store;
  testsupport::ManifestBuilder release;
  Manifest m;
  std::vector<std::string> probed;
};

TEST_F(SpacePlanTest, ValidCacheIsReusableAndStampedInvalidIsNewAndKept) {
  cache(0);
  // Same length as the real chunk, so a size check alone cannot tell them apart and the pass has
  // to hash the content.
  std::string wrong = noise(bytes(1).size(), "wrong");
  tmp.writeFile(cachePath(1), wrong);  // chunk 2 is missing

  auto got = run(probe());
  ASSERT_TRUE(got) << got.error().message();
  auto want = estimateFileSpaceWithPartials(m, {chunk(0).SHA256.hex()}, {}, 4096);
  ASSERT_TRUE(want);
  // The estimator leaves this at -1; the pass fills in what the probe reported.
  want->AvailableBytes = kMax / 2;
  EXPECT_EQ(got->Plan, *want);
  EXPECT_EQ(got->Plan.ReusableChunkBytes, 10000);
  // The invalid chunk's 10,000 bytes plus the missing chunk's 5,000.
  EXPECT_EQ(got->Plan.NewChunkBytes, 15000);

  ASSERT_EQ(got->VerifiedCache.size(), 1u);
  // Hashes the cached file again on its own. An equal value shows that the pass returned the stamp
  // of the file as it still stands.
  auto now =
      hashFileProgress(store, base::Context::background(), ".chunks/" + chunk(0).SHA256.hex(),
                       chunk(0).Size, chunk(0).SHA256.hex(), nullptr);
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(got->VerifiedCache.at(chunk(0).SHA256.hex()), *now);

  // Planning only reads: the invalid file is counted as new but neither deleted nor rewritten.
  EXPECT_EQ(tmp.readFile(cachePath(1)), wrong);
  // Exactly one query, made for the store's absolute root.
  EXPECT_EQ(probed, std::vector<std::string>{store.abs});
}

TEST_F(SpacePlanTest, LocalReuseChunkIsReusableWithoutHashing) {
  // Garbage in the cache shows whether the pass looked at it.
  tmp.writeFile(cachePath(0), noise(bytes(0).size(), "garbage"));
  // Marks the chunk as obtainable from a local file. The path need not exist, since the pass is
  // expected to take the entry as it is.
  store.local214[chunk(0).SHA256.hex()] = localChunk214{.path = "versions/x/data/a.pak"};
  std::vector<Progress> events;

  auto got = run(probe(), [&](const Progress& p) { events.push_back(p); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Plan.ReusableChunkBytes, 10000);
  EXPECT_EQ(got->Plan.NewChunkBytes, 15000);
  EXPECT_TRUE(got->VerifiedCache.empty());
  ASSERT_FALSE(events.empty());
  // The locally reusable 10,000 bytes are left out of the work to be done: 25,000 - 10,000.
  EXPECT_EQ(events.front().ProcessTotal, 15000);
}

TEST_F(SpacePlanTest, PartialsCountOnlyWhenResuming) {
  tmp.writeFile(resumePath(1), bytes(1).substr(0, 4097));
  // Above its chunk's 5,000 bytes: no prefix of it, so not counted.
  tmp.writeFile(resumePath(2), bytes(2) + "x");
  auto partial = platform::openPath(tmp.join(resumePath(1)), platform::kReadOnly);
  ASSERT_TRUE(partial) << partial.error().message();
  // Read from the real file, because the filesystem decides how much it allocates for 4097 bytes.
  int64_t allocated = platformPartialAllocation(*partial);

  // Both rounds see the same files on disk, so only the setting can account for the difference.
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resume" : "no resume");
    store.download.Resume = resume;
    auto got = run(probe());
    ASSERT_TRUE(got) << got.error().message();
    std::map<std::string, partialSpace> partials;
    if (resume) partials[chunk(1).SHA256.hex()] = {4097, allocated};
    auto want = estimateFileSpaceWithPartials(m, {}, partials, 4096);
    ASSERT_TRUE(want);
    want->AvailableBytes = kMax / 2;
    EXPECT_EQ(got->Plan, *want);
    EXPECT_EQ(got->Plan.ResumeChunkBytes, resume ? 4097 : 0);
    // Without resuming all 25,000 bytes are new; with it 25,000 - 4097 = 20,903.
    EXPECT_EQ(got->Plan.NewChunkBytes, kFileSize - (resume ? 4097 : 0));
  }
}

TEST_F(SpacePlanTest, UnsafeCachePathsStopThePass) {
  // Holds the correct bytes of the chunk, so a refusal can only be due to the link and not to the
  // content.
  tmp.writeFile("outside", bytes(0));
  // Partials are considered only when resuming, so the link at the resume path would otherwise go
  // unnoticed.
  store.download.Resume = true;
  for (const std::string& link : {cachePath(0), resumePath(0)}) {
    SCOPED_TRACE(link);
    ASSERT_EQ(::symlink(tmp.join("outside").c_str(), tmp.join(link).c_str()), 0);
    auto got = run(probe());
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::is(got.error(), ErrUnsafeClientInstallPath)) << got.error().message();
    // Removed before the next round, or the cache link would also cause the failure expected from
    // the resume link.
    ASSERT_EQ(::unlink(tmp.join(link).c_str()), 0);
  }
  EXPECT_TRUE(probed.empty());
}

TEST_F(SpacePlanTest, ProbeAnswersThatStopThePass) {
  const base::Error boom = base::newError("boom");
  struct Case {
    std::string name;
    DiskSpaceProbe probe;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"probe failure", [&](const std::string&) -> base::Result<InstallDiskSpace> { return boom; },
       "query install volume space: boom"},
      {"negative available", probe(-1), "invalid available disk space"},
      {"odd unit", probe(kMax / 2, 3000), "unsupported disk allocation unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.probe);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
  // The message gains a prefix on the way up, but the original error must still be recognisable
  // inside it.
  EXPECT_TRUE(base::is(run(cases[0].probe).error(), boom));
}

TEST_F(SpacePlanTest, FreeSpaceOneByteShortFailsEqualPasses) {
  auto shortBy1 = run(probe(kRequiredNothingCached - 1));
  ASSERT_FALSE(shortBy1);
  // Callers can get the full plan out of the error, not just its text.
  const auto* e = base::as<InsufficientSpaceError>(shortBy1.error());
  ASSERT_NE(e, nullptr) << shortBy1.error().message();
  EXPECT_EQ(e->Plan.RequiredFreeBytes, kRequiredNothingCached);
  EXPECT_EQ(e->Plan.AvailableBytes, kRequiredNothingCached - 1);
  EXPECT_EQ(shortBy1.error().message(),
            "insufficient install disk space: need 67223552 free bytes, have 67223551 (new "
            "blocks 25000, assembled files 25000, reserve 67162112)");

  // Equality is enough: the check refuses only when less is available than required.
  auto exact = run(probe(kRequiredNothingCached));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->Plan.AvailableBytes, exact->Plan.RequiredFreeBytes);
}

TEST_F(SpacePlanTest, EndedContextStopsBeforeTheProbe) {
  // Gives the first round a file to hash; without it there would be no hashing for the
  // cancellation to interrupt.
  cache(0);
  base::Context ctx = base::Context::background().withCancel();
  ctx.cancel();
  // Once while hashing a cached chunk, once with nothing left to hash.
  for (bool allLocal : {false, true}) {
    SCOPED_TRACE(allLocal ? "all local" : "hashing");
    // These entries stay in the store, so the round that hashes has to come first.
    if (allLocal)
      for (const Chunk& c : m.Files[0].Chunks) store.local214[c.SHA256.hex()] = {};
    auto got = spacePlan(store, ctx, m, probe(), {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::is(got.error(), base::ErrCanceled)) << got.error().message();
  }
  EXPECT_TRUE(probed.empty());
}

TEST_F(SpacePlanTest, CacheVerifyProgressReachesItsTotal) {
  cache(1);
  cache(2);  // chunk 1 is missing and must still be counted
  std::vector<Progress> events;
  auto got = run(probe(), [&](const Progress& p) { events.push_back(p); });
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_FALSE(events.empty());
  // Below zero, so that the first event, at 0 bytes, passes the strictly rising check.
  int64_t last = -1;
  for (const Progress& p : events) {
    EXPECT_EQ(p.Phase, phaseCacheVerify);
    EXPECT_EQ(p.Total, kFileSize);
    // Covers the uncached chunk at index 0 too: 10,000 + 10,000 + 5,000. Leaving it out would keep
    // the bar from ending at the file's size.
    EXPECT_EQ(p.ProcessTotal, kFileSize);
    EXPECT_GT(p.ProcessedBytes, last);
    last = p.ProcessedBytes;
  }
  EXPECT_EQ(events.front().ProcessedBytes, 0);
  EXPECT_EQ(events.back().ProcessedBytes, kFileSize);
}

// ---- the platform probe ------------------------------------------------------

TEST(PlatformDiskSpaceTest, TempFolderHasSaneValues) {
  testsupport::TempDir tmp{"dg-space"};
  auto got = platformInstallDiskSpace(tmp.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_GE(got->Available, 0);
  EXPECT_GE(got->AllocationUnit, 1);
  // Zero only for a power of two: 4096 & 4095 is 0, while 3000 & 2999 is 2992.
  EXPECT_EQ(got->AllocationUnit & (got->AllocationUnit - 1), 0) << got->AllocationUnit;

  auto missing = platformInstallDiskSpace(tmp.join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotFound(missing.error()));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(missing.error().message().rfind("fstatvfs: ", 0), 0u) << missing.error().message();

  tmp.writeFile("f", noise(64 * 1024, "alloc"));
  auto f = platform::openPath(tmp.join("f"), platform::kReadOnly);
  ASSERT_TRUE(f) << f.error().message();
  int64_t allocated = platformPartialAllocation(*f);
  EXPECT_GT(allocated, 0);
  // POSIX systems commonly report a file's allocation in 512-byte blocks, whatever the volume's
  // own unit is.
  EXPECT_EQ(allocated % 512, 0);
  // A descriptor that refers to no file counts as nothing allocated, not as an error.
  EXPECT_EQ(platformPartialAllocation(platform::Fd()), 0);
}

}  // namespace
}  // namespace clientdist
