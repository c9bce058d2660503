/*
 * Exercises cache cleanup on a real temporary directory: tests lay out files under a store root,
 * call a cleanup function and then look at what is left on disk. The fixture builds one small
 * release, and its manifest decides which paths a cleanup may delete; anything else counts as
 * foreign and has to survive. A sibling folder outside the root reveals deletions that escape
 * through links or parent paths. Calls returning base::Error are true on failure, so EXPECT_FALSE
 * around them asserts success, whereas openInstallStore, store.lock and HoldUse give results that
 * are true on success.
 */
#include "clientdist/cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "clientdist/cache_files.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"

namespace clientdist {
namespace {

using testsupport::ManifestBuilder;
using testsupport::noise;

constexpr int64_t kSecond = 1'000'000'000;
// Each nonce has 32 hex digits, the length a stage or quarantine folder name needs after its
// hyphen. Sorted as text the order is C, A, B, which differs from the age order
// VerifiedCleanupTest sets up.
const std::string kNonceA = "0123456789abcdef0123456789abcdef";
const std::string kNonceB = "fedcba9876543210fedcba9876543210";
const std::string kNonceC = "00000000000000000000000000000001";

// Splits nanoseconds into whole seconds and a remainder, so 3 * kSecond becomes {3, 0}. UTIME_OMIT
// leaves the access time alone, and the no-follow flag stamps a link itself, not its target. A
// failed ASSERT here returns only from this helper; the calling test carries on.
void setMtime(const std::string& abs, int64_t ns) {
  timespec ts[2] = {{0, UTIME_OMIT}, {ns / kSecond, ns % kSecond}};
  ASSERT_EQ(::utimensat(AT_FDCWD, abs.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << abs;
}

// Maps each noise byte to one hex digit by its remainder modulo 16. The cast matters where char is
// signed: a byte of -1 becomes 255 and picks 'f', while -1 % 16 would index before the string.
// Tests call this again with the same seed to find a file they made earlier, so the result must be
// repeatable.
std::string hexName(std::string_view seed, size_t n) {
  std::string out;
  for (char c : noise(n, seed)) out += "0123456789abcdef"[static_cast<unsigned char>(c) % 16];
  return out;
}

// Gives each test a fresh root, an opened store and a three-file release. The helpers take paths
// relative to root, except link targets, which are passed through as given.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.makeDir("root");
    tmp.makeDir("outside");
    // Links planted by the tests point at this file, and outsideIntact compares its content to
    // detect a cleanup that wrote or deleted through a link.
    tmp.writeFile("outside/target", "keep me");
    auto s = openInstallStore(tmp.join("root"), false);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    release = ManifestBuilder()
                  .entry("bin/game.exe")
                  .addFile("bin/game.exe", noise(5000, "exe"))
                  .addFile("data/maps/one.pak", noise(3000, "pak"))
                  .addFile("readme.txt", "hello");
    m = release.verifiedManifest();
  }

  std::string abs(std::string_view rel) const { return tmp.join("root/" + std::string(rel)); }
  void put(std::string_view rel, std::string_view content = "x") const {
    tmp.writeFile("root/" + std::string(rel), content);
  }
  bool has(std::string_view rel) const { return tmp.exists("root/" + std::string(rel)); }
  // Creates missing parent folders first, since create_symlink does not. It throws if the path
  // already exists, so a test that repeats a layout must clear the old link beforehand.
  void link(std::string_view rel, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(abs(rel)).parent_path());
    std::filesystem::create_symlink(target, abs(rel));
  }
  // Builds the only name form the cleanup functions accept for a copy: folder, release identity,
  // hyphen, nonce.
  std::string backup(std::string_view dir, std::string_view nonce) const {
    return fmt::format("{}/{}-{}", dir, m.Identity, nonce);
  }
  // Every file of the release under folder.
  void fill(std::string_view folder) const {
    for (const auto& [path, content] : release.contents())
      put(fmt::format("{}/{}", folder, path), content);
  }
  // Checks presence only, not content, and ignores extra files, so it still holds for a copy with
  // foreign files added.
  bool holdsAll(std::string_view folder) const {
    for (const auto& [path, content] : release.contents())
      if (!has(fmt::format("{}/{}", folder, path))) return false;
    return true;
  }
  bool outsideIntact() const { return tmp.readFile("outside/target") == "keep me"; }
  std::string firstChunk() const { return m.Files[0].Chunks[0].SHA256.hex(); }

  testsupport::TempDir tmp{"dg-cleanup"};
  installStore store;
  ManifestBuilder release;
  Manifest m;
};

// ---- removeStage213 / removeOwnedTree213 -------------------------------------

TEST_F(CleanupTest, StageOfOnlyOwnedEntriesIsRemoved) {
  // The cases can share one folder name because each must end with the folder gone. Removing
  // data/maps/one.pak leaves data/maps empty, which shows that an empty folder on the path to a
  // release file counts as owned.
  struct Case {
    const char* name;
    std::string folder;
    std::vector<std::string> missing;  // release files left out of the copy
  } cases[] = {
      {"complete stage", backup(kStagingDir, kNonceA), {}},
      {"partial stage with an empty owned folder",
       backup(kStagingDir, kNonceA),
       {"data/maps/one.pak", "readme.txt"}},
      {"quarantine copy", backup(kQuarantineDir, kNonceA), {}},
      {"upper-case nonce", backup(kStagingDir, "0123456789ABCDEF0123456789ABCDEF"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.folder);
    for (const std::string& p : c.missing) std::filesystem::remove(abs(c.folder + "/" + p));
    EXPECT_FALSE(removeStage213(store, c.folder, m));
    EXPECT_FALSE(has(c.folder));
  }
}

TEST_F(CleanupTest, StageWithForeignEntryIsKeptWhole) {
  // Three kinds of foreign entry: a file inside an owned folder, a folder standing where a release
  // file belongs, and an empty folder the release never mentions.
  for (std::string extra : {"data/notes.txt", "data/maps/one.pak/inner", "saved/"}) {
    SCOPED_TRACE(extra);
    const std::string stage = backup(kStagingDir, kNonceA);
    fill(stage);
    if (extra.ends_with('/')) {
      tmp.makeDir("root/" + stage + "/" + extra);
    } else if (extra.find("one.pak/") != std::string::npos) {
      // A folder where a release file belongs, holding something of its own.
      std::filesystem::remove(abs(stage + "/data/maps/one.pak"));
      // The path now runs through one.pak as a folder, which only works because the file of that
      // name was removed just above.
      put(stage + "/" + extra);
    } else {
      put(stage + "/" + extra);
    }
    base::Error err = removeStage213(store, stage, m);
    EXPECT_TRUE(base::is(err, ErrUnownedCachePath)) << err.message();
    EXPECT_EQ(err.message(), "unowned cache path retained");
    // One foreign entry keeps the whole stage, release files included. The ownership check
    // therefore has to finish before the first deletion.
    EXPECT_TRUE(has(stage + "/" + extra));
    EXPECT_TRUE(has(stage + "/bin/game.exe"));
    EXPECT_TRUE(has(stage + "/readme.txt"));
    // Clears the stage so the foreign entry of this round cannot cause the refusal in the next
    // one.
    std::filesystem::remove_all(abs(kStagingDir));
  }
}

TEST_F(CleanupTest, WrongStageNamesAreRefusedAndLeftAlone) {
  // Has the right length for an identity but belongs to another release, so a check of the form
  // alone would let it through.
  const std::string other = std::string(64, 'a');
  // Each name breaks one part of the expected form: foreign identity, 31-digit nonce, 32
  // characters ending in the non-hex 'g', missing hyphen, a path below the stage, the wrong parent
  // folder, an extra level, and no parent folder at all.
  const std::string folders[] = {
      fmt::format("{}/{}-{}", kStagingDir, other, kNonceA),
      fmt::format("{}/{}-{}", kStagingDir, m.Identity, kNonceA.substr(1)),
      fmt::format("{}/{}-{}g", kStagingDir, m.Identity, kNonceA.substr(1)),
      fmt::format("{}/{}{}", kStagingDir, m.Identity, kNonceA),
      fmt::format("{}/{}-{}/bin", kStagingDir, m.Identity, kNonceA),
      fmt::format("{}/{}-{}", kVersionsDir, m.Identity, kNonceA),
      fmt::format("{}/x/{}-{}", kQuarantineDir, m.Identity, kNonceA),
      fmt::format("{}-{}", m.Identity, kNonceA),
  };
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    // The folders hold nothing but release files, so the name is the only ground for refusal. Both
    // removal functions must apply the same name rule.
    fill(folder);
    EXPECT_EQ(removeStage213(store, folder, m), ErrUnsafeClientInstallPath);
    EXPECT_EQ(trimBackup215(store, base::Context::background(), folder, m),
              ErrUnsafeClientInstallPath);
    EXPECT_TRUE(holdsAll(folder));
  }
}

TEST_F(CleanupTest, OwnedTreeStaysInsideTheRoot) {
  // Same name and content as a release file, so a removal that reached ../outside would treat it
  // as owned and delete it.
  tmp.writeFile("outside/readme.txt", "hello");
  // The empty name and "." mean the root itself, and "a/../.." climbs out only once it is
  // resolved. "..hidden" would stay inside the root but is refused too.
  for (const char* folder : {"", ".", "..", "../outside", "a/../..", "..hidden"}) {
    SCOPED_TRACE(folder);
    base::Error err = removeOwnedTree213(store, folder, m);
    EXPECT_TRUE(base::is(err, ErrUnsafeClientInstallPath)) << err.message();
  }
  EXPECT_TRUE(tmp.exists("outside/readme.txt"));
  EXPECT_TRUE(tmp.exists("root"));
  EXPECT_FALSE(removeOwnedTree213(store, backup(kStagingDir, kNonceA), m)) << "missing is fine";
}

// Covers a link in both positions: the stage folder itself, and a release file inside a real
// stage. The second must be found before anything is deleted, which is why bin/game.exe has to
// survive.
TEST_F(CleanupTest, OwnedTreeNeverFollowsLinks) {
  tmp.makeDir("outside/tree");
  tmp.writeFile("outside/tree/readme.txt", "hello");
  const std::string stage = backup(kStagingDir, kNonceA);
  const std::string other = backup(kStagingDir, kNonceB);
  link(stage, tmp.join("outside/tree"));
  fill(other);
  std::filesystem::remove(abs(other + "/readme.txt"));
  link(other + "/readme.txt", tmp.join("outside/target"));

  for (const std::string& folder : {stage, other}) {
    base::Error err = removeStage213(store, folder, m);
    EXPECT_TRUE(base::is(err, ErrUnsafeClientInstallPath)) << err.message();
  }
  EXPECT_TRUE(tmp.exists("outside/tree/readme.txt"));
  EXPECT_TRUE(outsideIntact());
  EXPECT_TRUE(has(other + "/bin/game.exe")) << "nothing deleted before the walk passed";
  EXPECT_TRUE(has(other + "/readme.txt"));
}

// ---- prepareCache213 ---------------------------------------------------------

TEST_F(CleanupTest, PrepareKeepsWhatTheReleaseNeeds) {
  const std::string wanted = firstChunk();
  const std::string unwanted = hexName("unwanted", 64);
  const std::string upperUnwanted = hexName("upper", 64);
  // An upper-case digest still counts as a chunk name, so this file is expected to go like the
  // lower-case unwanted one.
  const std::string upper = [&] {
    std::string s = upperUnwanted;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    bool resume;
    bool wantedResumeKept;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resume ? "resume on" : "resume off");
    // Starts each round with an empty chunk folder. The first round leaves its link in place, and
    // creating it again would throw.
    std::filesystem::remove_all(abs(kChunksDir));
    const std::string ch = std::string(kChunksDir) + "/";
    // Mixes names that fit the cache's forms with near misses: a .part- name with 31 digits and a
    // .resume- name with a trailing 'x' do not fit and must be kept.
    for (const std::string& name : std::vector<std::string>{
             wanted, unwanted, upper, ".resume-" + wanted, ".resume-" + unwanted,
             ".part-" + kNonceA, ".part-" + kNonceA.substr(1), "notes.txt",
             ".resume-" + wanted + "x"})
      put(ch + name);
    // A folder and a link whose names look like unwanted chunks. Both stay, so a matching name is
    // not enough: the entry must also be a regular file.
    const std::string digestFolder = hexName("folder", 64);
    tmp.makeDir("root/" + ch + digestFolder);
    const std::string linked = hexName("linked", 64);
    link(ch + linked, tmp.join("outside/target"));
    const std::string stage = backup(kStagingDir, kNonceA);
    const std::string otherStage = fmt::format("{}/{}-{}", kStagingDir, hexName("o", 64), kNonceA);
    // "-00" sorts before "-0123...", so in name order this entry comes ahead of the valid stage.
    // The valid stage must still be removed, meaning a bad name is skipped and does not end the
    // sweep.
    const std::string odd = fmt::format("{}/{}-00", kStagingDir, m.Identity);  // listed first
    fill(stage);
    fill(otherStage);
    fill(odd);

    // With resume off, even the partial download of a chunk this release needs is dropped; the
    // finished chunk is kept either way.
    store.download.Resume = c.resume;
    prepareCache213(store, m);

    EXPECT_TRUE(has(ch + wanted));
    EXPECT_EQ(has(ch + ".resume-" + wanted), c.wantedResumeKept);
    for (const std::string& gone : {unwanted, upper, ".resume-" + unwanted, ".part-" + kNonceA})
      EXPECT_FALSE(has(ch + gone)) << gone;
    for (const std::string& kept : {".part-" + kNonceA.substr(1), std::string("notes.txt"),
                                    ".resume-" + wanted + "x", digestFolder, linked})
      EXPECT_TRUE(has(ch + kept)) << kept;
    EXPECT_TRUE(outsideIntact());
    EXPECT_FALSE(has(stage));
    EXPECT_TRUE(holdsAll(otherStage)) << "another release's stage is not ours to judge";
    EXPECT_TRUE(holdsAll(odd)) << "a name of the wrong form is skipped";
  }
}

// ---- cleanupVerified213 / cleanupWithUnexpected215 ---------------------------

class VerifiedCleanupTest : public CleanupTest {
 protected:
  // Adds a used cache to the base fixture: chunks, partial downloads, one stage and three
  // quarantine copies, the oldest of which also holds a file that is not in the release.
  void SetUp() override {
    CleanupTest::SetUp();
    const std::string ch = std::string(kChunksDir) + "/";
    for (const std::string& name :
         std::vector<std::string>{firstChunk(), unwanted, ".part-" + kNonceA,
                                  ".resume-" + firstChunk(), ".resume-" + unwanted, "notes.txt"})
      put(ch + name);
    link(ch + hexName("linked", 64), tmp.join("outside/target"));
    stage = backup(kStagingDir, kNonceA);
    newer = backup(kQuarantineDir, kNonceA);
    older = backup(kQuarantineDir, kNonceB);
    oldest = backup(kQuarantineDir, kNonceC);
    for (const std::string& f : {stage, newer, older, oldest}) fill(f);
    put(oldest + "/data/player.cfg");
    // Times are set last because creating entries in a folder updates its modification time. The
    // copies were created newest first, so without these stamps their real times would give the
    // opposite order.
    setMtime(abs(newer), 3 * kSecond);
    setMtime(abs(older), 2 * kSecond);
    setMtime(abs(oldest), 1 * kSecond);
  }

  // After a verified install the release's own chunks and its resume file go as well, the reverse
  // of prepareCache213, which keeps them. The resume file of a chunk outside this release stays
  // here, though prepareCache213 removes it.
  void expectCleaned() const {
    const std::string ch = std::string(kChunksDir) + "/";
    for (const std::string& gone :
         {firstChunk(), unwanted, ".part-" + kNonceA, ".resume-" + firstChunk()})
      EXPECT_FALSE(has(ch + gone)) << gone;
    EXPECT_TRUE(has(ch + ".resume-" + unwanted));
    EXPECT_TRUE(has(ch + "notes.txt"));
    EXPECT_TRUE(has(ch + hexName("linked", 64)));
    EXPECT_TRUE(outsideIntact());
    EXPECT_FALSE(has(stage));
    EXPECT_TRUE(holdsAll(newer)) << "the newest copy stays whole";
    EXPECT_FALSE(has(older));
    // A quarantine copy with a foreign file is trimmed, not kept whole as removeStage213 would:
    // release files and emptied folders go, while player.cfg and the data folder holding it
    // remain.
    EXPECT_TRUE(has(oldest + "/data/player.cfg"));
    EXPECT_FALSE(has(oldest + "/data/maps")) << "emptied folders go";
    EXPECT_FALSE(has(oldest + "/bin"));
  }
  void expectUntouched() const {
    EXPECT_TRUE(has(std::string(kChunksDir) + "/" + firstChunk()));
    for (const std::string& f : {stage, newer, older, oldest}) EXPECT_TRUE(holdsAll(f)) << f;
  }

  // Initialised with the object, before SetUp runs, so SetUp can already use it for file names.
  const std::string unwanted = hexName("unwanted", 64);
  std::string stage, newer, older, oldest;
};

TEST_F(VerifiedCleanupTest, RemovesChunksStagesAndOlderCopies) {
  // The call's result is not used; success shows only in what is left on disk.
  cleanupVerified213(store, base::Context::background(), m);
  expectCleaned();
}

TEST_F(VerifiedCleanupTest, CancelledContextCleansNothing) {
  base::Context ctx = base::Context::background().withCancel();
  // Cancelled before the call, so the context has to be checked ahead of the first deletion.
  ctx.cancel();
  cleanupVerified213(store, ctx, m);
  expectUntouched();
}

TEST_F(VerifiedCleanupTest, UnexpectedContentCleansOnlyWhenEveryFileMatches) {
  const std::string version = fmt::format("{}/{}", kVersionsDir, m.Identity);
  fill(version);
  // The version folder has two deviations: an extra file and a changed release file. Only the
  // changed file blocks cleanup, as the second half shows by restoring readme.txt and leaving
  // foreign.dat in place.
  put(version + "/foreign.dat");
  put(version + "/readme.txt", "changed");
  cleanupWithUnexpected215(store, base::Context::background(), m);
  expectUntouched();

  put(version + "/readme.txt", "hello");
  cleanupWithUnexpected215(store, base::Context::background(), m);
  expectCleaned();
  EXPECT_TRUE(has(version + "/foreign.dat"));
  EXPECT_TRUE(holdsAll(version));
}

// ---- recordStage / reclaimRecordedStages -------------------------------------

TEST_F(CleanupTest, RecordStageWritesTheManifestOnce) {
  const std::string stage = backup(kStagingDir, kNonceA);  // written before the stage exists
  ASSERT_FALSE(recordStage(store, stage, m));
  const std::string owner = stage + ".owner";
  // The record sits beside the stage, not inside it, so it can be written before the stage folder
  // exists and is not a foreign entry within it.
  EXPECT_EQ(tmp.readFile("root/" + owner), base::json::encode(m) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(abs(owner).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Manifest other = ManifestBuilder().entry("x.exe").addFile("x.exe", "x").verifiedManifest();
  // Borrowing the identity makes the stage name valid for this second manifest, so the refusal can
  // only come from the existing record. The first record must remain byte for byte.
  other.Identity = m.Identity;
  base::Error again = recordStage(store, stage, other);
  EXPECT_TRUE(platform::isExists(again)) << again.message();
  EXPECT_EQ(tmp.readFile("root/" + owner), base::json::encode(m) + "\n");
  // A temporary file left in the ready folder would be reported here. The iterator throws if the
  // folder is missing, so recordStage must also have created it.
  for (const auto& e : std::filesystem::directory_iterator(abs(kReadyDir)))
    ADD_FAILURE() << "temporary left behind: " << e.path();

  EXPECT_EQ(recordStage(store, backup(kQuarantineDir, kNonceA), m), ErrUnsafeClientInstallPath);
}

TEST_F(CleanupTest, ReclaimRemovesWhatOwnerManifestsProve) {
  const base::Context bg = base::Context::background();
  EXPECT_FALSE(reclaimRecordedStages(store, bg)) << "no .staging yet";

  // Three recorded stages: one partly written, one with a foreign file added, and one whose folder
  // is gone. In all three the owner file is removed once the stage has been dealt with.
  const std::string clean = backup(kStagingDir, kNonceA);
  const std::string played = backup(kStagingDir, kNonceB);
  const std::string gone = backup(kStagingDir, kNonceC);
  for (const std::string& s : {clean, played, gone}) {
    fill(s);
    ASSERT_FALSE(recordStage(store, s, m));
  }
  std::filesystem::remove(abs(clean + "/readme.txt"));  // interrupted before the last file
  put(played + "/data/maps/player.cfg");
  std::filesystem::remove_all(abs(gone));
  // Has the .owner ending but no stage name in front of it, so it must be ignored.
  put(std::string(kStagingDir) + "/notes.owner");

  ASSERT_FALSE(reclaimRecordedStages(store, bg));
  EXPECT_FALSE(has(clean));
  EXPECT_FALSE(has(clean + ".owner"));
  EXPECT_TRUE(has(played + "/data/maps/player.cfg"));
  EXPECT_FALSE(has(played + "/bin"));
  EXPECT_FALSE(has(played + "/readme.txt"));
  EXPECT_FALSE(has(played + ".owner"));
  EXPECT_FALSE(has(gone + ".owner"));
  EXPECT_TRUE(has(std::string(kStagingDir) + "/notes.owner"));
}

TEST_F(CleanupTest, ReclaimLeavesDoubtfulOwnerManifests) {
  const std::string good = base::json::encode(m);
  Manifest invalid = m;
  // The manifest still encodes as JSON but names an entry that is not among its files, so parsing
  // succeeds and only validation can reject it.
  invalid.Entry = "missing.exe";
  const std::string badJSON = base::json::encode(invalid);
  struct Case {
    const char* name;
    std::string owner;  // empty: a link to outside stands where the stage should be
  } cases[] = {
      {"trailing data", good + "\n{}"},
      {"fails validation", badJSON + "\n"},
      {"not JSON", "owner"},
      {"stage is a link", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stage = backup(kStagingDir, kNonceA);
    if (c.owner.empty()) {
      tmp.makeDir("outside/tree");
      for (const auto& [path, content] : release.contents())
        tmp.writeFile("outside/tree/" + path, content);
      link(stage, tmp.join("outside/tree"));
      put(stage + ".owner", good + "\n");
    } else {
      fill(stage);
      put(stage + ".owner", c.owner);
    }
    // A doubtful record is no error for the run: the call succeeds and leaves both the record and
    // the stage as they were.
    EXPECT_FALSE(reclaimRecordedStages(store, base::Context::background()));
    EXPECT_TRUE(has(stage + ".owner"));
    EXPECT_TRUE(holdsAll(stage));
    if (c.owner.empty()) {
      EXPECT_TRUE(tmp.exists("outside/tree/readme.txt"));
      std::filesystem::remove_all(tmp.join("outside/tree"));
    }
    // remove_all deletes a link without following it, so this also clears the linked stage before
    // the next case.
    std::filesystem::remove_all(abs(kStagingDir));
  }
}

TEST_F(CleanupTest, ReclaimReadsOwnerManifestsLeniently) {
  const std::string stage = backup(kStagingDir, kNonceA);
  fill(stage);
  std::string json = base::json::encode(m);
  // Position 1 is just after the opening brace, so the unknown field becomes the first member and
  // its trailing comma joins it to the rest.
  json.insert(1, "\"Comment\":\"from a newer launcher\",");
  // Changes the key's case wherever it occurs. Both spellings are 9 characters with quotes, so the
  // replacement shifts nothing, and the search is case-sensitive, so it moves on to the next
  // match.
  for (size_t at = json.find("\"version\""); at != std::string::npos;
       at = json.find("\"version\"", at + 1))
    json.replace(at, 9, "\"VERSION\"");
  // Trailing whitespace is accepted, unlike the second JSON value in the "trailing data" case.
  put(stage + ".owner", json + "\n  \n");
  ASSERT_FALSE(reclaimRecordedStages(store, base::Context::background()));
  EXPECT_FALSE(has(stage));
  EXPECT_FALSE(has(stage + ".owner"));
}

TEST_F(CleanupTest, ReclaimStopsWhenCancelled) {
  const std::string stage = backup(kStagingDir, kNonceA);
  fill(stage);
  ASSERT_FALSE(recordStage(store, stage, m));
  base::Context ctx = base::Context::background().withCancel();
  ctx.cancel();
  // Unlike cleanupVerified213, whose result the tests do not use, this call reports the
  // cancellation to its caller.
  EXPECT_TRUE(base::is(reclaimRecordedStages(store, ctx), base::ErrCanceled));
  EXPECT_TRUE(holdsAll(stage));
  EXPECT_TRUE(has(stage + ".owner"));
}

// ---- clearCacheParts ---------------------------------------------------------

TEST_F(CleanupTest, ClearCachePartsDeletesOnlyPartFiles) {
  const base::Context bg = base::Context::background();
  EXPECT_FALSE(clearCacheParts(store, bg)) << "missing folders are skipped";

  const std::string ready = std::string(kReadyDir) + "/";
  const std::string ch = std::string(kChunksDir) + "/";
  put(ready + ".part-" + kNonceA);
  put(ready + m.Identity + ".json");
  put(ch + ".part-" + kNonceB);
  put(ch + firstChunk());
  // A folder with a valid part name is left in place, because only files are deleted.
  tmp.makeDir("root/" + ch + ".part-" + kNonceC);
  put(ready + ".part-" + kNonceC);
  // The second name raises the file's link count to 2. Deletion of such a file is refused, and the
  // error is returned after the remaining part files have been handled.
  ASSERT_EQ(::link(abs(ready + ".part-" + kNonceC).c_str(), abs("hardlink").c_str()), 0);

  base::Error err = clearCacheParts(store, bg);
  EXPECT_TRUE(base::is(err, ErrUnsafeClientInstallPath)) << err.message();
  EXPECT_TRUE(has(ready + ".part-" + kNonceC)) << "a hard-linked file is not deleted";
  EXPECT_FALSE(has(ready + ".part-" + kNonceA));
  EXPECT_FALSE(has(ch + ".part-" + kNonceB)) << "a failure does not stop the run";
  EXPECT_TRUE(has(ready + m.Identity + ".json"));
  EXPECT_TRUE(has(ch + firstChunk()));
  EXPECT_TRUE(has(ch + ".part-" + kNonceC));
}

// ---- HoldUse -----------------------------------------------------------------

TEST_F(CleanupTest, HoldUseOnMissingRootCreatesNothing) {
  auto hold = HoldUse(base::Context::background(), tmp.join("absent/root"));
  ASSERT_FALSE(hold);
  EXPECT_TRUE(platform::isNotFound(hold.error())) << hold.error().message();
  // Checks the parent, so creating any level of the missing path would fail the test.
  EXPECT_FALSE(tmp.exists("absent"));
}

TEST_F(CleanupTest, HoldUseExcludesOtherHolders) {
  const base::Context bg = base::Context::background();
  // store.lock and HoldUse must contend for the same lock. The test checks both directions: the
  // installer keeps a user out, then the user keeps the installer out.
  auto installer = store.lock(bg);
  ASSERT_TRUE(installer) << installer.error().message();

  auto blocked = HoldUse(bg.withTimeout(std::chrono::milliseconds(200)), tmp.join("root"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::is(blocked.error(), base::ErrDeadlineExceeded)) << blocked.error().message();

  // Releases the installer's lock while the main thread is already waiting, so HoldUse must notice
  // a lock freed later. A jthread joins in its destructor, which covers the early return if the
  // ASSERT below fails.
  std::jthread finish([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*installer)();
  });
  auto hold = HoldUse(bg.withTimeout(std::chrono::seconds(30)), tmp.join("root"));
  ASSERT_TRUE(hold) << hold.error().message();
  finish.join();

  // Short polling lets the 100 ms attempt try the lock repeatedly before its deadline, so the
  // timeout shows the lock is really held.
  store.lockPoll = std::chrono::milliseconds(5);
  auto during = store.lock(bg.withTimeout(std::chrono::milliseconds(100)));
  ASSERT_FALSE(during);
  EXPECT_TRUE(base::is(during.error(), base::ErrDeadlineExceeded));

  EXPECT_FALSE((*hold)());
  EXPECT_FALSE((*hold)()) << "a second release does nothing";
  // Succeeds only if the release freed the lock and the repeated release did not disturb it.
  auto after = store.lock(bg.withTimeout(std::chrono::seconds(30)));
  EXPECT_TRUE(after) << after.error().message();
}

}  // namespace
}  // namespace clientdist
