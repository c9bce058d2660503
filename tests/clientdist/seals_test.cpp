/*
 * Checks when a seal may stand in for reading a package file again, and when it must not. A seal
 * ties proven bytes to the file's stamp and to its change time, which ordinary calls cannot set
 * back; captureVerifiedSeal makes one from an open file, verifiedReuseFile compares one with the
 * file as it is now, and seal lists keep them per release beside the receipts. The change time has
 * to be read before the bytes are proven, or a write in between would go unnoticed. SealTest
 * supplies a root with one package, and SealedReleaseTest adds a whole release with a receipt.
 */
#include "clientdist/seals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "clientdist/delta_journal.h"
#include "clientdist/readiness.h"
#include "platform/files.h"
#include "platform/seal.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"

namespace clientdist {
namespace {

using testsupport::TempDir;

const std::string kPak = "Veyrmark/Content/Paks/base.pak";
// All the same letter, so that writing a p anywhere changes nothing and writing a q does.
const std::string kContent(5000, 'p');

// The manifest's view of a file: path, size and hash. The path need not be where the bytes lie on
// disk, which lets one entry describe a copy inside a release folder.
File fileOf(const std::string& path, const std::string& content) {
  return File{path, static_cast<int64_t>(content.size()), base::sha256Hex(content), {}};
}

// Change times come from a coarse clock: let it move on before a change, so
// a change cannot land on the very tick the seal recorded.
void nextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// The status change time of open file f, as a caller reads it before proving
// the file's bytes.
int64_t changedOf(const platform::Fd& f) {
  // A failed stat is reported here and gives 0, since a function that returns a value cannot use
  // ASSERT.
  auto st = platform::statFd(f);
  EXPECT_TRUE(st) << st.error().message();
  return st ? st->ctimeNS : 0;
}

// Overwrites one byte of path with the same byte and puts the modification
// time back: the stamp stays, only the change time moves.
void rewriteKeepingTime(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Offset 10 lies inside the file, so the size stays. The byte is the same only where the content
  // has a p there, as kContent does.
  ASSERT_EQ(::pwrite(fd, "p", 1, 10), 1);
  timespec both[2] = {st.st_atim, st.st_mtim};
  // Restores access and modification time, but the call itself moves the change time forward, and
  // that is the one trace left.
  ASSERT_EQ(::futimens(fd, both), 0);
  ::close(fd);
}

// Trusts exactly `types` while it lives.
class ScopedSealFileSystems {
 public:
  explicit ScopedSealFileSystems(std::vector<uint64_t> types) : types_(std::move(types)) {
    // The hook points into this object, so it must stay where it was built while the hook is set.
    platform::detail::sealFileSystemsTestHook = &types_;
  }
  ~ScopedSealFileSystems() { platform::detail::sealFileSystemsTestHook = nullptr; }

 private:
  std::vector<uint64_t> types_;
};

// Gives 0 when the folder cannot be opened or its type cannot be told.
uint64_t fileSystemOf(const std::string& path) {
  auto f = platform::openPath(path, platform::kPathOnly | platform::kDirectory);
  if (!f) return 0;
  return platform::fileSystemType(*f).value_or(0);
}

// An install root on the temp folder's file system, trusted for seals
// whatever it is, with its own data protection key.
class SealTest : public ::testing::Test {
 public:  // the case tables change it through a reference
  void SetUp() override {
    tmp.makeDir("root/.ready");
    auto s = openInstallStore(tmp.join("root"), false);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    put(kPak, kContent);
    auto held = hold(kPak);
    ASSERT_TRUE(held);
    auto probe = platform::changeStamp(held->File);
    // Seals need a change stamp, which not every file system offers. Where the temp folder has
    // none the tests are skipped rather than failed.
    if (!probe) GTEST_SKIP() << "no change stamp on this file system: " << probe.error().message();
  }

  void put(const std::string& rel, const std::string& content) {
    tmp.writeFile("root/" + rel, content);
  }
  std::string abs(const std::string& rel) const { return tmp.join("root/" + rel); }

  // Opens the file the way the update code does and takes its stamp along. A file that cannot be
  // opened gives nullopt, which callers check.
  std::optional<OpenedFile> hold(const std::string& rel) {
    auto held = openDeltaFile(store, rel);
    if (!held) return std::nullopt;
    return std::move(*held);
  }
  std::optional<verifiedFileSeal> capture(const std::string& rel, const File& f) {
    auto held = hold(rel);
    if (!held) return std::nullopt;
    // The tests wrote the bytes themselves and so know what they are; reading the change time just
    // before the capture takes the place of the proof. rel is where the file lies, while f says
    // which package it is.
    return captureVerifiedSeal(store, held->File, held->Stamp, f, changedOf(held->File));
  }
  // Whether the stored seals still vouch for rel, as a check would ask.
  bool vouches(const std::string& rel, const File& f, const VerifiedSealMap& stored) {
    // Opens the path anew each time, so a file swapped in under the same name is seen as well. The
    // stored seals are keyed by the manifest path in f, not by rel.
    auto held = hold(rel);
    return held && verifiedReuseFile(store, held->File, held->Stamp, stored, f);
  }

  // Members are built in this order and destroyed in reverse, and later ones use earlier ones:
  // home needs the path of keys, and trusted needs the path of tmp to find its file system.
  TempDir keys{"dg-seal-keys"};
  testsupport::ScopedDataHome home{keys.path()};
  TempDir tmp{"dg-seal"};
  ScopedSealFileSystems trusted{{fileSystemOf(tmp.path())}};
  installStore store;
};

TEST(SealablePackageTest, OnlyPakFilesUnderThePackageFolders) {
  struct Case {
    const char* path;
    // The folder must match letter for letter while the ending may be in any case, so veyrmark/
    // fails and .PaK passes. Paksa.pak shows that the folder name must be complete, and
    // dir.pak/readme that only the last part of the path is judged by its ending.
    bool sealable;
  } cases[] = {
      {"Veyrmark/Content/Paks/pakchunk0-Windows.PAK", true},
      {"Veyrmark/Content/Patch/sub/p.pak", true},
      {"Veyrmark/Content/Paks/x.PaK", true},
      {"Veyrmark/Content/Movies/intro.pak", false},
      {"veyrmark/Content/Paks/a.pak", false},
      {"Veyrmark/Content/Paks/a.pak.bak", false},
      {"Veyrmark/Content/Paks/a.pa", false},
      {"Veyrmark/Content/Paks/dir.pak/readme", false},
      {"Veyrmark/Content/Paksa.pak", false},
      {"Veyrmark/Binaries/Win64/Game.exe", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sealablePackage(File{c.path, 1, "", {}}), c.sealable) << c.path;
}

// Each change after sealing, most of them leaving the receipt's stamp as it
// was: only the seal's change time (or identity) gives them away.
TEST_F(SealTest, SealHoldsOnlyWhileTheFileIsUntouched) {
  struct Case {
    const char* name;
    std::function<void(SealTest&)> change;
    // Whether size, identity and modification time still look the same afterwards. Where this is
    // true, a comparison of stamps alone would miss the change.
    bool stampKept;
  } cases[] = {
      {"write of the same bytes, time restored",
       [](SealTest& t) { rewriteKeepingTime(t.abs(kPak)); }, true},
      {"changed byte",
       [](SealTest& t) {
         int fd = ::open(t.abs(kPak).c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         // The modification time is not put back here, so the stamp differs too.
         ASSERT_EQ(::pwrite(fd, "q", 1, 10), 1);
         ::close(fd);
       },
       false},
      {"touched to its own time",
       [](SealTest& t) {
         struct stat st {};
         ASSERT_EQ(::stat(t.abs(kPak).c_str(), &st), 0);
         timespec both[2] = {st.st_atim, st.st_mtim};
         // Sets the times the file already has, which still counts as a change of its metadata and
         // moves the change time.
         ASSERT_EQ(::utimensat(AT_FDCWD, t.abs(kPak).c_str(), both, 0), 0);
       },
       true},
      {"mode changed and back",
       [](SealTest& t) {
         // The mode is not part of the stamp, so only the change time tells that it was altered.
         ASSERT_EQ(::chmod(t.abs(kPak).c_str(), 0644), 0);
         ASSERT_EQ(::chmod(t.abs(kPak).c_str(), 0600), 0);
       },
       true},
      {"truncated and restored",
       [](SealTest& t) {
         struct stat st {};
         ASSERT_EQ(::stat(t.abs(kPak).c_str(), &st), 0);
         // Truncating keeps the same file behind the name, so its identity holds. With the same
         // 5000 bytes and the old time back, the stamp ends up equal.
         int fd = ::open(t.abs(kPak).c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, kContent.data(), kContent.size()), ssize_t(kContent.size()));
         timespec both[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::futimens(fd, both), 0);
         ::close(fd);
       },
       true},
      {"replaced by an identical copy",
       [](SealTest& t) {
         struct stat st {};
         ASSERT_EQ(::stat(t.abs(kPak).c_str(), &st), 0);
         t.put("copy.pak", kContent);
         timespec both[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, t.abs("copy.pak").c_str(), both, 0), 0);
         // Size, content and modification time all match, but the name now leads to another file,
         // so the identity in the stamp differs.
         ASSERT_EQ(::rename(t.abs("copy.pak").c_str(), t.abs(kPak).c_str()), 0);
       },
       false},
  };
  const File f = fileOf(kPak, kContent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case an untouched file and a fresh seal, whatever the case before it left behind.
    put(kPak, kContent);
    auto seal = capture(kPak, f);
    ASSERT_TRUE(seal);
    EXPECT_EQ(seal->SHA256, f.SHA256);
    EXPECT_EQ(seal->USN, 0u);
    const VerifiedSealMap stored{{kPak, *seal}};
    // Shows that the seal was good to begin with, so that the refusal after the change can only
    // come from the change.
    EXPECT_TRUE(vouches(kPak, f, stored));

    nextTick();
    c.change(*this);
    // Opened again rather than kept from before, because the last case puts another file under
    // this path.
    auto after = hold(kPak);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Stamp == seal->Stamp, c.stampKept);
    EXPECT_FALSE(vouches(kPak, f, stored));
  }
}

TEST_F(SealTest, NoSealWhenTheFileOrItsStampDoesNotQualify) {
  auto held = hold(kPak);
  ASSERT_TRUE(held);
  const File f = fileOf(kPak, kContent);
  struct Case {
    const char* name;
    // Works on copies of a manifest entry and stamp that qualify, so each case fails for the one
    // thing it alters.
    std::function<void(File&, fileStamp&)> spoil;
  } cases[] = {
      {"no package path", [](File& file, fileStamp&) { file.Path = "Veyrmark/Content/a.pak"; }},
      {"manifest size differs", [](File& file, fileStamp&) { ++file.Size; }},
      {"stamp of another size",
       [](File& file, fileStamp& s) {
         // Both sizes go up together, from 5000 to 5001, so they agree with each other and only
         // the open file itself contradicts them.
         ++s.Size;
         ++file.Size;
       }},
      {"two links", [](File&, fileStamp& s) { s.Links = 2; }},
      {"no identity", [](File&, fileStamp& s) { s.ID.clear(); }},
      {"stamp of another file", [](File&, fileStamp& s) { s.ID.back() ^= 1; }},
      {"stamp older than the file", [](File&, fileStamp& s) { s.ModifiedNS -= 1000; }},
  };
  const int64_t proven = changedOf(held->File);
  // The unspoiled arguments do get a seal; without this, the refusals below would prove little.
  ASSERT_TRUE(captureVerifiedSeal(store, held->File, held->Stamp, f, proven));
  for (const Case& c : cases) {
    File file = f;
    fileStamp stamp = held->Stamp;
    c.spoil(file, stamp);
    EXPECT_FALSE(captureVerifiedSeal(store, held->File, stamp, file, proven)) << c.name;
  }
}

// Bytes written between the proof and the seal, even with the modification
// time put back, never get a seal: the change time read before the proof no
// longer holds.
TEST_F(SealTest, NoSealForBytesWrittenSinceTheProof) {
  auto held = hold(kPak);
  ASSERT_TRUE(held);
  const File f = fileOf(kPak, kContent);
  // Read before the write below, as a caller would read it before hashing.
  const int64_t proven = changedOf(held->File);
  nextTick();
  rewriteKeepingTime(abs(kPak));
  auto st = platform::statFd(held->File);
  ASSERT_TRUE(st);
  // The stamp really is the same as before, so the refusal that follows rests on the change time
  // alone.
  ASSERT_EQ(stampInstallFile(held->File, *st).value(), held->Stamp);
  EXPECT_FALSE(captureVerifiedSeal(store, held->File, held->Stamp, f, proven));
  // With the change time as it is now the same file gets its seal, as it would after a new proof.
  EXPECT_TRUE(captureVerifiedSeal(store, held->File, held->Stamp, f, changedOf(held->File)));
}

TEST_F(SealTest, UntrustedFileSystemNeverSeals) {
  const File f = fileOf(kPak, kContent);
  auto seal = capture(kPak, f);
  ASSERT_TRUE(seal);
  const VerifiedSealMap stored{{kPak, *seal}};
  {
    // One more than the real type, so the list of trusted types cannot contain this file system.
    ScopedSealFileSystems none({fileSystemOf(tmp.path()) + 1});
    auto held = hold(kPak);
    ASSERT_TRUE(held);
    EXPECT_FALSE(packageChangeStamp(held->File, store.abs));
    EXPECT_FALSE(captureVerifiedSeal(store, held->File, held->Stamp, f, changedOf(held->File)));
    // Even a seal taken while the file system was trusted is refused: trust is checked on reuse as
    // well as on capture.
    EXPECT_FALSE(verifiedReuseFile(store, held->File, held->Stamp, stored, f));
  }
  EXPECT_TRUE(vouches(kPak, f, stored));
}

TEST_F(SealTest, SealListRoundTripsAndRefusesWhatItCannotStore) {
  const std::string id(64, 'a');
  auto seal = capture(kPak, fileOf(kPak, kContent));
  ASSERT_TRUE(seal);
  // The second path has no file behind it. Storing a list does not look at the packages, so the
  // same seal can serve twice.
  const VerifiedSealMap seals{{kPak, *seal}, {"Veyrmark/Content/Patch/p.pak", *seal}};
  ASSERT_FALSE(writeVerifiedSeals(store, id, seals));
  EXPECT_EQ(readVerifiedSeals(store, id), seals);
  struct stat st {};
  ASSERT_EQ(::stat(abs(verifiedSealListPath(id)).c_str(), &st), 0);
  // The mask drops the file type bits; what remains must allow the owner alone to read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Nothing to store leaves the older list alone.
  EXPECT_FALSE(writeVerifiedSeals(store, id, {}));
  EXPECT_EQ(readVerifiedSeals(store, id), seals);

  VerifiedSealMap tooMany;
  // Runs up to and including the limit, which makes one entry more than a list may hold.
  for (size_t i = 0; i <= kMaxVerifiedSeals; ++i)
    tooMany.emplace("Veyrmark/Content/Paks/" + std::to_string(i) + ".pak", *seal);
  EXPECT_EQ(writeVerifiedSeals(store, id, tooMany).message(), "invalid package seal list");
  EXPECT_EQ(writeVerifiedSeals(store, "abc", seals).message(), "invalid package seal list");
  // The name is refused before anything is written.
  EXPECT_FALSE(tmp.exists("root/" + verifiedSealListPath("abc")));
  // None of the refused writes has touched the list stored at the start.
  EXPECT_EQ(readVerifiedSeals(store, id), seals);
}

// Lists that are not this root's and this release's, or not intact, read as none.
TEST_F(SealTest, ForeignOrDamagedSealListsReadAsNone) {
  const std::string id(64, 'a');
  const std::string other(64, 'b');
  const std::string rel = verifiedSealListPath(id);
  auto seal = capture(kPak, fileOf(kPak, kContent));
  ASSERT_TRUE(seal);
  const VerifiedSealMap seals{{kPak, *seal}};
  // Starts from a list that is right in every field and lets the caller spoil one. Written with
  // writeDeltaRecord it is intact as a record, so only the check of that field can turn it down.
  auto listOf = [&](auto edit) {
    verifiedSealList l{1, store.abs, id, seals};
    edit(l);
    return l;
  };
  struct Case {
    const char* name;
    std::function<void(SealTest&)> make;
  } cases[] = {
      {"missing", [](SealTest&) {}},
      {"written for another release's path",
       [&](SealTest& t) {
         ASSERT_FALSE(writeVerifiedSeals(t.store, other, seals));
         // The bytes are undamaged and come from the same root and key; just the release they were
         // written for does not fit the new name.
         ASSERT_EQ(::rename(t.abs(verifiedSealListPath(other)).c_str(), t.abs(rel).c_str()), 0);
       }},
      {"copied from another root",
       [&](SealTest& t) {
         t.tmp.makeDir("elsewhere/.ready");
         auto s = openInstallStore(t.tmp.join("elsewhere"), false);
         ASSERT_TRUE(s);
         // Same key and same release, so the root is the only difference from a list that belongs
         // here.
         ASSERT_FALSE(writeVerifiedSeals(*s, id, seals));
         t.put(rel, t.tmp.readFile("elsewhere/" + rel));
       }},
      {"written by another user",
       [&](SealTest& t) {
         // The list is written with the key of another data home and read after that home's scope
         // has ended.
         TempDir otherKeys{"dg-seal-other"};
         testsupport::ScopedDataHome otherHome{otherKeys.path()};
         ASSERT_FALSE(writeVerifiedSeals(t.store, id, seals));
       }},
      {"one byte changed",
       [&](SealTest& t) {
         ASSERT_FALSE(writeVerifiedSeals(t.store, id, seals));
         std::string bytes = t.tmp.readFile("root/" + rel);
         // Flips a single bit in the middle, which leaves the length as it was.
         bytes[bytes.size() / 2] ^= 1;
         t.put(rel, bytes);
       }},
      {"cut short",
       [&](SealTest& t) {
         ASSERT_FALSE(writeVerifiedSeals(t.store, id, seals));
         std::string bytes = t.tmp.readFile("root/" + rel);
         t.put(rel, bytes.substr(0, bytes.size() - 1));
       }},
      {"empty", [&](SealTest& t) { t.put(rel, ""); }},
      {"another format",
       [&](SealTest& t) {
         ASSERT_FALSE(writeDeltaRecord(t.store, rel, listOf([](auto& l) { l.Format = 2; })));
       }},
      {"names another root inside",
       [&](SealTest& t) {
         ASSERT_FALSE(writeDeltaRecord(t.store, rel, listOf([](auto& l) { l.Root += "x"; })));
       }},
      {"names another release inside",
       [&](SealTest& t) {
         ASSERT_FALSE(writeDeltaRecord(t.store, rel, listOf([&](auto& l) { l.Release = other; })));
       }},
      {"too many entries",
       [&](SealTest& t) {
         ASSERT_FALSE(writeDeltaRecord(
             t.store, rel, listOf([&](auto& l) {
               // The list already holds kPak, so adding the full limit makes one too many.
               // writeVerifiedSeals would refuse to store this, hence the plain record.
               for (size_t i = 0; i < kMaxVerifiedSeals; ++i)
                 l.Files.emplace("Veyrmark/Content/Paks/" + std::to_string(i) + ".pak", *seal);
             })));
       }},
      {"not a seal list", [&](SealTest& t) { ASSERT_FALSE(writeDeltaRecord(t.store, rel, 7)); }},
  };
  // The list is removed before each case, and a missing one is no error there, so a case cannot be
  // decided by what the last one left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::unlinkAt(store.r, rel);
    c.make(*this);
    EXPECT_FALSE(readVerifiedSeals(store, id));
  }
  // The same bytes as the good case, read under a name that is no digest.
  EXPECT_FALSE(readVerifiedSeals(store, "abc"));
  // Case and unknown keys do not matter.
  ASSERT_FALSE(writeDeltaEnvelope(store, rel,
                                  R"({"format":1,"ROOT":")" + store.abs + R"(","release":")" + id +
                                      R"(","extra":0,"files":{}})"));
  // An intact list without files reads as an empty map, which is not the same as none. It also
  // shows that this path can be read when the list is good.
  EXPECT_EQ(readVerifiedSeals(store, id), VerifiedSealMap{});
}

TEST_F(SealTest, ReceiptWriterStoresSealsAndIgnoresTheirFailure) {
  const std::string id(64, 'a');
  auto seal = capture(kPak, fileOf(kPak, kContent));
  ASSERT_TRUE(seal);
  installReceipt r;
  r.Identity = id;
  ASSERT_FALSE(writeReceipt(store, id, r));
  // A receipt without seals writes no list at all, not an empty one.
  EXPECT_FALSE(tmp.exists("root/" + verifiedSealListPath(id)));

  r.seals[kPak] = *seal;
  ASSERT_FALSE(writeReceipt(store, id, r));
  EXPECT_EQ(readVerifiedSeals(store, id), r.seals);

  // A list that cannot be stored costs nothing but the seals.
  ASSERT_FALSE(writeReceipt(store, "abc", r));
  // The name is no digest, so the seal list is refused, yet the receipt is written and the call
  // reports success.
  EXPECT_TRUE(tmp.exists("root/.ready/abc.json"));
  EXPECT_FALSE(tmp.exists("root/" + verifiedSealListPath("abc")));
}

// The in-place commit seals the package it moved and stores the seal list of
// the new release, which then vouches for the published file.
TEST_F(SealTest, CommitSealsHeldPackages) {
  const std::string game = "Veyrmark/Binaries/Win64/Game.exe";
  testsupport::ManifestBuilder a, b;
  // Both releases share the package byte for byte and differ in the game, so the update can move
  // the package and needs only the new game staged.
  a.version("1").entry(game).addFile(game, "old game").addFile(kPak, kContent);
  b.version("2").entry(game).addFile(game, "new game").addFile(kPak, kContent);
  const Manifest A = a.verifiedManifest(), B = b.verifiedManifest();
  deltaJournal j{A.Identity, B.Identity, std::string(32, '0'), false, "", {}};
  for (const auto& [path, content] : a.contents()) put(deltaBaseDir(j) + "/" + path, content);
  put(deltaStageDir(j) + "/" + game, "new game");
  // The stage gets an empty folder for the package to be moved into.
  tmp.makeDir("root/" + deltaStageDir(j) + "/Veyrmark/Content/Paks");
  for (std::string_view d : {".quarantine", "versions"}) tmp.makeDir("root/" + std::string(d));

  // Files[1] is the package, as the game was added first. The base's file is held against the new
  // release's entry, which fits since the content is shared.
  auto held = holdDeltaFile(store, deltaBaseDir(j) + "/" + kPak, B.Files[1]);
  ASSERT_TRUE(held) << held.error().message();
  // The journal names the moved file by its identity, so this must be filled in before the journal
  // is written below, and read before held is moved from.
  j.Moves.push_back({kPak, held->Stamp.ID});
  std::vector<deltaHeld> holds;
  holds.push_back(std::move(*held));
  // Stored before the commit starts, so that an interrupted one could be recovered from it.
  ASSERT_FALSE(writeDeltaRecord(store, kDeltaPendingPath, j));
  VerifiedSealMap seals;
  ASSERT_FALSE(commitDelta(store, base::Context::background(), j, holds, seals, B, {}));
  // Recovery after a finished commit has to succeed and leave the new release and its seals as
  // they are, which the checks below rely on.
  ASSERT_FALSE(recoverDelta(store));

  ASSERT_EQ(seals.count(kPak), 1u);
  EXPECT_EQ(readVerifiedSeals(store, B.Identity), seals);
  // Checked at the published path. Moving a file can itself change its change time, so a seal that
  // holds here has to fit the file as it is after the move.
  EXPECT_TRUE(vouches(deltaTargetDir(j) + "/" + kPak, B.Files[1], seals));
}

// The full check through the seals: packages gather seals when hashed, and a
// stored seal spares reading the file at all.
class SealedReleaseTest : public SealTest {
 protected:
  void SetUp() override {
    SealTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the rest
    // would run on a file system that cannot seal.
    if (IsSkipped()) return;
    b.entry("Veyrmark/Binaries/Win64/Game.exe")
        .addFile("Veyrmark/Binaries/Win64/Game.exe", "game")
        .addFile(kPak, kContent);
    m = b.verifiedManifest();
    for (const auto& [path, content] : b.contents()) put(dir() + "/" + path, content);
    auto r = inspectVersion(store, dir(), m);
    ASSERT_TRUE(r) << r.error().message();
    // Written last, from an inspection of the files just laid out, so the release starts with a
    // receipt that matches them.
    ASSERT_FALSE(writeReceipt(store, m.Identity, *r));
  }
  std::string dir() const { return "versions/" + m.Identity; }
  // Passing nullptr means there are no seals to reuse, so the package has to be hashed.
  base::Result<installReceipt> verify(const VerifiedSealMap* stored) {
    return verifyVersion(store, base::Context::background(), dir(), m, nullptr, stored);
  }

  testsupport::ManifestBuilder b;
  Manifest m;
};

TEST_F(SealedReleaseTest, VerificationSealsPackagesAndRenewsStaleSeals) {
  auto first = verify(nullptr);
  ASSERT_TRUE(first) << first.error().message();
  // Only the package is sealed; the game is hashed as well but is not a sealable path.
  ASSERT_EQ(first->seals.size(), 1u);
  const verifiedFileSeal seal = first->seals.at(kPak);
  EXPECT_EQ(seal.SHA256, base::sha256Hex(kContent));
  EXPECT_EQ(seal.Stamp, first->Files[1].Stamp);

  auto again = verify(&first->seals);
  ASSERT_TRUE(again) << again.error().message();
  // Seals that still hold are carried over as they are instead of being captured again.
  EXPECT_EQ(again->seals, first->seals);

  nextTick();
  // Moves the change time but not the stamp, which makes the seal stale while the bytes stay
  // right.
  ASSERT_EQ(::chmod(abs(dir() + "/" + kPak).c_str(), 0600), 0);
  auto renewed = verify(&first->seals);
  ASSERT_TRUE(renewed) << renewed.error().message();
  ASSERT_EQ(renewed->seals.count(kPak), 1u);
  // The stale seal led to a new hash and a new seal, which differs from the old one in its change
  // time alone and not in its stamp.
  EXPECT_NE(renewed->seals.at(kPak).Changed, seal.Changed);
  EXPECT_EQ(renewed->seals.at(kPak).Stamp, seal.Stamp);
}

TEST_F(SealedReleaseTest, StoredSealSparesReadingThePackage) {
  // Other bytes of the same size than the manifest asks for, sealed as if
  // they had been proven: only a check that never reads them passes.
  const std::string rel = dir() + "/" + kPak;
  // As long as the real content, so the size cannot give it away.
  put(rel, std::string(kContent.size(), 'x'));
  // Inspection records the files as they are and does not compare them with the manifest's hashes,
  // so it accepts the wrong bytes. The new receipt then fits them.
  auto r = inspectVersion(store, dir(), m);
  ASSERT_TRUE(r);
  ASSERT_FALSE(writeReceipt(store, m.Identity, *r));
  // The capture relies on its caller for the proof and does not hash the file, so it seals these
  // bytes under the hash of kContent.
  auto seal = capture(rel, fileOf(kPak, kContent));
  ASSERT_TRUE(seal);
  ASSERT_FALSE(writeVerifiedSeals(store, m.Identity, {{kPak, *seal}}));

  EXPECT_FALSE(VerifyExistingInstall(base::Context::background(), store.abs, m));
  // With the list gone the same check has to read the package, and now finds the wrong content.
  ASSERT_FALSE(platform::unlinkAt(store.r, verifiedSealListPath(m.Identity)));
  EXPECT_EQ(VerifyExistingInstall(base::Context::background(), store.abs, m).message(),
            "verify " + kPak + ": file content hash mismatch");
}

TEST_F(SealedReleaseTest, HeldPackageOfAnotherSizeFails) {
  // One byte too long, 5001 instead of 5000. The difference in size is reported with the same
  // message as a wrong hash.
  put(dir() + "/" + kPak, kContent + "x");
  auto got = verify(nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "verify " + kPak + ": file content hash mismatch");
}

}  // namespace
}  // namespace clientdist
