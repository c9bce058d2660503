/*
 * Checks the small JSON record of the current and previous release, and the receipts that decide
 * which release may serve as previous. The fixture writes a release's files, has them inspected
 * and stores the resulting receipt; tests then shift receipt times or damage files before asking
 * for a release to be remembered. Results are compared with the returned lineage and often with
 * the bytes or inode on disk, so that a needless or forbidden write shows up. The receiptRelease
 * tests need no store and work on receipts built in memory.
 */
#include "clientdist/lineage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "clientdist/readiness.h"
#include "clientdist/receipt.h"
#include "platform/files.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"

namespace clientdist {
namespace {

const std::string kGame = "Veyrmark/Binaries/Win64/Game.exe";
// Starts with root/ because the TempDir helpers take paths relative to the temporary folder, not
// to the store.
const std::string kLineage = "root/.ready/.release-lineage";

// An install root holding releases laid out by hand under versions/<id>,
// each with the receipt an install would have written.
class LineageRoot : public ::testing::Test {
 protected:
  // This also makes root itself, which must exist before store() opens it with creation off.
  LineageRoot() { tmp_.makeDir("root/.ready"); }

  // Version and content follow from the seed alone. Tests rely on that: calling install again with
  // the same seed repairs a damaged release under the identity they already hold.
  Manifest install(std::string_view seed) {
    testsupport::ManifestBuilder b;
    b.version(std::string(seed))
        .entry(kGame)
        .addFile(kGame, testsupport::noise(300, seed))
        .addFile("readme.txt", std::string(seed));
    Manifest m = b.verifiedManifest();
    for (const auto& [path, content] : b.contents()) tmp_.writeFile(rel(m, path), content);
    // Inspection must follow the writes, as the receipt records the stamps of the files as they
    // are now; a later edit then no longer matches.
    auto r = inspectVersion(store(), "versions/" + m.Identity, m);
    EXPECT_TRUE(r) << r.error().message();
    if (r) {
      EXPECT_FALSE(writeReceipt(store(), m.Identity, *r));
    }
    return m;
  }

  std::string rel(const Manifest& m, std::string_view path) const {
    return fmt::format("root/versions/{}/{}", m.Identity, path);
  }
  std::string receiptFile(const Manifest& m) const { return "root/.ready/" + m.Identity + ".json"; }
  // Receipts' modification times order the candidates for previous.
  void setReceiptTime(const Manifest& m, time_t sec) {
    // The first entry is the access time and the second the modification time, which is the one
    // that matters here.
    timespec both[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp_.join(receiptFile(m)).c_str(), both, 0), 0);
  }
  // Leaves the receipt alone, so the release is still listed but no longer matches. The seven new
  // bytes differ in length from the seeds of the releases broken this way, so the size alone gives
  // the edit away.
  void breakRelease(const Manifest& m) { tmp_.writeFile(rel(m, "readme.txt"), "edited!"); }

  // Opened on first use and then kept, so the calls of one test share a store.
  const installStore& store() {
    if (!store_) {
      auto s = openInstallStore(tmp_.join("root"), false);
      EXPECT_TRUE(s) << s.error().message();
      store_.emplace(std::move(*s));
    }
    return *store_;
  }
  // An empty p names no previous release and leaves the choice to rememberRelease.
  base::Result<releaseLineage> remember(std::string_view c, std::string_view p = "") {
    return rememberRelease(store(), base::Context::background(), c, p);
  }

  testsupport::TempDir tmp_{"dg-lineage"};
  std::optional<installStore> store_;
};

// The parentheses matter: with braces this would be a string of two characters, the first with
// code 64. The result has the form of a digest but belongs to no installed release.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Spaces after a JSON value are allowed, so padding changes the length and nothing else. A record
// with just a current is 78 bytes, so 946 spaces bring it to 1,024.
std::string padTo(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

TEST_F(LineageRoot, ReadReleaseLineageAppliesTheReadRules) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    // Ignored for rows that are not valid.
    releaseLineage want{};
  } cases[] = {
      {"current only", R"({"current":")" + kA + "\"}", true, {kA, ""}},
      {"keys in any case, unknown ones ignored",
       R"({"CURRENT":")" + kA + R"(","Previous":")" + kB + R"(","note":[1,{}]})",
       true,
       {kA, kB}},
      {"exactly 1,024 bytes", padTo(R"({"current":")" + kA + "\"}", 1024), true, {kA, ""}},
      {"1,025 bytes", padTo(R"({"current":")" + kA + "\"}", 1025), false},
      {"previous equal to current", R"({"current":")" + kA + R"(","previous":")" + kA + "\"}",
       false},
      {"current missing", R"({"previous":")" + kA + "\"}", false},
      {"current upper-case hex", R"({"current":")" + std::string(64, 'A') + "\"}", false},
      {"previous not a digest", R"({"current":")" + kA + R"(","previous":"x"})", false},
      {"not JSON", "current=" + kA, false},
      {"wrong type", R"({"current":1})", false},
      {"trailing data", R"({"current":")" + kA + "\"} {}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.writeFile(kLineage, c.bytes);
    auto got = readReleaseLineage(store());
    if (c.valid) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // Broken syntax, a wrong type and a rule violation all give this one text, so a caller
      // cannot tell them apart by message.
      EXPECT_EQ(got.error().message(), "invalid client release lineage");
    }
  }
}

TEST_F(LineageRoot, ReadReleaseLineageGivesNotFoundAndRefusesALink) {
  auto missing = readReleaseLineage(store());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().message();

  // The linked file holds a valid lineage, so only the link can be the reason for the refusal.
  tmp_.writeFile("elsewhere", R"({"current":")" + kA + "\"}");
  ASSERT_EQ(::symlink(tmp_.join("elsewhere").c_str(), tmp_.join(kLineage).c_str()), 0);
  auto linked = readReleaseLineage(store());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(base::is(linked.error(), ErrUnsafeClientInstallPath)) << linked.error().message();
}

TEST_F(LineageRoot, FirstRememberTakesTheNewestIntactOtherReceipt) {
  Manifest oldest = install("oldest"), newer = install("newer"), newest = install("newest");
  Manifest current = install("current");
  setReceiptTime(oldest, 1000);
  setReceiptTime(newer, 2000);
  setReceiptTime(newest, 3000);
  setReceiptTime(current, 4000);
  // The newest candidate is now out, and current cannot be its own previous despite time 4000,
  // which leaves newer at 2000 ahead of oldest at 1000.
  breakRelease(newest);

  auto got = remember(current.Identity);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (releaseLineage{current.Identity, newer.Identity}));
  // Pins the exact bytes, with no spaces and current first. The doubled braces are fmt's way of
  // writing a single one.
  EXPECT_EQ(tmp_.readFile(kLineage),
            fmt::format(R"({{"current":"{}","previous":"{}"}})", current.Identity, newer.Identity));
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.join(kLineage).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LineageRoot, EqualReceiptTimesPreferTheSmallerIdentity) {
  Manifest x = install("x"), y = install("y"), current = install("current");
  setReceiptTime(x, 5000);
  setReceiptTime(y, 5000);
  auto got = remember(current.Identity);
  ASSERT_TRUE(got) << got.error().message();
  // Identities come from the content, so the test cannot know in advance which is smaller and
  // works it out.
  EXPECT_EQ(got->Previous, std::min(x.Identity, y.Identity));
}

TEST_F(LineageRoot, RememberWithNothingElseRecordsOnlyTheCurrent) {
  Manifest current = install("current");
  auto got = remember(current.Identity);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (releaseLineage{current.Identity, ""}));
  // An empty previous is left out of the file and not written as an empty string, which the
  // reader's digest rule would have to deal with.
  EXPECT_EQ(tmp_.readFile(kLineage), fmt::format(R"({{"current":"{}"}})", current.Identity));
}

TEST_F(LineageRoot, RememberShiftsTheIntactCurrentToPrevious) {
  // All three receipts exist before the first call, so remember(a) may already find a previous
  // among them; only the final state is checked.
  Manifest a = install("a"), b = install("b"), c = install("c");
  ASSERT_TRUE(remember(a.Identity));
  ASSERT_TRUE(remember(b.Identity));
  auto got = remember(c.Identity);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (releaseLineage{c.Identity, b.Identity}));
  EXPECT_EQ(readReleaseLineage(store()).value(), *got);
}

TEST_F(LineageRoot, ABrokenOldCurrentFallsBackToTheNewestIntactReceipt) {
  Manifest a = install("a"), b = install("b"), c = install("c");
  setReceiptTime(a, 1000);
  setReceiptTime(b, 2000);
  // Naming a explicitly fixes the starting record. Once b is broken it cannot move to previous,
  // and a is the one intact receipt left besides c.
  ASSERT_TRUE(remember(b.Identity, a.Identity));
  breakRelease(b);
  auto got = remember(c.Identity);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (releaseLineage{c.Identity, a.Identity}));
}

TEST_F(LineageRoot, RememberOfTheRecordedStateWritesNothing) {
  Manifest a = install("a"), b = install("b");
  ASSERT_TRUE(remember(b.Identity, a.Identity));
  struct stat before {};
  ASSERT_EQ(::stat(tmp_.join(kLineage).c_str(), &before), 0);
  // Both calls count as the recorded state: an empty previous keeps a where it is and does not
  // clear it.
  for (std::string_view previous : {std::string_view(), std::string_view(a.Identity)}) {
    auto got = remember(b.Identity, previous);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (releaseLineage{b.Identity, a.Identity}));
  }
  struct stat after {};
  ASSERT_EQ(::stat(tmp_.join(kLineage).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a rewrite would rename a new file in
}

TEST_F(LineageRoot, RememberNeverOverwritesOrWritesAnInvalidLineage) {
  Manifest a = install("a"), b = install("b");
  const std::string bad = R"({"current":"nope"})";
  tmp_.writeFile(kLineage, bad);
  // The arguments are good, so the failure comes from the bad file, which must survive byte for
  // byte and not be replaced by a fresh record.
  auto got = remember(b.Identity, a.Identity);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid client release lineage");
  EXPECT_EQ(tmp_.readFile(kLineage), bad);

  // With the bad file gone, the next two failures can only come from the arguments.
  ASSERT_EQ(::unlink(tmp_.join(kLineage).c_str()), 0);
  EXPECT_FALSE(remember(b.Identity, b.Identity));
  // The length stays 64, so what is wrong is the upper-case letter.
  EXPECT_FALSE(remember("B" + b.Identity.substr(1)));
  EXPECT_FALSE(tmp_.exists(kLineage));
}

TEST_F(LineageRoot, RememberStopsOnACancelledContext) {
  // Gives the call another receipt to consider, so there would be a previous to record if the
  // cancellation were ignored.
  install("a");
  Manifest b = install("b");
  base::Context ctx = base::Context::background().withCancel();
  ctx.cancel();
  auto got = rememberRelease(store(), ctx, b.Identity, "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), base::ErrCanceled));
  EXPECT_FALSE(tmp_.exists(kLineage));
}

// The baseline that the table below spoils one field at a time. Files[0] is the entry and Files[1]
// a spare file that can be altered without touching it; Schema keeps its default, which counts as
// valid.
installReceipt validReceipt() {
  installReceipt r;
  r.Identity = kA;
  r.Version = "1.0";
  r.Entry = "Bin/Game.exe";
  r.Files = {{"Bin/Game.exe", 4, kB, {4, 1, 0600, "id", 1}}, {"data.pak", 0, kA, {}}};
  return r;
}

TEST(ReceiptReleaseTest, GivesTheFilesOfAValidReceipt) {
  auto got = receiptRelease(kA, validReceipt());
  ASSERT_TRUE(got);
  Manifest want;
  want.Identity = kA;
  want.Version = "1.0";
  want.Entry = "Bin/Game.exe";
  // The stamp in the receipt's first file does not carry over into the manifest.
  want.Files = {{"Bin/Game.exe", 4, kB, {}}, {"data.pak", 0, kA, {}}};
  EXPECT_EQ(*got, want);
}

TEST(ReceiptReleaseTest, RefusesAReceiptThatCannotDescribeARelease) {
  struct Case {
    const char* name;
    std::function<void(installReceipt&)> change;
    // The identity asked for, which normally matches the receipt; the row with kB leaves the
    // receipt intact and asks for another release.
    std::string identity = kA;
    bool valid = false;
  } cases[] = {
      {"entry in another letter case", [](auto& r) { r.Entry = "bin/GAME.exe"; }, kA, true},
      {"schema 2", [](auto& r) { r.Schema = 2; }},
      {"other identity", [](auto&) {}, kB},
      {"invalid entry", [](auto& r) { r.Entry = "../Game.exe"; }},
      {"entry not listed", [](auto& r) { r.Entry = "Bin/Other.exe"; }},
      {"no files", [](auto& r) { r.Files.clear(); }},
      {"too many files",
       [](auto& r) {
         // The new slots start as copies of Files[1], so they get paths of their own; otherwise
         // the receipt would be refused for duplicates and not for its count.
         r.Files.resize(kMaxFiles + 1, r.Files[1]);
         for (size_t i = 2; i < r.Files.size(); ++i) r.Files[i].Path = fmt::format("f{}", i);
       }},
      {"invalid file path", [](auto& r) { r.Files[1].Path = "a//b"; }},
      {"paths equal after lower-casing", [](auto& r) { r.Files[1].Path = "BIN/game.EXE"; }},
      {"digest missing", [](auto& r) { r.Files[1].SHA256 = ""; }},
      {"negative size", [](auto& r) { r.Files[1].Size = -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installReceipt r = validReceipt();
    c.change(r);
    EXPECT_EQ(receiptRelease(c.identity, r).has_value(), c.valid);
  }
}

TEST_F(LineageRoot, IntactReceiptNeedsEveryStampAsRecorded) {
  Manifest m = install("m");
  const base::Context bg = base::Context::background();
  // Confirms the starting point, so the failures below come from the changes made to it.
  EXPECT_TRUE(intactReceipt(store(), bg, m.Identity));

  struct Case {
    const char* name;
    // undo has to bring back a matching release, or the next row would fail because of the
    // previous damage.
    std::function<void()> change, undo;
  } cases[] = {
      {"modification time",
       [&] {
         // The content stays the same, so a stamp with another time is enough to fail. Installing
         // again writes the file and a receipt that agrees with it.
         timespec both[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, tmp_.join(rel(m, kGame)).c_str(), both, 0), 0);
       },
       [&] { install("m"); }},
      {"unlisted file", [&] { tmp_.writeFile(rel(m, "extra"), "x"); },
       [&] { ASSERT_EQ(::unlink(tmp_.join(rel(m, "extra")).c_str()), 0); }},
      {"receipt unreadable", [&] { tmp_.writeFile(receiptFile(m), "{"); }, [&] { install("m"); }},
      {"folder is a link",
       [&] {
         // The moved folder keeps its files, so what differs is that the name is now a link. This
         // row comes last because its undo restores nothing.
         ASSERT_EQ(
             ::rename(tmp_.join("root/versions/" + m.Identity).c_str(), tmp_.join("moved").c_str()),
             0);
         ASSERT_EQ(::symlink(tmp_.join("moved").c_str(),
                             tmp_.join("root/versions/" + m.Identity).c_str()),
                   0);
       },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_FALSE(intactReceipt(store(), bg, m.Identity));
    c.undo();
  }
  // No receipt was ever written for kB, and that too counts as not intact.
  EXPECT_FALSE(intactReceipt(store(), bg, kB));
}

// A false result therefore does not prove damage: here the release is untouched and the context
// was cancelled before the check began.
TEST_F(LineageRoot, IntactReceiptIsFalseOnceCancelled) {
  Manifest m = install("m");
  base::Context ctx = base::Context::background().withCancel();
  ctx.cancel();
  EXPECT_FALSE(intactReceipt(store(), ctx, m.Identity));
}

}  // namespace
}  // namespace clientdist
