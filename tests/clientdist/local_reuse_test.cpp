/*
 * Tests the search that finds chunks of a new release in release folders already on disk, and the
 * reader that later opens such a chunk. The fixture builds an install root in a temporary
 * directory and a manifest m of the wanted release. A test lays out folders with put(), runs
 * find() and compares what sources() reads from store.local214 with expect(). That map is the
 * shared state: the search adds sources to it by digest, and chunkReader214 opens chunks through
 * it or from the cache. The receipt tests add a release with a written receipt, to show when a
 * file is taken without being read.
 */
#include "clientdist/local_reuse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "clientdist/readiness.h"
#include "clientdist/receipt.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"

namespace clientdist {
namespace {

using testsupport::kDefaultChunkSize;
using testsupport::ManifestBuilder;
using testsupport::noise;

// Times here are in nanoseconds, the unit setMtime() takes.
constexpr int64_t kSecond = 1'000'000'000;
const std::string kFile = "data/a.pak";

// Four full chunks and a short one.
const std::string& newContent() {
  // Built once, so each caller gets the same bytes by reference. The extra 100 bytes make a fifth
  // chunk that is shorter than the others.
  static const std::string s = noise(4 * kDefaultChunkSize + 100, "new");
  return s;
}

// content with chunk i of the new file replaced by other bytes of the same size.
std::string garble(std::string content, size_t i) {
  size_t at = i * kDefaultChunkSize;
  // The last chunk is cut to what is left: for i = 4 of newContent() this gives 100 bytes. i must
  // name a chunk that exists, since the subtraction is unsigned and would wrap past the end.
  size_t n = std::min(kDefaultChunkSize, content.size() - at);
  content.replace(at, n, noise(n, fmt::format("garble{}", i)));
  return content;
}

// Sets only the modification time: UTIME_OMIT keeps the access time, and a link is changed itself,
// not its target. Works on folders too. The ASSERT leaves just this helper, so the calling test
// goes on after a failure.
void setMtime(const std::string& abs, int64_t ns) {
  timespec ts[2] = {{0, UTIME_OMIT}, {ns / kSecond, ns % kSecond}};
  ASSERT_EQ(::utimensat(AT_FDCWD, abs.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << abs;
}

// Overwrites the file's bytes in place, keeping its inode, size and mode.
void overwriteInPlace(const std::string& abs, std::string_view bytes) {
  // Opening for both input and output keeps the existing bytes; output alone would truncate the
  // file.
  std::fstream f(abs, std::ios::in | std::ios::out | std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The flush brings a write error to light here, where it can be checked; the destructor would
  // swallow it.
  ASSERT_TRUE(f.flush()) << abs;
}

std::string folder(std::string_view name) { return "versions/" + std::string(name); }

class LocalReuseTest : public ::testing::Test {
 protected:
  // Also called by restart(), so everything a case depends on has to be set up again here,
  // including m.
  void SetUp() override {
    tmp.makeDir("root/versions");
    tmp.makeDir("root/.ready");
    tmp.makeDir("outside");
    auto s = openInstallStore(tmp.join("root"), false);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    // fresh is kept beside m because it still holds the file and chunk bytes that tests compare
    // with, and can take more files.
    fresh = ManifestBuilder().version("2.0").entry(kFile).addFile(kFile, newContent());
    m = fresh.verifiedManifest();
  }

  // A clean root for the next case of a table.
  void restart() {
    // The old store is let go before its directory is removed. SetUp() then opens a new one with
    // no sources registered and resets m, so a case with its own manifest must assign it after
    // this call.
    store = installStore{};
    std::filesystem::remove_all(tmp.join("root"));
    std::filesystem::remove_all(tmp.join("outside"));
    SetUp();
  }
  std::string abs(std::string_view rel) const { return tmp.join("root/" + std::string(rel)); }
  void put(std::string_view name, std::string_view path, std::string_view content) {
    tmp.writeFile("root/" + folder(name) + "/" + std::string(path), content);
  }
  // rel is relative to the install root. If the open fails, the test is marked failed and an empty
  // stamp comes back, so the caller can go on.
  fileStamp stampOf(std::string_view rel) const {
    auto f = store.openRegular(rel, platform::kReadOnly, 0);
    EXPECT_TRUE(f) << f.error().message();
    return f ? f->Stamp : fileStamp{};
  }
  // own says whether the folder of m's own identity is searched, trust whether a receipt may stand
  // in for reading a file. A result that tests false means no error. The fixed 77 is there to be
  // found again as Progress::Total.
  base::Error find(bool own, bool trust, const ProgressFunc& progress = {},
                   const base::Context& ctx = base::Context::background()) {
    return findReusableChunks(store, ctx, m, own, trust, progress, 77);
  }

  // Per chunk of the new file: the path it was registered from, "" when
  // none; a source at the wrong offset fails the test.
  std::vector<std::string> sources(size_t file = 0) const {
    // Suits files whose chunks all differ. The map holds one source per digest, so a chunk that
    // occurs twice in a file would fail the offset check at its second place.
    std::vector<std::string> out;
    int64_t offset = 0;
    for (const Chunk& c : m.Files[file].Chunks) {
      auto it = store.local214.find(c.SHA256.hex());
      out.push_back(it == store.local214.end() ? "" : it->second.path);
      if (it != store.local214.end()) {
        EXPECT_EQ(it->second.offset, offset) << c.SHA256;
      }
      // The running sum of sizes is the chunk's place in the new file, and a source must lie at
      // that same offset in the old one.
      offset += c.Size;
    }
    return out;
  }
  // Folder names to what sources() gives for them ("" stays "").
  std::vector<std::string> expect(std::vector<std::string> names) const {
    // Always builds the path of kFile, so sources in other files have to be compared by hand.
    for (std::string& n : names) {
      if (!n.empty()) n = folder(n) + "/" + kFile;
    }
    return names;
  }

  // Declared before the store and so destroyed after it, since members go in reverse order.
  testsupport::TempDir tmp{"dg-reuse"};
  installStore store;
  ManifestBuilder fresh;
  Manifest m;
};

// ---- what a candidate file contributes -------------------------------------

TEST_F(LocalReuseTest, RegistersChunksFoundAtTheirOwnOffsets) {
  const std::string& n = newContent();
  // Folders are named by a hex digest because other names are not taken for releases; the text
  // hashed does not matter.
  const std::string o = base::sha256Hex("old");
  struct Case {
    const char* name;
    std::string path;
    std::string content;
    std::vector<std::string> want;
  } cases[] = {
      {"identical", kFile, n, {o, o, o, o, o}},
      {"last chunk differs", kFile, garble(n, 4), {o, o, o, o, ""}},
      {"middle chunk differs", kFile, garble(n, 1), {o, "", o, o, o}},
      // Chunk 2 is only partly there.
      {"candidate shorter", kFile, n.substr(0, 2 * kDefaultChunkSize + 50), {o, o, "", "", ""}},
      {"same bytes shifted", kFile, "x" + n, {"", "", "", "", ""}},
      {"no file at that path", "data/b.pak", n, {"", "", "", "", ""}},
  };
  // Offsets decide, not just content: with one byte put in front, the same bytes are all present,
  // yet each chunk starts one byte late and none is found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    put(o, c.path, c.content);
    ASSERT_FALSE(find(false, false));
    EXPECT_EQ(sources(), expect(c.want));
    // A source found by hashing carries no receipt mark, but does carry the file's stamp, by which
    // a later change can be noticed.
    for (const auto& [digest, src] : store.local214) {
      EXPECT_FALSE(src.receipt);
      EXPECT_EQ(src.stamp, stampOf(src.path));
    }
    EXPECT_FALSE(store.receiptReuse);
  }
}

TEST_F(LocalReuseTest, FirstSourceStaysOwnFolderThenNewest) {
  const std::string older = base::sha256Hex("older"), newer = base::sha256Hex("newer");
  // The own folder lacks just chunk 0, so that chunk has to come from elsewhere, while the others
  // must not be replaced by the equally good copies in the older releases.
  put(m.Identity, kFile, garble(newContent(), 0));
  put(older, kFile, newContent());
  put(newer, kFile, newContent());
  // Folder times are set after the files are in place, because creating entries in a folder moves
  // its modification time.
  setMtime(abs(folder(older)), 100 * kSecond);
  setMtime(abs(folder(newer)), 200 * kSecond);

  ASSERT_FALSE(find(true, false));
  const std::string& s = m.Identity;
  EXPECT_EQ(sources(), expect({newer, s, s, s, s}));

  // A source once registered stays, so the first search's results would hide those of the second.
  store.local214.clear();
  // The own folder was never given an old time and is the newest of the three, yet with own false
  // it is left out.
  ASSERT_FALSE(find(false, false));
  EXPECT_EQ(sources(), expect({newer, newer, newer, newer, newer}));
}

TEST_F(LocalReuseTest, ReadsOnlyTheTwoNewestOtherFolders) {
  // Folder k holds only chunk k of the new file.
  std::vector<std::string> names;
  // Seconds per folder: 400 and 300 make folders 0 and 2 the newest two, so chunks 0 and 2 are
  // found and chunks 1 and 3 are not. Chunk 4 is in none of the folders.
  const int64_t times[] = {400, 100, 300, 200};
  for (size_t k = 0; k < 4; ++k) {
    names.push_back(base::sha256Hex(fmt::format("old{}", k)));
    std::string content = newContent();
    for (size_t i = 0; i < 5; ++i)
      if (i != k) content = garble(content, i);
    put(names[k], kFile, content);
  }
  // A separate loop, so that no later write can move a folder time already set.
  for (size_t k = 0; k < 4; ++k) setMtime(abs(folder(names[k])), times[k] * kSecond);

  std::vector<Progress> events;
  ASSERT_FALSE(find(false, false, [&](const Progress& p) { events.push_back(p); }));
  EXPECT_EQ(sources(), expect({names[0], "", names[2], "", ""}));

  // Guards front() and back() below, and asks for an event at the start and another at the end.
  ASSERT_GE(events.size(), 2u);
  const int64_t size = static_cast<int64_t>(newContent().size());
  for (const Progress& p : events) {
    EXPECT_EQ(p.Phase, phaseLocalVerify);
    EXPECT_EQ(p.Total, 77);
    // Two folders with one full-size file each. Bytes count as processed whether or not their
    // chunk matches, so the last event reaches this total.
    EXPECT_EQ(p.ProcessTotal, 2 * size);
  }
  EXPECT_EQ(events.front().ProcessedBytes, 0);
  EXPECT_EQ(events.back().ProcessedBytes, 2 * size);
}

// Chunks are hashed a few at once; what gets registered is still what one
// chunk after another, in manifest order, would register.
TEST_F(LocalReuseTest, DigestFoundTwiceKeepsTheFirstMatchInManifestOrder) {
  const std::string x = noise(kDefaultChunkSize, "x"), y = noise(kDefaultChunkSize, "y");
  const std::string z = noise(kDefaultChunkSize, "z"), bad = noise(kDefaultChunkSize, "bad");
  // x occurs three times: in a.bin at offsets 0 and 2 * size, and in b.bin at offset size. The
  // cases spoil the earlier copies one by one, so the registered place moves to the next good one.
  const Manifest twice = ManifestBuilder()
                             .version("2.0")
                             .entry("data/a.bin")
                             .addFileChunks("data/a.bin", {x, y, x})
                             .addFileChunks("data/b.bin", {z, x})
                             .verifiedManifest();
  const std::string o = base::sha256Hex("old");
  const std::string a = folder(o) + "/data/a.bin", b = folder(o) + "/data/b.bin";
  const int64_t size = static_cast<int64_t>(kDefaultChunkSize);
  struct Case {
    const char* name;
    std::string a, b;  // the old folder's files
    std::string path;  // where x is registered from
    int64_t offset;
  } cases[] = {
      {"every copy right", x + y + x, z + x, a, 0},
      {"first copy wrong", bad + y + x, z + x, a, 2 * size},
      {"both copies in a wrong", bad + y + bad, z + x, b, size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Has to follow restart(), which sets m back to the one-file release.
    m = twice;
    put(o, "data/a.bin", c.a);
    put(o, "data/b.bin", c.b);
    ASSERT_FALSE(find(false, false));
    // Looked up directly, because sources() expects a separate offset for each place of a chunk.
    auto it = store.local214.find(base::sha256Hex(x));
    ASSERT_NE(it, store.local214.end());
    EXPECT_EQ(it->second.path, c.path);
    EXPECT_EQ(it->second.offset, c.offset);
    // z comes from the second file in each case, so a spoiled chunk in a.bin does not end the look
    // at the folder.
    EXPECT_EQ(store.local214.at(base::sha256Hex(z)).path, b);
  }
}

// A refused file ends the look at its folder, also when it comes after more
// files than are opened at once: those before it count, those after do not.
TEST_F(LocalReuseTest, RefusedFileStopsItsFolderWhereverItIs) {
  // Files 0 to 65 are to count, 66 is the refused one, and 67 to 69 are intact but must be left
  // out.
  constexpr size_t kFiles = 70, kRefused = 66;
  ManifestBuilder b;
  b.version("2.0").entry("data/f00.bin");
  const std::string o = base::sha256Hex("old");
  tmp.writeFile("outside/f.bin", "outside");
  for (size_t i = 0; i < kFiles; ++i) {
    // Two digits keep the order by name equal to the order by number.
    const std::string path = fmt::format("data/f{:02}.bin", i);
    // The path seeds the bytes, so the files have different digests and a chunk found can be
    // traced to one file.
    const std::string content = noise(100, path);
    b.addFile(path, content);
    if (i != kRefused) {
      put(o, path, content);
    } else {
      tmp.makeDir("root/" + folder(o) + "/data");
      // The link leads to a real file, so what is tested is the refusal of a link and not a file
      // that isn't there.
      ASSERT_EQ(::symlink(tmp.join("outside/f.bin").c_str(), abs(folder(o) + "/" + path).c_str()),
                0);
    }
  }
  m = b.verifiedManifest();
  ASSERT_FALSE(find(false, false));
  for (size_t i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(m.Files[i].Path);
    // The index in the manifest decides: 65 must be registered, 66 and 67 must not.
    EXPECT_EQ(store.local214.contains(m.Files[i].Chunks[0].SHA256.hex()), i < kRefused);
  }
}

TEST_F(LocalReuseTest, PicksOnlyRealReleaseFolders) {
  // Only the upper-case folder is a candidate; it alone holds chunk 0.
  std::string upper = base::sha256Hex("upper");
  // Upper-case hex digits must be accepted in a folder name as well.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // Chunks 1 to 4 are spoiled here, while the decoys below hold the full content. If one of them
  // were read, those chunks would show up as found.
  put(upper, kFile, garble(garble(garble(garble(newContent(), 1), 2), 3), 4));
  put("not-a-release", kFile, newContent());
  tmp.writeFile("outside/" + kFile, newContent());
  // The name would pass, but the entry is a link to a folder, and the next one is a plain file.
  ASSERT_EQ(::symlink(tmp.join("outside").c_str(), abs(folder(base::sha256Hex("ln"))).c_str()), 0);
  tmp.writeFile("root/" + folder(base::sha256Hex("file")), newContent());
  // A file link inside a candidate is refused and ignored too.
  const std::string other = base::sha256Hex("other");
  tmp.makeDir("root/" + folder(other) + "/data");
  ASSERT_EQ(
      ::symlink(tmp.join("outside/" + kFile).c_str(), abs(folder(other) + "/" + kFile).c_str()), 0);
  // One nanosecond after the epoch makes this folder older than the upper-case one. Both still fit
  // in the two folders that are read.
  setMtime(abs(folder(other)), 1);

  ASSERT_FALSE(find(false, false));
  EXPECT_EQ(sources(), expect({upper, "", "", "", ""}));
}

// A link among the other folders is just passed over, but in the place of the release's own folder
// it ends the search with an error.
TEST_F(LocalReuseTest, OwnFolderAsLinkFailsTheSearch) {
  tmp.writeFile("outside/" + kFile, newContent());
  ASSERT_EQ(::symlink(tmp.join("outside").c_str(), abs(folder(m.Identity)).c_str()), 0);
  base::Error err = find(true, false);
  EXPECT_TRUE(base::is(err, ErrUnsafeClientInstallPath)) << err.message();
  EXPECT_TRUE(store.local214.empty());
}

TEST_F(LocalReuseTest, MissingVersionsFolderIsAnError) {
  // The folder is still empty here, so a plain remove is enough. Its absence is reported, not
  // treated as a search that found nothing.
  std::filesystem::remove(abs("versions"));
  base::Error err = find(false, false);
  EXPECT_TRUE(platform::isNotFound(err)) << err.message();
}

// ---- receipts --------------------------------------------------------------

// An older release laid out with its receipt, as an install leaves it.
class LocalReuseReceiptTest : public LocalReuseTest {
 protected:
  // The files have to be on disk before inspectVersion(), as the receipt records their stamps. A
  // file touched after this call no longer matches its receipt.
  void install(const ManifestBuilder& b) {
    oldM = b.verifiedManifest();
    for (const auto& [path, content] : b.contents()) put(oldM.Identity, path, content);
    auto receipt = inspectVersion(store, folder(oldM.Identity), oldM);
    ASSERT_TRUE(receipt) << receipt.error().message();
    ASSERT_FALSE(writeReceipt(store, oldM.Identity, *receipt));
  }
  // Valid only after install(), which sets oldM.
  std::string oldFile() const { return abs(folder(oldM.Identity) + "/" + kFile); }

  Manifest oldM;
};

TEST_F(LocalReuseReceiptTest, UnchangedFileIsTakenUnread) {
  install(ManifestBuilder().entry(kFile).addFile(kFile, newContent()));
  // Other bytes under the same stamp: only a reader would notice.
  const fileStamp before = stampOf(folder(oldM.Identity) + "/" + kFile);
  overwriteInPlace(oldFile(), garble(newContent(), 2));
  setMtime(oldFile(), before.ModifiedNS);
  // Checks the premise: with a different stamp the file would be hashed, and the test would no
  // longer show that it was left unread.
  ASSERT_EQ(stampOf(folder(oldM.Identity) + "/" + kFile), before);

  std::vector<Progress> events;
  ASSERT_FALSE(find(false, true, [&](const Progress& p) { events.push_back(p); }));
  const std::string& o = oldM.Identity;
  // Chunk 2 is registered although its bytes are wrong by now, which can only happen if the file
  // was not read.
  EXPECT_EQ(sources(), expect({o, o, o, o, o}));
  for (const auto& [digest, src] : store.local214) {
    EXPECT_TRUE(src.receipt);
    EXPECT_EQ(src.stamp, before);
  }
  EXPECT_TRUE(store.receiptReuse);
  // One jump to the end, no reads counted on the way.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].ProcessedBytes, static_cast<int64_t>(newContent().size()));

  // Without trust the same file is read and its changed chunk found out.
  store.local214.clear();
  // Cleared by hand, so that the check at the end shows what the second search did.
  store.receiptReuse = false;
  ASSERT_FALSE(find(false, false));
  EXPECT_EQ(sources(), expect({o, o, "", o, o}));
  EXPECT_FALSE(store.receiptReuse);
}

TEST_F(LocalReuseReceiptTest, OwnFolderIsHashedWhateverItsReceipt) {
  install(fresh);
  // fresh is the release being searched for, so the receipt lies under the own identity.
  ASSERT_EQ(oldM.Identity, m.Identity);
  const fileStamp before = stampOf(folder(m.Identity) + "/" + kFile);
  overwriteInPlace(oldFile(), garble(newContent(), 2));
  setMtime(oldFile(), before.ModifiedNS);

  ASSERT_FALSE(find(true, true));
  const std::string& s = m.Identity;
  // Although trust is on and the stamp matches the receipt, the changed chunk 2 is noticed, so the
  // own folder was read.
  EXPECT_EQ(sources(), expect({s, s, "", s, s}));
  EXPECT_FALSE(store.receiptReuse);
}

TEST_F(LocalReuseReceiptTest, ReceiptThatDoesNotVouchMeansHashing) {
  struct Case {
    const char* name;
    std::string oldContent;
    bool touch;  // move the file's time after the receipt was written
    std::vector<bool> want;
  } cases[] = {
      {"modification time changed", newContent(), true, {1, 1, 1, 1, 1}},
      {"receipt of another file", garble(newContent(), 4), false, {1, 1, 1, 1, 0}},
  };
  // In the first case the stamp is off by one nanosecond, and hashing still finds all five chunks.
  // In the second the stamp fits, but the receipt is for a file whose last chunk differs, so
  // hashing finds four.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    install(ManifestBuilder().entry(kFile).addFile(kFile, c.oldContent));
    if (c.touch) setMtime(oldFile(), stampOf(folder(oldM.Identity) + "/" + kFile).ModifiedNS + 1);
    ASSERT_FALSE(find(false, true));
    std::vector<std::string> want;
    for (bool w : c.want) want.push_back(w ? oldM.Identity : "");
    EXPECT_EQ(sources(), expect(want));
    // Trust was allowed but not used, so neither the sources nor the store may carry the receipt
    // mark.
    for (const auto& [digest, src] : store.local214) EXPECT_FALSE(src.receipt);
    EXPECT_FALSE(store.receiptReuse);
  }
}

TEST_F(LocalReuseReceiptTest, ReusableReceiptRefusesDoubtfulReceipts) {
  install(ManifestBuilder().entry(kFile).addFile(kFile, newContent()).addFile("b.txt", "bee"));
  auto good = readReceipt(store, oldM.Identity);
  ASSERT_TRUE(good) << good.error().message();
  // The entries come keyed by path, which is why a receipt naming one path twice is refused below.
  auto entries = reusableReceipt(store, oldM.Identity);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at("b.txt").SHA256, base::sha256Hex("bee"));
  EXPECT_EQ(entries->at(kFile).Stamp, stampOf(folder(oldM.Identity) + "/" + kFile));

  struct Case {
    const char* name;
    std::function<void(installReceipt&)> spoil;
  } cases[] = {
      {"schema 2", [](installReceipt& r) { r.Schema = 2; }},
      {"another identity", [](installReceipt& r) { r.Identity = base::sha256Hex("x"); }},
      {"path twice", [](installReceipt& r) { r.Files[1].Path = r.Files[0].Path; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a copy of the good receipt, so it has a single flaw.
    installReceipt r = *good;
    c.spoil(r);
    // The writer takes these receipts without complaint; refusing them is left to
    // reusableReceipt().
    ASSERT_FALSE(writeReceipt(store, oldM.Identity, r));
    EXPECT_FALSE(reusableReceipt(store, oldM.Identity));
  }
  // Broken JSON is written straight to the file, since writeReceipt() starts from a receipt
  // object. Unreadable and absent receipts give the same empty result.
  tmp.writeFile("root/.ready/" + oldM.Identity + ".json", "{");
  EXPECT_FALSE(reusableReceipt(store, oldM.Identity));
  EXPECT_FALSE(reusableReceipt(store, base::sha256Hex("none")));
}

// ---- changes and cancellation while searching ------------------------------

TEST_F(LocalReuseTest, FileChangedWhileHashedContributesNothing) {
  fresh.addFile("data/b.pak", noise(3 * kDefaultChunkSize, "b"));
  // SetUp() took m before the second file was added, so it is taken again.
  m = fresh.verifiedManifest();
  const std::string o = base::sha256Hex("old");
  put(o, kFile, newContent());
  put(o, "data/b.pak", fresh.contents().at("data/b.pak"));
  bool touched = false;
  auto touch = [&](const Progress& p) {
    // The first event reports zero bytes, before any hashing is counted. Waiting for a later one
    // puts the change in the middle of the work, and the flag makes it happen once.
    if (p.ProcessedBytes == 0 || touched) return;
    touched = true;
    setMtime(abs(folder(o) + "/" + kFile), 5 * kSecond);
  };
  ASSERT_FALSE(find(false, false, touch));
  EXPECT_TRUE(touched);
  // Chunks that matched before the change are dropped too. Unlike a refused file, a changed one
  // does not stop its folder: all three chunks of b.pak are still found.
  EXPECT_EQ(sources(0), expect({"", "", "", "", ""}));
  EXPECT_EQ(sources(1), std::vector<std::string>(3, folder(o) + "/data/b.pak"));
}

TEST_F(LocalReuseTest, CancellationIsReturnedFromAnyCandidate) {
  put(base::sha256Hex("old"), kFile, newContent());
  base::Context ctx = base::Context::background().withCancel();
  auto cancel = [&](const Progress& p) {
    // Cancels from inside the search, once some bytes have been hashed.
    if (p.ProcessedBytes > 0) ctx.cancel();
  };
  base::Error err = find(false, false, cancel, ctx);
  EXPECT_EQ(err, base::ErrCanceled) << err.message();
  // What was hashed before the cancellation must not be left registered.
  EXPECT_TRUE(store.local214.empty());
}

// ---- reading a chunk for the assembly --------------------------------------

std::string readAll(base::Reader& r) {
  // Reads in pieces of up to 1000 bytes until a read returns zero. A read error marks the test
  // failed and returns what came so far.
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = r.read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(LocalReuseTest, ChunkReaderReadsTheLocalSourceWhileUnchanged) {
  const std::string o = base::sha256Hex("old");
  put(o, kFile, newContent());
  ASSERT_FALSE(find(false, false));
  // The second chunk begins at kDefaultChunkSize, so reading from the start of the file would give
  // the wrong bytes.
  const Chunk& c = m.Files[0].Chunks[1];

  auto opened = chunkReader214(store, c.Size, c.SHA256.hex());
  ASSERT_TRUE(opened) << opened.error().message();
  // The reader must keep working after its OpenedChunk has been moved.
  OpenedChunk moved = std::move(*opened);
  EXPECT_EQ(readAll(moved.Reader), fresh.chunks().at(c.SHA256.hex()));

  // The bytes stay the same; the new time alone makes the registered stamp stale and the chunk
  // refused.
  setMtime(abs(folder(o) + "/" + kFile), 5 * kSecond);
  auto changed = chunkReader214(store, c.Size, c.SHA256.hex());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), ErrLocalGameFileChanged);
  EXPECT_EQ(changed.error().message(), "local game file changed during repair");

  // The source is still registered, but a file that is gone gives a not-found error, not the
  // changed one.
  std::filesystem::remove(abs(folder(o) + "/" + kFile));
  auto gone = chunkReader214(store, c.Size, c.SHA256.hex());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(platform::isNotFound(gone.error())) << gone.error().message();
}

TEST_F(LocalReuseTest, ChunkReaderReadsTheCacheOneBytePastTheSize) {
  const Chunk& c = m.Files[0].Chunks[0];
  // No search is run here, so nothing is registered and the chunk has to come from the cache,
  // where its digest is its file name.
  const std::string cached = "root/.chunks/" + c.SHA256.hex();
  tmp.writeFile(cached, fresh.chunks().at(c.SHA256.hex()));

  auto opened = chunkReader214(store, c.Size, c.SHA256.hex());
  ASSERT_TRUE(opened) << opened.error().message();
  // A chunk that grows after the check shows one byte too many.
  std::ofstream(tmp.join(cached), std::ios::binary | std::ios::app) << "more";
  EXPECT_EQ(readAll(opened->Reader), fresh.chunks().at(c.SHA256.hex()) + "m");

  // The file is now four bytes too long, which a new open notices before anything is read.
  auto grown = chunkReader214(store, c.Size, c.SHA256.hex());
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), ErrCachedChunkChangedSize);
  EXPECT_EQ(grown.error().message(), "cached chunk changed size");

  const Chunk& absent = m.Files[0].Chunks[1];
  auto missing = chunkReader214(store, absent.Size, absent.SHA256.hex());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().message();
}

}  // namespace
}  // namespace clientdist
