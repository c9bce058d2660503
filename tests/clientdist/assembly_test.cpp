/*
 * Checks assemble, which builds a manifest's files inside a stage folder from chunks in the cache
 * folder or from chunks registered in store.local214 as lying in an older version's file. The
 * fixture makes a temporary install root, its helpers fill or damage those two sources, and run
 * starts the assembly. The tests then compare bytes, permissions, error text and what a failure
 * leaves in the stage. Sources and store settings must be put in place after restart, because it
 * discards both the folder and the store.
 */
#include "clientdist/assembly.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "clientdist/local_reuse.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"

namespace clientdist {
namespace {

using testsupport::kDefaultChunkSize;
using testsupport::ManifestBuilder;
using testsupport::noise;

// Both paths are relative to the install root, the form the store takes; direct file checks go
// through abs or staged.
constexpr std::string_view kStage = ".staging/rel-0001";
constexpr std::string_view kOld = "versions/old";

// Sets the modification time alone, since UTIME_OMIT leaves the access time as it was. The
// nanoseconds are split for timespec: 1'500'000'000 becomes 1 s and 500'000'000 ns. The tests call
// it after overwriteAt to put back the time that the write changed.
void setMtime(const std::string& abs, int64_t ns) {
  timespec ts[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, abs.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << abs;
}

// Overwrites bytes at offset in place, keeping inode and size.
void overwriteAt(const std::string& abs, int64_t offset, std::string_view bytes) {
  // Opening for reading as well as writing keeps the old content; with std::ios::out alone the
  // file would be truncated first.
  std::fstream f(abs, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The flush brings out an error that would otherwise sit in the buffer, and puts the write
  // before a later setMtime.
  ASSERT_TRUE(f.flush()) << abs;
}

class AssemblyTest : public ::testing::Test {
 protected:
  // Makes the folders by hand, so that a test can look into the stage even when assemble leaves it
  // empty.
  void SetUp() override {
    tmp.makeDir("root/.chunks");
    tmp.makeDir("root/" + std::string(kStage));
    tmp.makeDir("root/" + std::string(kOld));
    auto s = openInstallStore(tmp.join("root"), false);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
  }
  // Gives a test loop a fresh start. The store is let go of before its folder is removed, then
  // SetUp builds both again. Cached chunks, local214 entries and fileWorkers are lost, so callers
  // set them again afterwards.
  void restart() {
    store = installStore{};
    std::filesystem::remove_all(tmp.join("root"));
    SetUp();
  }

  std::string abs(std::string_view rel) const { return tmp.join("root/" + std::string(rel)); }
  std::string staged(std::string_view path) const {
    return abs(std::string(kStage) + "/" + std::string(path));
  }
  // Stores bytes under a digest without comparing the two. The tests rely on this to plant damaged
  // chunks, by calling it again for a digest that cacheAll has already filled.
  void cache(const std::string& digest, std::string_view bytes) {
    tmp.writeFile("root/.chunks/" + digest, bytes);
  }
  void cacheAll(const ManifestBuilder& b) {
    for (const auto& [digest, bytes] : b.chunks()) cache(digest, bytes);
  }
  // Writes content at the path of manifest file `file` in versions/old and
  // returns its stamp, for registerLocal.
  fileStamp putLocal(const ManifestBuilder& b, size_t file, std::string_view content) {
    const std::string rel = std::string(kOld) + "/" + b.manifest().Files[file].Path;
    tmp.writeFile("root/" + rel, content);
    // The stamp is read through the store right after the write, so it describes the file before a
    // test damages it.
    auto f = store.openRegular(rel, platform::kReadOnly, 0);
    EXPECT_TRUE(f) << f.error().message();
    return f ? f->Stamp : fileStamp{};
  }
  // Registers chunk `chunk` of that file as read from there at its offset.
  void registerLocal(const ManifestBuilder& b, size_t file, size_t chunk, const fileStamp& stamp,
                     bool receipt) {
    const File& f = b.manifest().Files[file];
    // A chunk's offset is the sum of the sizes before it: chunk 2 of a file cut into 4096-byte
    // chunks starts at 8192.
    int64_t offset = 0;
    for (size_t i = 0; i < chunk; ++i) offset += f.Chunks[i].Size;
    // The key is the chunk's digest, so registering it again replaces the earlier entry. A
    // registered chunk is read from the local file even when the cache holds it too, which is why
    // the damaged local copies below are noticed after cacheAll.
    store.local214[f.Chunks[chunk].SHA256.hex()] =
        localChunk214{std::string(kOld) + "/" + f.Path, offset, stamp, receipt};
  }
  base::Error run(const Manifest& m, fileProgress* progress = nullptr,
                  const base::Context& ctx = base::Context::background()) {
    return assemble(store, ctx, kStage, m, progress);
  }

  testsupport::TempDir tmp{"dg-assembly"};
  installStore store;
};

// The mask drops the file type bits and keeps the permission bits together with setuid, setgid and
// sticky, so a stray special bit would fail the comparison as well.
uint32_t permOf(const std::string& abs) {
  struct stat st {};
  EXPECT_EQ(::stat(abs.c_str(), &st), 0) << abs;
  return st.st_mode & 07777;
}

TEST_F(AssemblyTest, WritesEveryFileFromCacheAndLocalSources) {
  // The chunks x, y, x give a repeated chunk and a short one in the middle: 4096 + 300 + 4096 =
  // 8492 bytes. The second x starts at 4396, so its place can't be worked out as index times chunk
  // size.
  const std::string x = noise(kDefaultChunkSize, "x"), y = noise(300, "y");
  ManifestBuilder b;
  b.entry("Bin/Game.exe")
      .addFile("Bin/Game.exe", noise(3 * kDefaultChunkSize + 17, "exe"))
      .addFile("data/a.pak", noise(2 * kDefaultChunkSize + 5, "pak"))
      .addFileChunks("data/sub/b.dat", {x, y, x})
      .addFile("empty.txt", "");
  const Manifest m = b.verifiedManifest();
  cacheAll(b);
  // data/a.pak: chunk 0 on a receipt's word, chunk 1 hashed earlier, chunk 2
  // from the cache.
  fileStamp stamp = putLocal(b, 1, b.contents().at("data/a.pak"));
  registerLocal(b, 1, 0, stamp, true);
  registerLocal(b, 1, 1, stamp, false);

  base::Error err = run(m);
  ASSERT_FALSE(err) << err.message();
  for (const auto& [path, content] : b.contents()) {
    SCOPED_TRACE(path);
    EXPECT_EQ(tmp.readFile("root/" + std::string(kStage) + "/" + path), content);
    // The manifest's entry is the one file that must be executable by its owner; the others are
    // 0600, with no access for group or others.
    EXPECT_EQ(permOf(staged(path)), path == "Bin/Game.exe" ? 0700u : 0600u);
  }
  // file_size throws for a missing file, so this also shows that a file without bytes is created.
  EXPECT_EQ(std::filesystem::file_size(staged("empty.txt")), 0u);
}

TEST_F(AssemblyTest, BadChunkSourceFailsItsFileAndKeepsThePartialFile) {
  ManifestBuilder b;
  const std::string content = noise(2 * kDefaultChunkSize + 100, "pak");
  b.entry("data/a.pak").addFile("data/a.pak", content).addFile("z.txt", "later");
  const Manifest m = b.verifiedManifest();
  // m.Files[0] is data/a.pak, with chunks of 4096, 4096 and 100 bytes. The setups below capture
  // this reference, so m must outlive them.
  const std::vector<Chunk>& chunks = m.Files[0].Chunks;
  const std::string other = noise(kDefaultChunkSize, "other");
  const std::string localRel = std::string(kOld) + "/data/a.pak";
  const int64_t k = kDefaultChunkSize;

  // One way of spoiling data/a.pak. The loop runs setup after cacheAll, so it starts from good
  // sources and damages one thing. The partial size shows when the fault is found: k means before
  // chunk 1 is copied, 2 * k right after it, and the full 8292 bytes means by the hash of the
  // whole file.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string message;
    base::Error target;  // found by base::is; null for none
    int64_t partial;     // bytes of data/a.pak left in the stage
  } cases[] = {
      {"cached chunk truncated", [&] { cache(chunks[1].SHA256.hex(), content.substr(k, 100)); },
       "cached chunk changed size", ErrCachedChunkChangedSize, k},
      {"receipt-vouched local chunk changed, stamp kept",
       [&] {
         fileStamp s = putLocal(b, 0, content);
         // Chunks registered with a receipt are hashed one by one as they are copied, so the
         // damage in chunk 1 is named as a block and leaves 8192 bytes behind.
         for (size_t i = 0; i < chunks.size(); ++i) registerLocal(b, 0, i, s, true);
         overwriteAt(abs(localRel), k, other);
         setMtime(abs(localRel), s.ModifiedNS);
       },
       "assembled file content mismatch: block in data/a.pak", ErrAssembledContentMismatch, 2 * k},
      {"cached chunk changed, size kept", [&] { cache(chunks[1].SHA256.hex(), other); },
       "assembled file content mismatch: data/a.pak", ErrAssembledContentMismatch,
       static_cast<int64_t>(content.size())},
      {"hashed local chunk changed, stamp kept",
       [&] {
         fileStamp s = putLocal(b, 0, content);
         // Without a receipt there is no check of the single block, so the same damage comes out
         // when the whole file has been written and its hash compared.
         for (size_t i = 0; i < chunks.size(); ++i) registerLocal(b, 0, i, s, false);
         overwriteAt(abs(localRel), k, other);
         setMtime(abs(localRel), s.ModifiedNS);
       },
       "assembled file content mismatch: data/a.pak", ErrAssembledContentMismatch,
       static_cast<int64_t>(content.size())},
      {"local file changed stamp",
       [&] {
         fileStamp s = putLocal(b, 0, content);
         registerLocal(b, 0, 0, s, false);
         // One second is enough to make the stamp differ. The change is noticed before a byte is
         // copied, so the stage holds an empty data/a.pak.
         setMtime(abs(localRel), s.ModifiedNS + 1'000'000'000);
       },
       "local game file changed during repair", ErrLocalGameFileChanged, 0},
      // Chunk 1 holds only 100 of its bytes there.
      {"local file shorter than its chunk",
       [&] {
         // The local file has 4196 bytes and chunk 1 starts at 4096, so 100 bytes can be read.
         // Chunk 0 comes from the cache, which leaves 4096 + 100 bytes in the stage.
         fileStamp s = putLocal(b, 0, content.substr(0, k + 100));
         registerLocal(b, 0, 1, s, false);
       },
       "assemble chunk for data/a.pak: size 100 want 4096",
       {},
       k + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    cacheAll(b);
    c.setup();
    base::Error err = run(m);
    EXPECT_EQ(err.message(), c.message);
    // An empty target converts to false; for that case the message alone is compared.
    if (c.target) {
      EXPECT_TRUE(base::is(err, c.target));
    }
    EXPECT_EQ(std::filesystem::file_size(staged("data/a.pak")), static_cast<uintmax_t>(c.partial));
    // z.txt comes later in the manifest, so it must not stay behind once data/a.pak has failed.
    EXPECT_FALSE(std::filesystem::exists(staged("z.txt")));
  }
}

// A file of a megabyte or more is hashed on a thread of its own while it is
// copied: the result is the same, and a receipt-vouched chunk in it is still
// checked on its own.
TEST_F(AssemblyTest, LargeFileIsCheckedLikeAnyOther) {
  // 300 * 4096 + 7 = 1,228,807 bytes, past the 1,048,576 of a megabyte, so the separate hashing
  // thread is in use.
  const std::string content = noise(300 * kDefaultChunkSize + 7, "large");
  ManifestBuilder b;
  b.entry("large.pak").addFile("large.pak", content);
  const Manifest m = b.verifiedManifest();
  const std::string localRel = std::string(kOld) + "/large.pak";
  const int64_t k = kDefaultChunkSize;
  struct Case {
    const char* name;
    bool damage;  // chunk 5 of the local copy changed, its stamp kept
    std::string message;
  } cases[] = {
      {"intact", false, ""},
      {"receipt-vouched chunk changed", true,
       "assembled file content mismatch: block in large.pak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    cacheAll(b);
    fileStamp s = putLocal(b, 0, content);
    // Chunk 5 alone is read from the old version, from offset 20480; the rest comes from the
    // cache. The damage below therefore hits the one chunk that a receipt vouches for.
    registerLocal(b, 0, 5, s, true);
    if (c.damage) {
      overwriteAt(abs(localRel), 5 * k, noise(k, "other"));
      setMtime(abs(localRel), s.ModifiedNS);
    }
    EXPECT_EQ(run(m).message(), c.message);
    if (!c.damage) {
      EXPECT_EQ(tmp.readFile("root/" + std::string(kStage) + "/large.pak"), content);
    }
  }
}

TEST_F(AssemblyTest, FileAlreadyInStageFailsAtCreation) {
  ManifestBuilder b;
  b.entry("data/a.pak").addFile("data/a.pak", "new bytes");
  cacheAll(b);
  tmp.writeFile("root/" + std::string(kStage) + "/data/a.pak", "old");

  base::Error err = run(b.verifiedManifest());
  // Creation refuses an existing file instead of truncating it, so the old bytes survive and the
  // caller can tell the case apart with isExists.
  EXPECT_TRUE(platform::isExists(err)) << err.message();
  EXPECT_EQ(tmp.readFile("root/" + std::string(kStage) + "/data/a.pak"), "old");
}

TEST_F(AssemblyTest, CancellationStopsWithTheContextsError) {
  ManifestBuilder b;
  b.entry("a.bin").addFile("a.bin", noise(2 * kDefaultChunkSize, "a")).addFile("b.bin", "b");
  const Manifest m = b.verifiedManifest();
  cacheAll(b);

  base::Context ended = base::Context::background().withCancel();
  ended.cancel();
  base::Error err = run(m, nullptr, ended);
  // A context that has ended before the start gives back its own error without a file name, and
  // nothing is created in the stage.
  EXPECT_EQ(err, ended.err());
  EXPECT_TRUE(std::filesystem::is_empty(abs(kStage)));

  // Cancelled by the first progress event, in the middle of a.bin's first
  // chunk. One worker, so that the event is a.bin's own: with several, b.bin
  // may be counted first and a.bin stop before a chunk (a size line joins
  // the message; CancelInTheMiddleOfParallelWork covers that).
  restart();
  store.fileWorkers = 1;
  cacheAll(b);
  base::Context ctx = base::Context::background().withCancel();
  fileProgress progress = newFileProgress(
      [&](const Progress& p) {
        // Events that count no bytes yet are let through, so the cancellation falls inside the
        // copying and not before it.
        if (p.ProcessedBytes > 0) ctx.cancel();
      },
      phaseVerify, 0, 2 * kDefaultChunkSize + 1);
  err = run(m, &progress, ctx);
  EXPECT_EQ(err.message(), "assemble chunk for a.bin: context canceled");
  EXPECT_TRUE(base::is(err, base::ErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(staged("b.bin")));
}

TEST_F(AssemblyTest, ProgressCountsEveryByteRead) {
  ManifestBuilder b;
  b.entry("a.bin")
      .addFile("a.bin", noise(5 * kDefaultChunkSize + 1, "a"))
      .addFile("b.bin", noise(700, "b"));
  const Manifest m = b.verifiedManifest();
  cacheAll(b);
  fileStamp s = putLocal(b, 0, b.contents().at("a.bin"));
  registerLocal(b, 0, 2, s, true);
  // 20481 bytes of a.bin and 700 of b.bin make 21181. Chunk 2 of a.bin comes from the old version
  // on a receipt's word and gets a hash of its own, yet its bytes must be counted once.
  const int64_t total = 5 * kDefaultChunkSize + 1 + 700;

  std::vector<Progress> events;
  fileProgress progress =
      newFileProgress([&](const Progress& p) { events.push_back(p); }, phaseVerify, 9, total);
  ASSERT_FALSE(run(m, &progress));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().ProcessedBytes, total);
  EXPECT_EQ(events.back().Phase, phaseVerify);
  EXPECT_EQ(progress.processedBytes(), total);
}

// Every path in the stage, folders included, for what a failure leaves.
std::set<std::string> stageTree(const std::string& stage) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(stage))
    out.insert(std::filesystem::relative(e.path(), stage).string());
  return out;
}

// A large file damaged in its last chunk and a small one after it that fails
// at once, so the later file fails first in time: the first in manifest order
// is reported, and the stage holds what one file after another leaves.
TEST_F(AssemblyTest, DamageInTwoFilesReportsTheFirstInManifestOrder) {
  // 256 chunks of 4096 bytes are exactly 1,048,576, so big.bin takes the path of large files and
  // needs far longer than the small ones.
  const std::string big = noise(256 * kDefaultChunkSize, "big");
  ManifestBuilder b;
  b.entry("big.bin")
      .addFile("big.bin", big)
      .addFile("data/small.bin", noise(kDefaultChunkSize + 10, "small"))
      .addFile("data/later/c.bin", noise(3 * kDefaultChunkSize, "c"))
      .addFile("d.bin", noise(100, "d"));
  const Manifest m = b.verifiedManifest();
  const Chunk& lastOfBig = m.Files[0].Chunks.back();
  for (size_t workers : {1u, 2u, 4u}) {
    SCOPED_TRACE(workers);
    restart();
    // Set after restart, which replaces the store and with it the number of workers.
    store.fileWorkers = workers;
    cacheAll(b);
    // The right size with wrong bytes passes the size check, so big.bin fails at its very end,
    // when the whole hash is compared. The 5-byte chunk put in the next line fails on its size
    // straight away.
    cache(lastOfBig.SHA256.hex(), noise(lastOfBig.Size, "other"));
    cache(m.Files[1].Chunks[0].SHA256.hex(), "short");

    base::Error err = run(m);
    EXPECT_EQ(err.message(), "assembled file content mismatch: big.bin");
    EXPECT_TRUE(base::is(err, ErrAssembledContentMismatch));
    // The folders data and data/later must be gone as well, whichever worker made them.
    EXPECT_EQ(stageTree(abs(kStage)), std::set<std::string>{"big.bin"});
    EXPECT_EQ(std::filesystem::file_size(staged("big.bin")), big.size());
  }
}

// Cancelled while several files are in progress: the first file's
// cancellation is reported, nothing after it stays, and the pool size does
// not change the outcome.
TEST_F(AssemblyTest, CancelInTheMiddleOfParallelWork) {
  ManifestBuilder b;
  b.entry("a.bin")
      .addFile("a.bin", noise(256 * kDefaultChunkSize, "a"))
      .addFile("sub/b.bin", noise(64 * kDefaultChunkSize, "b"))
      .addFile("c.bin", noise(64 * kDefaultChunkSize, "c"))
      .addFile("sub/d.bin", noise(64 * kDefaultChunkSize, "d"))
      .addFile("e.bin", "e");
  const Manifest m = b.verifiedManifest();
  for (size_t workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    restart();
    store.fileWorkers = workers;
    cacheAll(b);
    base::Context ctx = base::Context::background().withCancel();
    fileProgress progress = newFileProgress(
        [&](const Progress& p) {
          // Any worker's bytes may set this off, so with four workers the cancellation can arrive
          // while several files are open.
          if (p.ProcessedBytes > 0) ctx.cancel();
        },
        phaseVerify, 0, 448 * kDefaultChunkSize + 1);

    base::Error err = run(m, &progress, ctx);
    EXPECT_TRUE(base::is(err, base::ErrCanceled)) << err.message();
    // rfind with position 0 tests for a prefix; a size line may follow the cancellation text,
    // depending on where the copy stopped.
    EXPECT_EQ(err.message().rfind("assemble chunk for a.bin: context canceled", 0), 0u)
        << err.message();
    EXPECT_EQ(stageTree(abs(kStage)), std::set<std::string>{"a.bin"});
    // Less than the full 1,048,576 bytes shows that the copy stopped midway and did not run to its
    // end first.
    EXPECT_LT(std::filesystem::file_size(staged("a.bin")), 256u * kDefaultChunkSize);
  }
}

TEST(AssemblySizeError, NamesCopiedThenWanted) {
  // Equal sizes give an empty error; a copy that is too long and one that is too short both give a
  // text, with the copied size first.
  EXPECT_FALSE(sizeError(4096, 4096));
  EXPECT_EQ(sizeError(4097, 4096).message(), "size 4097 want 4096");
  EXPECT_EQ(sizeError(0, 1).message(), "size 0 want 1");
}

}  // namespace
}  // namespace clientdist
