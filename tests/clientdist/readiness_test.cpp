/*
 * Checks the two ways of judging an installed release: Ready, which compares the folder with the
 * stamps in its receipt, and the full verification, which hashes the content. InstalledRelease
 * lays out the files, and writeItsReceipt must run before a test changes anything, since the
 * receipt records the folder as it stands. Most tests then make one change and compare the exact
 * error. The last ones call verifyVersion directly with different numbers of workers, to show that
 * its result does not depend on which file finishes first.
 */
#include "clientdist/readiness.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/files.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"

namespace clientdist {
namespace {

const std::string kGame = "Veyrmark/Binaries/Win64/Game.exe";
const std::string kPak = "Veyrmark/Content/Paks/base.pak";

// The entry file sits in a deep folder and readme.txt at the top, so the tests can damage files at
// different depths. The contents are 4, 10000 and 5 bytes long.
testsupport::ManifestBuilder defaultRelease() {
  testsupport::ManifestBuilder b;
  b.entry(kGame)
      .addFile(kGame, "game")
      .addFile(kPak, std::string(10000, 'p'))
      .addFile("readme.txt", "hello");
  return b;
}

// A release laid out by hand under <tmp>/root/versions/<identity>, files
// 0600, with the receipt an install would have written for it.
class InstalledRelease {
 public:
  // Writes the files but no receipt, so a test can also look at an install that has not been
  // stamped yet.
  explicit InstalledRelease(const testsupport::ManifestBuilder& b = defaultRelease())
      : m_(b.verifiedManifest()) {
    for (const auto& [path, content] : b.contents()) tmp_.writeFile(rel(path), content);
    // The receipt folder has to exist before writeReceipt is used and before receiptFile() can be
    // read.
    tmp_.makeDir("root/.ready");
  }

  // Stamps the folder as it is now into the receipt.
  void writeItsReceipt() {
    auto store = openInstallStore(root(), false);
    ASSERT_TRUE(store) << store.error().message();
    // Inspection takes the stamps that writeReceipt then stores under the release identity. Ready
    // later compares the folder with exactly these.
    auto r = inspectVersion(*store, dir(), m_);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(writeReceipt(*store, m_.Identity, *r));
  }

  const Manifest& manifest() const { return m_; }
  const testsupport::TempDir& tmp() const { return tmp_; }
  std::string root() const { return tmp_.join("root"); }
  // The version folder relative to the install root.
  std::string dir() const { return "versions/" + m_.Identity; }
  // A path inside the version folder relative to the temp folder, for its helpers.
  std::string rel(const std::string& path) const { return "root/" + dir() + "/" + path; }
  std::string abs(const std::string& path) const { return tmp_.join(rel(path)); }
  std::string receiptFile() const { return "root/.ready/" + m_.Identity + ".json"; }

  // Gives an empty error when the install is ready, so EXPECT_FALSE(r.ready()) means that it is.
  base::Error ready() const { return Ready(root(), m_).error(); }
  // The full check, which reads the file contents and so notices changes that leave the stamps
  // alone.
  base::Error verify() const {
    return VerifyExistingInstall(base::Context::background(), root(), m_);
  }

 private:
  testsupport::TempDir tmp_{"dg-ready"};
  Manifest m_;
};

void setMtime(const std::string& path, timespec when) {
  // Access and modification time are both set. The link itself is addressed and not its target, in
  // step with the lstat in mtimeOf.
  timespec both[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

timespec mtimeOf(const std::string& path) {
  struct stat st {};
  // EXPECT and not ASSERT, because an ASSERT cannot return from a function that has a result. On
  // failure the zeroed time is returned.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

TEST(ReadinessTest, ReadyGivesTheVersionFolderOfAnIntactInstall) {
  InstalledRelease r;
  r.writeItsReceipt();
  auto got = Ready(r.root(), r.manifest());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, r.tmp().join("root/" + r.dir()));
  EXPECT_FALSE(r.verify());
}

// What an install leaves in a stage keeps its stamps through the move into
// place, so a receipt written from the stage holds afterwards.
TEST(ReadinessTest, ReceiptWrittenInTheStageHoldsAfterTheMove) {
  InstalledRelease r;
  // Sits under the same root as the final place, so each move is a plain rename that keeps the
  // files and their times.
  const std::string stage = ".staging/" + r.manifest().Identity + "-1";
  r.tmp().makeDir("root/.staging");
  ASSERT_EQ(
      ::rename(r.tmp().join("root/" + r.dir()).c_str(), r.tmp().join("root/" + stage).c_str()), 0);
  {
    auto store = openInstallStore(r.root(), false);
    ASSERT_TRUE(store);
    auto receipt = inspectVersion(*store, stage, r.manifest());
    ASSERT_TRUE(receipt) << receipt.error().message();
    ASSERT_FALSE(writeReceipt(*store, r.manifest().Identity, *receipt));
  }
  ASSERT_EQ(
      ::rename(r.tmp().join("root/" + stage).c_str(), r.tmp().join("root/" + r.dir()).c_str()), 0);
  EXPECT_FALSE(r.ready());
}

// Each change after the receipt was written, and the first error Ready gives.
TEST(ReadinessTest, ReadyRefusesAChangedInstall) {
  struct Case {
    // Shown through SCOPED_TRACE, since several cases expect the same message.
    const char* name;
    std::function<void(InstalledRelease&)> change;
    // A function because some messages contain the version folder or the temp path, which are
    // known only once the release of that case exists.
    std::function<std::string(const InstalledRelease&)> want;
    // Marks the cases whose error must also match ErrUnlistedContent; for these the full check has
    // to agree.
    bool unlisted = false;
  } cases[] = {
      {"modification time touched",
       [](InstalledRelease& r) {
         setMtime(r.abs("readme.txt"), {978307200, 0});
       },
       [](auto&) { return "installed file changed: readme.txt"; }},
      {"mode changed",
       [](InstalledRelease& r) { ASSERT_EQ(::chmod(r.abs(kPak).c_str(), 0700), 0); },
       [](auto&) { return "installed file changed: " + kPak; }},
      {"replaced by an identical copy",
       [](InstalledRelease& r) {
         // The copy has the same bytes, mode and modification time, yet it is refused. The receipt
         // must therefore also tell one file from another that merely looks the same.
         timespec t = mtimeOf(r.abs("readme.txt"));
         r.tmp().writeFile(r.rel("copy"), "hello");
         setMtime(r.abs("copy"), t);
         ASSERT_EQ(::rename(r.abs("copy").c_str(), r.abs("readme.txt").c_str()), 0);
       },
       [](auto&) { return "installed file changed: readme.txt"; }},
      {"size changed",
       [](InstalledRelease& r) { r.tmp().writeFile(r.rel("readme.txt"), "hello!"); },
       [](auto&) { return "file size changed: readme.txt"; }},
      {"file missing",
       [](InstalledRelease& r) { ASSERT_EQ(::unlink(r.abs("readme.txt").c_str()), 0); },
       [](auto&) { return "installed version tree is incomplete"; }},
      {"empty folder added", [](InstalledRelease& r) { r.tmp().makeDir(r.rel("Veyrmark/extra")); },
       [](const InstalledRelease& r) {
         return "installed version contains unlisted content: " + r.dir() + "/Veyrmark/extra";
       },
       true},
      {"debug log elsewhere",
       [](InstalledRelease& r) { r.tmp().writeFile(r.rel("Veyrmark/debug.log"), "log"); },
       [](const InstalledRelease& r) {
         return "installed version contains unlisted content: " + r.dir() + "/Veyrmark/debug.log";
       },
       true},
      {"debug log as a folder",
       [](InstalledRelease& r) { r.tmp().makeDir(r.rel("Veyrmark/Binaries/Win64/debug.log")); },
       [](const InstalledRelease& r) {
         return "installed version contains unlisted content: " + r.dir() +
                "/Veyrmark/Binaries/Win64/debug.log";
       },
       true},
      {"listed file became a folder",
       [](InstalledRelease& r) {
         // The file is missing as well, but the unlisted folder is what gets reported.
         ASSERT_EQ(::unlink(r.abs("readme.txt").c_str()), 0);
         r.tmp().makeDir(r.rel("readme.txt"));
       },
       [](const InstalledRelease& r) {
         return "installed version contains unlisted content: " + r.dir() + "/readme.txt";
       },
       true},
      {"listed file became a FIFO",
       [](InstalledRelease& r) {
         ASSERT_EQ(::unlink(r.abs("readme.txt").c_str()), 0);
         // Opening a FIFO for reading normally blocks until a writer appears, so the file type has
         // to be settled without such an open or this case would hang.
         ASSERT_EQ(::mkfifo(r.abs("readme.txt").c_str(), 0600), 0);
       },
       [](auto&) { return "unsafe client install path: non-regular release file"; }},
      {"symbolic link added",
       [](InstalledRelease& r) {
         ASSERT_EQ(::symlink("/etc", r.abs("Veyrmark/Content/link").c_str()), 0);
       },
       [](const InstalledRelease& r) {
         return "unsafe client install path: reparse point " + r.abs("Veyrmark/Content/link");
       }},
      {"listed file became a link",
       [](InstalledRelease& r) {
         // The content stays the same and is still reachable through the link; the link itself is
         // the reason for refusal.
         ASSERT_EQ(::rename(r.abs("readme.txt").c_str(), r.tmp().join("elsewhere").c_str()), 0);
         ASSERT_EQ(::symlink(r.tmp().join("elsewhere").c_str(), r.abs("readme.txt").c_str()), 0);
       },
       [](const InstalledRelease& r) {
         return "unsafe client install path: reparse point " + r.abs("readme.txt");
       }},
      {"hard link made",
       [](InstalledRelease& r) {
         // The second name lies outside the version folder, so only the link count of the listed
         // file can give it away.
         ASSERT_EQ(::link(r.abs(kGame).c_str(), r.tmp().join("second-name").c_str()), 0);
       },
       [](auto&) { return "unsafe client install path: reparse or hard-linked file"; }},
      {"receipt of schema 2",
       [](InstalledRelease& r) {
         std::string json = r.tmp().readFile(r.receiptFile());
         // Guards the index used next: in {"schema":1, the digit stands at offset 10, and a change
         // in the layout would fail here and not corrupt some other byte.
         ASSERT_EQ(json.rfind(R"({"schema":1,)", 0), 0u);
         json[10] = '2';
         r.tmp().writeFile(r.receiptFile(), json);
       },
       [](auto&) { return "install receipt identity mismatch"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new release for each case, so that one change cannot influence the next.
    InstalledRelease r;
    r.writeItsReceipt();
    c.change(r);
    base::Error err = r.ready();
    ASSERT_TRUE(err) << "still ready";
    EXPECT_EQ(err.message(), c.want(r));
    EXPECT_EQ(base::is(err, ErrUnlistedContent), c.unlisted);
    if (c.unlisted) {
      base::Error full = r.verify();
      EXPECT_TRUE(base::is(full, ErrUnlistedContent)) << full.message();
    }
  }
}

TEST(ReadinessTest, ToleratesTheGamesDebugLogOnlyBesideListedFiles) {
  InstalledRelease r;
  r.writeItsReceipt();
  // Game.exe is listed in this folder, which is what makes the log acceptable here, to the quick
  // check and the full one alike.
  r.tmp().writeFile(r.rel("Veyrmark/Binaries/Win64/debug.log"), "game output");
  EXPECT_FALSE(r.ready());
  EXPECT_FALSE(r.verify());

  // Without a listed file there, even the folders leading to it are unlisted.
  testsupport::ManifestBuilder elsewhere;
  elsewhere.entry("Veyrmark/Game.exe").addFile("Veyrmark/Game.exe", "game");
  InstalledRelease bare(elsewhere);
  bare.writeItsReceipt();
  bare.tmp().writeFile(bare.rel("Veyrmark/Binaries/Win64/debug.log"), "game output");
  base::Error err = bare.ready();
  EXPECT_TRUE(base::is(err, ErrUnlistedContent));
  // The topmost unlisted folder is named, not the log two levels below it.
  EXPECT_EQ(err.message(),
            "installed version contains unlisted content: " + bare.dir() + "/Veyrmark/Binaries");
}

// Rewriting a file and setting its time back fools the stamps, not the hash.
TEST(ReadinessTest, OnlyTheFullCheckSeesContentBehindAForgedStamp) {
  InstalledRelease r;
  r.writeItsReceipt();
  // Has to be read before the write, which would otherwise replace the time that is put back
  // afterwards.
  timespec t = mtimeOf(r.abs(kPak));
  int fd = ::open(r.abs(kPak).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Overwrites one byte in the middle of the 10000, in place: the size, the mode and the file
  // itself stay the same, and only the time needs restoring.
  ASSERT_EQ(::pwrite(fd, "X", 1, 5000), 1);
  ::close(fd);
  setMtime(r.abs(kPak), t);

  EXPECT_FALSE(r.ready());
  base::Error err = r.verify();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "verify " + kPak + ": file content hash mismatch");
}

TEST(ReadinessTest, ReadyNeedsAnAdmittedManifestAndAnExistingRoot) {
  InstalledRelease r;
  r.writeItsReceipt();
  Manifest unverified = r.manifest();
  // An empty Identity stands for a manifest that was not admitted. It is refused even though the
  // root and the receipt are in order.
  unverified.Identity.clear();
  EXPECT_EQ(Ready(r.root(), unverified).error().message(), "verified manifest identity required");

  auto missing = Ready(r.tmp().join("absent"), r.manifest());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().message();

  // With root and files intact, a missing receipt alone gives a not-found error, the same kind as
  // a missing root. Callers cannot tell the two apart by that test.
  ASSERT_EQ(::unlink(r.tmp().join(r.receiptFile()).c_str()), 0);
  missing = Ready(r.root(), r.manifest());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().message();
}

TEST(ReadinessTest, VerifyVersionStampsEveryFileWithProgress) {
  InstalledRelease r;
  auto store = openInstallStore(r.root(), false);
  ASSERT_TRUE(store);
  // The stamps from plain inspection are the reference: hashing must arrive at the same ones.
  auto stamps = inspectVersion(*store, r.dir(), r.manifest());
  ASSERT_TRUE(stamps);

  // Sums the listed sizes, here 4 + 10000 + 5 = 10009 bytes, which the last progress event has to
  // reach.
  int64_t total = 0;
  for (const File& f : r.manifest().Files) total += f.Size;
  base::FakeClock clock;
  int64_t last = -1;
  fileProgress progress = newFileProgress([&](const Progress& p) { last = p.ProcessedBytes; },
                                          phaseVerify, 0, total, clock);
  auto verified =
      verifyVersion(*store, base::Context::background(), r.dir(), r.manifest(), &progress, nullptr);
  ASSERT_TRUE(verified) << verified.error().message();
  // Whether the package also came back sealed depends on the file system.
  verified->seals.clear();
  EXPECT_EQ(*verified, *stamps);
  EXPECT_EQ(last, total);

  base::Context ended = base::Context::background().withCancel();
  ended.cancel();
  // Cancelled before the start, the context's own error comes back without the "verify <path>"
  // prefix that a cancellation during hashing carries. The null progress is accepted.
  verified = verifyVersion(*store, ended, r.dir(), r.manifest(), nullptr, nullptr);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), ended.err());
}

// A large file first and small ones after it, a plain one and a package,
// so several workers are busy at once.
const std::string kBigPak = "Veyrmark/Content/Paks/big.pak";
// Added first in largeRelease, so it leads the manifest order that the error reports follow.
const std::string kBigBin = "data/big.bin";

// Files keep the order of these calls in the manifest. The expected errors below rely on it, so
// moving a line here changes which damage counts as first.
testsupport::ManifestBuilder largeRelease() {
  testsupport::ManifestBuilder b;
  b.entry(kGame)
      .addFile(kBigBin, testsupport::noise(4 << 20, "bin"))
      .addFile(kBigPak, testsupport::noise(4 << 20, "pak"))
      .addFile(kGame, "game")
      .addFile("data/small.txt", "small")
      .addFile(kPak, std::string(10000, 'p'))
      .addFile("readme.txt", "hello");
  return b;
}

// Opens without truncating, so the file keeps its length and only the given bytes change.
void pwriteAt(const std::string& path, int64_t offset, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
  ::close(fd);
}

// Damage in two files at once, the later one small so that it fails first in
// time: the first in manifest order is reported, whatever the pool size.
TEST(ReadinessTest, DamageInTwoFilesReportsTheFirstInManifestOrder) {
  struct Case {
    const char* name;
    std::function<void(InstalledRelease&)> damage;
    std::string want;  // empty: verifies
  } cases[] = {
      {"intact", [](InstalledRelease&) {}, ""},
      {"plain file at its end, a small one after it",
       [](InstalledRelease& r) {
         // The last byte of 4 MiB, at offset 4194303, shows up only after the whole file is
         // hashed. The damaged 5-byte file after it can be finished long before.
         pwriteAt(r.abs(kBigBin), (4 << 20) - 1, "X");
         pwriteAt(r.abs("data/small.txt"), 0, "S");
       },
       "verify " + kBigBin + ": file content hash mismatch"},
      {"package at its end, a small file of the wrong size after it",
       [](InstalledRelease& r) {
         pwriteAt(r.abs(kBigPak), (4 << 20) - 1, "X");
         // Six bytes where five are listed: a fault that needs no hashing to find, and still it
         // must not overtake the package's error.
         r.tmp().writeFile(r.rel("readme.txt"), "hello!");
       },
       "verify " + kBigPak + ": file content hash mismatch"},
      {"package, and a package after it",
       [](InstalledRelease& r) {
         pwriteAt(r.abs(kBigPak), (4 << 20) - 1, "X");
         pwriteAt(r.abs(kPak), 0, "X");
       },
       "verify " + kBigPak + ": file content hash mismatch"},
  };
  for (const Case& c : cases) {
    InstalledRelease r(largeRelease());
    auto store = openInstallStore(r.root(), false);
    ASSERT_TRUE(store);
    // Taken before the damage, as the reference for the case that is expected to verify.
    auto intact = inspectVersion(*store, r.dir(), r.manifest());
    ASSERT_TRUE(intact);
    c.damage(r);
    // The same damaged folder is verified three times. One worker gives the sequential result, and
    // the runs with more workers must report the same.
    for (size_t workers : {1u, 2u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      store->fileWorkers = workers;
      auto got = verifyVersion(*store, base::Context::background(), r.dir(), r.manifest(), nullptr,
                               nullptr);
      if (c.want.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        got->seals.clear();
        EXPECT_EQ(*got, *intact);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.want);
      }
    }
  }
}

// Cancelled while several files are being hashed: the first file's
// cancellation comes back and every worker has stopped.
TEST(ReadinessTest, CancelInTheMiddleOfParallelVerification) {
  InstalledRelease r(largeRelease());
  auto store = openInstallStore(r.root(), false);
  ASSERT_TRUE(store);
  for (size_t workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    store->fileWorkers = workers;
    base::Context ctx = base::Context::background().withCancel();
    fileProgress progress = newFileProgress(
        [&](const Progress& p) {
          // The first advance is published without waiting for the interval, so this cancels
          // early, while the large files are still being hashed. The event at creation carries
          // zero and must not cancel, or the run would end before it began.
          if (p.ProcessedBytes > 0) ctx.cancel();
        },
        phaseVerify, 0, 9 << 20);
    auto got = verifyVersion(*store, ctx, r.dir(), r.manifest(), &progress, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "verify " + kBigBin + ": context canceled");
    // The path is put in front of the message, but the cause can still be recognized as a
    // cancellation.
    EXPECT_TRUE(base::is(got.error(), base::ErrCanceled));
  }
}

}  // namespace
}  // namespace clientdist
