/*
 * Builds real install roots in a temp folder, runs RetainVersions on them and checks on disk which
 * releases, receipts, seal lists and working copies are left. A ReleaseRoot writes a release's
 * files, inspects them, writes the receipt and, through installInTurn, records the release in the
 * lineage; a test then changes something and calls retain with the release that counts as current.
 * Receipts must be written after the files they describe, and releases recorded oldest first,
 * because the lineage decides which one is the previous release. A base::Error that tests false
 * means success, so ASSERT_FALSE on a call demands that it worked.
 */
#include "clientdist/retention.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clientdist/cleanup.h"
#include "clientdist/delta_journal.h"
#include "clientdist/lineage.h"
#include "clientdist/readiness.h"
#include "clientdist/receipt.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"

namespace clientdist {
namespace {

const std::string kGame = "Veyrmark/Binaries/Win64/Game.exe";
const std::string kPak = "Veyrmark/Content/Paks/base.pak";
const std::string kReadme = "readme.txt";
// Ends the names of stage folders and .part- files below, giving them the form the clean-up acts
// on.
const std::string kNonce = "0123456789abcdef0123456789abcdef";

// An install root with releases laid out by hand under versions/<id>, each
// with the receipt an install would have written.
class ReleaseRoot {
 public:
  ReleaseRoot() {
    tmp_.makeDir("root/.ready");
    tmp_.makeDir("root/.chunks");
  }

  // The seed is the version and also feeds each file's content, so two seeds give releases with
  // different identities whose paks still have the same size. The readme holds the seed itself,
  // which lets a test rebuild it: release b's readme is the single letter b. Nothing is recorded
  // in the lineage here.
  Manifest install(std::string_view seed) {
    testsupport::ManifestBuilder b;
    b.version(std::string(seed))
        .entry(kGame)
        .addFile(kGame, testsupport::noise(700, seed))
        .addFile(kPak, testsupport::noise(5000, std::string(seed) + "pak"))
        .addFile(kReadme, std::string(seed));
    Manifest m = b.verifiedManifest();
    for (const auto& [path, content] : b.contents()) put(version(m, path), content);
    // Must follow the writes above: the receipt describes the files as they stand now, and a later
    // edit is found by comparing with it.
    auto r = inspectVersion(store(), version(m), m);
    EXPECT_TRUE(r) << r.error().message();
    // ASSERT macros cannot be used in a function that returns a value, so a failed inspection is
    // only reported above and the receipt is then skipped.
    if (r) {
      EXPECT_FALSE(writeReceipt(store(), m.Identity, *r));
    }
    return m;
  }
  // Installed in turn, each recorded in the lineage as an install does.
  std::vector<Manifest> installInTurn(std::vector<std::string> seeds) {
    // The last seed ends up as the lineage's current release and the one before it as the previous
    // release. With a, b and c that leaves a as the one to retire.
    std::vector<Manifest> out;
    for (const std::string& s : seeds) {
      out.push_back(install(s));
      EXPECT_TRUE(remember(out.back().Identity));
    }
    return out;
  }

  // By default the predicate permits everything and the context never ends, so a test passes only
  // the part it wants to disturb.
  base::Error retain(
      const Manifest& m, std::function<bool()> allowed = [] { return true; },
      const base::Context& ctx = base::Context::background()) {
    return RetainVersions(ctx, root(), m, allowed);
  }
  base::Result<releaseLineage> remember(std::string_view c, std::string_view p = "") {
    return rememberRelease(store(), base::Context::background(), c, p);
  }

  static std::string version(const Manifest& m, std::string_view path = "") {
    return path.empty() ? "versions/" + m.Identity
                        : fmt::format("versions/{}/{}", m.Identity, path);
  }
  static std::string receipt(const Manifest& m) { return ".ready/" + m.Identity + ".json"; }
  static std::string sealList(const Manifest& m) { return ".ready/" + m.Identity + ".seal"; }
  static std::string stage(std::string_view top, const Manifest& m) {
    return fmt::format("{}/{}-{}", top, m.Identity, kNonce);
  }

  std::string root() const { return tmp_.join("root"); }
  std::string abs(std::string_view rel) const { return tmp_.join("root/" + std::string(rel)); }
  void put(std::string_view rel, std::string_view content = "x") const {
    tmp_.writeFile("root/" + std::string(rel), content);
  }
  bool has(std::string_view rel) const { return tmp_.exists("root/" + std::string(rel)); }
  std::string read(std::string_view rel) const { return tmp_.readFile("root/" + std::string(rel)); }
  // Every file of m under folder.
  void fill(std::string_view folder, const Manifest& m) const {
    // Copies from the release's own folder, so call it while versions/ still holds m.
    for (const File& f : m.Files)
      put(fmt::format("{}/{}", folder, f.Path), read(version(m, f.Path)));
  }
  // A first run without a lineage goes by receipt times, so tests use this to fix which release is
  // older. A failed ASSERT here leaves only the helper, not the calling test.
  void setReceiptTime(const Manifest& m, time_t sec) const {
    timespec both[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, abs(receipt(m)).c_str(), both, 0), 0);
  }
  // Folder, receipt and seal list all still there, and nothing changed.
  bool kept(const Manifest& m) {
    // The seal list must be there as well, so a test that calls this puts one for the release
    // first.
    return has(sealList(m)) && intactReceipt(store(), base::Context::background(), m.Identity);
  }
  // Folder, receipt and seal list all gone.
  bool retired(const Manifest& m) const {
    return !has(version(m)) && !has(receipt(m)) && !has(sealList(m));
  }

  // Opened on first use and then reused, so the reference stays good for as long as this object
  // lives.
  const installStore& store() {
    if (!store_) {
      auto s = openInstallStore(root(), false);
      EXPECT_TRUE(s) << s.error().message();
      store_.emplace(std::move(*s));
    }
    return *store_;
  }
  const testsupport::TempDir& tmp() const { return tmp_; }

 private:
  // Declared before store_ so that it is destroyed after it: the store is closed before its folder
  // is removed.
  testsupport::TempDir tmp_{"dg-retain"};
  std::optional<installStore> store_;
};

TEST(RetainVersionsTest, KeepsCurrentAndPreviousAndRetiresTheRest) {
  ReleaseRoot r;
  auto rel = r.installInTurn({"a", "b", "c"});
  const Manifest &a = rel[0], &b = rel[1], &c = rel[2];
  // The text is only filler; the test looks at whether each list is still there, not at what it
  // says.
  for (const Manifest& m : rel) r.put(ReleaseRoot::sealList(m), "seals");
  // Copies of a in the working folders, beside something not ours.
  for (std::string_view top : {".staging", ".quarantine"}) {
    // These copies match a's manifest and must go. The notes file is in no manifest, so it must
    // survive, and with it the stage folder that holds it.
    r.fill(ReleaseRoot::stage(top, a), a);
    r.put(ReleaseRoot::stage(top, a) + "/player-notes.txt");
  }
  // An interrupted attempt at c left a recorded stage.
  r.fill(ReleaseRoot::stage(".staging", c), c);
  ASSERT_FALSE(recordStage(r.store(), ReleaseRoot::stage(".staging", c), c));
  // Names that come close to a receipt or seal list: a.jsonx and a.bak start with a retired
  // identity but have the wrong ending, so matching by prefix alone would delete them.
  const std::vector<std::string> others = {".ready/notes.txt", ".ready/" + a.Identity + ".jsonx",
                                           ".ready/" + a.Identity + ".bak"};
  for (const std::string& o : others) r.put(o);
  r.put(".ready/.part-" + kNonce);
  r.put(".chunks/.part-" + kNonce);
  // Taken before the run to show that a lineage which already names c as current is left byte for
  // byte as it was.
  const std::string lineage = r.read(".ready/.release-lineage");

  ASSERT_FALSE(r.retain(c));

  EXPECT_TRUE(r.retired(a));
  EXPECT_TRUE(r.kept(b));
  EXPECT_TRUE(r.kept(c));
  EXPECT_FALSE(Ready(r.root(), c).error());
  for (std::string_view top : {".staging", ".quarantine"}) {
    SCOPED_TRACE(top);
    for (const File& f : a.Files) EXPECT_FALSE(r.has(ReleaseRoot::stage(top, a) + "/" + f.Path));
    EXPECT_TRUE(r.has(ReleaseRoot::stage(top, a) + "/player-notes.txt"));
    // The folders that the deleted copies leave empty are removed too.
    EXPECT_FALSE(r.has(ReleaseRoot::stage(top, a) + "/Veyrmark"));
  }
  // Being the current release protects c's folder under versions/, not an interrupted stage of it:
  // the stage's files and the .owner record beside it both go.
  EXPECT_FALSE(r.has(ReleaseRoot::stage(".staging", c) + ".owner"));
  EXPECT_FALSE(r.has(ReleaseRoot::stage(".staging", c) + "/" + kGame));
  for (const std::string& o : others) EXPECT_TRUE(r.has(o)) << o;
  EXPECT_FALSE(r.has(".ready/.part-" + kNonce));
  EXPECT_FALSE(r.has(".chunks/.part-" + kNonce));
  EXPECT_EQ(r.read(".ready/.release-lineage"), lineage);

  // A second run finds nothing more to do.
  ASSERT_FALSE(r.retain(c));
  EXPECT_TRUE(r.kept(b));
  EXPECT_TRUE(r.kept(c));
}

TEST(RetainVersionsTest, FilesChangedSinceTheReceiptStay) {
  ReleaseRoot r;
  auto rel = r.installInTurn({"a", "b", "c"});
  const Manifest& a = rel[0];
  // The release still counts as retired when some of its files stay, so this list has to go along
  // with the receipt.
  r.put(ReleaseRoot::sealList(a), "seals");
  // Same size, other content: the hash tells it apart.
  std::string pak = r.read(ReleaseRoot::version(a, kPak));
  pak[0] ^= 1;
  r.put(ReleaseRoot::version(a, kPak), pak);
  r.put(ReleaseRoot::version(a, kReadme), "edited by the player");
  // Only touched: the content still matches, so it goes.
  timespec both[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, r.abs(ReleaseRoot::version(a, kGame)).c_str(), both, 0), 0);

  ASSERT_FALSE(r.retain(rel[2]));

  EXPECT_EQ(r.read(ReleaseRoot::version(a, kPak)), pak);
  EXPECT_EQ(r.read(ReleaseRoot::version(a, kReadme)), "edited by the player");
  EXPECT_FALSE(r.has(ReleaseRoot::version(a, kGame)));
  // Emptied by the removal of the game, while Veyrmark/Content stays because the changed pak is
  // still in it.
  EXPECT_FALSE(r.has(ReleaseRoot::version(a, "Veyrmark/Binaries")));
  EXPECT_FALSE(r.has(ReleaseRoot::receipt(a)));
  EXPECT_FALSE(r.has(ReleaseRoot::sealList(a)));
  EXPECT_TRUE(intactReceipt(r.store(), base::Context::background(), rel[1].Identity));
}

// Three releases to retire (r0..r2), r3 kept, r4 current; the predicate
// answers false from its nth question on.
TEST(RetainVersionsTest, APredicateTurningFalseStopsAtOnceWithNoError) {
  struct Case {
    const char* name;
    // The first question comes before the lock and the second after it; the fourth follows one
    // retirement and the sixth follows all three. That is why 4 pairs with a retiredCount of 1 and
    // 6 with 3.
    int falseFrom;  // 0: never
    size_t retiredCount;
    bool cleared;  // the final clean-up ran
  } cases[] = {
      {"before the lock", 1, 0, false},
      {"after the lock", 2, 0, false},
      {"before the first retirement", 3, 0, false},
      {"after the first retirement", 4, 1, false},
      {"before the final clean-up", 6, 3, false},
      {"never", 0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseRoot r;
    auto rel = r.installInTurn({"r0", "r1", "r2", "r3", "r4"});
    // Serves as the marker for the final clean-up, which deletes such leftovers: if it is still
    // there, that step did not run.
    r.put(".ready/.part-" + kNonce);
    int asked = 0;
    // With falseFrom 4 the answers are true, true, true and then false, since the counter is
    // raised before it is compared.
    auto allowed = [&] { return ++asked < c.falseFrom || c.falseFrom == 0; };

    ASSERT_FALSE(r.retain(rel[4], allowed));

    // Releases are retired in order of identity, which need not be the order of installation, so
    // the expected ones are taken from the sorted names.
    std::vector<std::string> byName = {rel[0].Identity, rel[1].Identity, rel[2].Identity};
    std::sort(byName.begin(), byName.end());
    for (size_t i = 0; i < 3; ++i) {
      const Manifest& m = *std::find_if(rel.begin(), rel.end(),
                                        [&](const Manifest& x) { return x.Identity == byName[i]; });
      // With a retiredCount of 1 only index 0 may be gone; folder and receipt must agree, so a
      // stop never leaves a release half retired.
      EXPECT_EQ(!r.has(ReleaseRoot::version(m)), i < c.retiredCount) << i;
      EXPECT_EQ(!r.has(ReleaseRoot::receipt(m)), i < c.retiredCount) << i;
    }
    EXPECT_TRUE(r.has(ReleaseRoot::version(rel[3])));
    EXPECT_EQ(r.has(".ready/.part-" + kNonce), !c.cleared);
    // The lock file is created by the run and stays behind. It is missing only when the very first
    // answer is false, which shows that the predicate is asked before the lock is touched.
    EXPECT_EQ(r.has(std::string(kInstallLockFile)), c.falseFrom != 1);
  }
}

TEST(RetainVersionsTest, NoPredicateMeansNothingIsDone) {
  ReleaseRoot r;
  auto rel = r.installInTurn({"a", "b", "c"});
  // An empty std::function would throw if called; here it counts as a refusal and the run ends
  // without an error, before the lock file is made.
  ASSERT_FALSE(r.retain(rel[2], nullptr));
  EXPECT_TRUE(r.has(ReleaseRoot::version(rel[0])));
  EXPECT_FALSE(r.has(std::string(kInstallLockFile)));
}

TEST(RetainVersionsTest, FirstRunRecordsTheLineageThenRetires) {
  ReleaseRoot r;
  // Installed without remember, so the root has receipts but no lineage yet.
  Manifest a = r.install("a"), b = r.install("b"), c = r.install("c");
  // Among the releases other than the current one, the newest receipt gives the previous release:
  // b at 2000 wins over a at 1000. Changing a receipt's time does not spoil it, as b's is still
  // intact afterwards.
  r.setReceiptTime(a, 1000);
  r.setReceiptTime(b, 2000);

  ASSERT_FALSE(r.retain(c));

  auto lineage = readReleaseLineage(r.store());
  ASSERT_TRUE(lineage) << lineage.error().message();
  EXPECT_EQ(*lineage, (releaseLineage{c.Identity, b.Identity}));
  EXPECT_TRUE(r.retired(a));
  EXPECT_TRUE(intactReceipt(r.store(), base::Context::background(), b.Identity));
}

TEST(RetainVersionsTest, NothingIsRetiredWhileTheLineageNamesAnotherRelease) {
  ReleaseRoot r;
  auto rel = r.installInTurn({"a", "b"});
  // Left out of the lineage on purpose: that still ends at b, so retaining for c must leave even
  // the oldest release alone, and without an error.
  Manifest c = r.install("c");
  ASSERT_FALSE(r.retain(c));
  EXPECT_TRUE(intactReceipt(r.store(), base::Context::background(), rel[0].Identity));
}

TEST(RetainVersionsTest, RefusalsRetireNothing) {
  struct Case {
    const char* name;
    // Applied after all three installs and right before the run. The readme of c is one byte long
    // and so is its replacement, so the size cannot give that change away.
    std::function<void(ReleaseRoot&, const Manifest& current)> change;
    std::string want;
  } cases[] = {
      {"current not ready",
       [](ReleaseRoot& r, const Manifest& m) { r.put(ReleaseRoot::version(m, kReadme), "!"); },
       "installed file changed: readme.txt"},
      {"invalid lineage",
       [](ReleaseRoot& r, const Manifest&) { r.put(".ready/.release-lineage", "{}"); },
       "invalid client release lineage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseRoot r;
    auto rel = r.installInTurn({"a", "b", "c"});
    c.change(r, rel[2]);
    base::Error err = r.retain(rel[2]);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(intactReceipt(r.store(), base::Context::background(), rel[0].Identity));
  }
}

TEST(RetainVersionsTest, ALockHeldElsewhereEndsTheRun) {
  ReleaseRoot r;
  auto rel = r.installInTurn({"a", "b", "c"});
  auto hold = HoldUse(base::Context::background(), r.root());
  ASSERT_TRUE(hold) << hold.error().message();
  // The hold is released only after the call, so this deadline is what ends the wait for the lock.
  base::Context ctx = base::Context::background().withTimeout(std::chrono::milliseconds(100));
  base::Error err = r.retain(
      rel[2], [] { return true; }, ctx);
  EXPECT_TRUE(base::is(err, base::ErrDeadlineExceeded)) << err.message();
  EXPECT_TRUE(r.has(ReleaseRoot::version(rel[0])));
  // Calling the hold releases it, and that must succeed too.
  EXPECT_FALSE((*hold)());
}

TEST(RetainVersionsTest, ACancellationEndsTheRunWithItsErrorAlone) {
  ReleaseRoot r;
  auto rel = r.installInTurn({"r0", "r1", "r2", "r3"});
  base::Context ctx = base::Context::background().withCancel();
  int asked = 0;
  auto allowed = [&] {
    // The third question comes with the lock taken and nothing retired yet. The predicate goes on
    // saying true, so it is the context alone that ends the run.
    if (++asked == 3) ctx.cancel();
    return true;
  };
  base::Error err = r.retain(rel[3], allowed, ctx);
  EXPECT_EQ(err.message(), "context canceled");
  // r0 and r1 are the ones a full run would retire; r2 is the previous release and r3 the current
  // one.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(r.has(ReleaseRoot::receipt(rel[i]))) << i;
}

TEST(RetainVersionsTest, LinksAreNeverFollowed) {
  ReleaseRoot r;
  auto rel = r.installInTurn({"a", "b", "c", "d"});
  const Manifest &a = rel[0], &b = rel[1];
  // a's whole folder is a link to a copy elsewhere; b's readme is a link.
  r.tmp().makeDir("elsewhere");
  ASSERT_EQ(::rename(r.abs(ReleaseRoot::version(a)).c_str(), r.tmp().join("elsewhere/a").c_str()),
            0);
  ASSERT_EQ(::symlink(r.tmp().join("elsewhere/a").c_str(), r.abs(ReleaseRoot::version(a)).c_str()),
            0);
  // The same text as b's real readme, so a check that followed the link would find matching
  // content and take the file for the release's own.
  r.tmp().writeFile("elsewhere/readme.txt", "b");
  ASSERT_EQ(::unlink(r.abs(ReleaseRoot::version(b, kReadme)).c_str()), 0);
  ASSERT_EQ(::symlink(r.tmp().join("elsewhere/readme.txt").c_str(),
                      r.abs(ReleaseRoot::version(b, kReadme)).c_str()),
            0);

  ASSERT_FALSE(r.retain(rel[3]));

  for (const File& f : a.Files) EXPECT_TRUE(r.tmp().exists("elsewhere/a/" + f.Path)) << f.Path;
  EXPECT_TRUE(r.has(ReleaseRoot::receipt(a)));  // nothing of it was retired
  EXPECT_EQ(r.tmp().readFile("elsewhere/readme.txt"), "b");
  struct stat st {};
  // lstat looks at the link itself, where stat would look through it and only show that the target
  // exists.
  EXPECT_EQ(::lstat(r.abs(ReleaseRoot::version(b, kReadme)).c_str(), &st), 0);
  EXPECT_FALSE(r.has(ReleaseRoot::version(b, kGame)));
  // A link among the files does not save the release: its real files and its receipt go, and just
  // the link stays.
  EXPECT_FALSE(r.has(ReleaseRoot::receipt(b)));
}

TEST(RetainVersionsTest, DamagedReceiptsStayAndOrphanSealListsGo) {
  ReleaseRoot r;
  auto rel = r.installInTurn({"a", "b", "c"});
  const Manifest& a = rel[0];
  // JSON cut off after its first key. With no readable receipt there is no telling which files
  // belong to the release, so everything of a stays, its seal list included.
  r.put(ReleaseRoot::receipt(a), "{\"schema\":");
  r.put(ReleaseRoot::sealList(a), "seals");
  // As long as a real identity, but with no receipt of that name beside it.
  const std::string orphan = ".ready/" + std::string(64, 'e') + ".seal";
  r.put(orphan, "seals");

  ASSERT_FALSE(r.retain(rel[2]));

  for (const File& f : a.Files) EXPECT_TRUE(r.has(ReleaseRoot::version(a, f.Path))) << f.Path;
  EXPECT_TRUE(r.has(ReleaseRoot::receipt(a)));
  EXPECT_TRUE(r.has(ReleaseRoot::sealList(a)));
  EXPECT_FALSE(r.has(orphan));
}

using testsupport::ScopedDataHome;

// c was made in place from b, which kept only what c does not share; a is a
// full older install.
TEST(RetainVersionsTest, TheBaseOfTheLastInPlaceUpdateIsKept) {
  struct Case {
    const char* name;
    bool recordNamesCurrent;
    bool bKept;
  } cases[] = {
      {"record names the current release", true, true},
      {"record of another release", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseRoot r;
    // Delta records are protected with a key from the data home, so this has to be in place before
    // the record is written and stay until retain has read it.
    ScopedDataHome home(r.tmp().join("data"));
    auto rel = r.installInTurn({"a", "b", "cur"});
    const Manifest &a = rel[0], &b = rel[1], &cur = rel[2];
    // Makes b incomplete, as an in-place update does. Being the previous release in the lineage is
    // then not enough to keep it, as the second case shows; only a record that ties it to the
    // current release is.
    ASSERT_EQ(::unlink(r.abs(ReleaseRoot::version(b, kGame)).c_str()), 0);
    DeltaPreviousRecord rec{c.recordNamesCurrent ? cur.Identity : a.Identity, b.Identity};
    ASSERT_FALSE(writeDeltaRecord(r.store(), kDeltaPreviousPath, rec));

    ASSERT_FALSE(r.retain(cur));

    EXPECT_EQ(r.has(ReleaseRoot::version(b, kPak)), c.bKept);
    EXPECT_EQ(r.has(ReleaseRoot::receipt(b)), c.bKept);
    // Retired in both cases: a record that names a as the updated release does not protect a.
    EXPECT_TRUE(r.retired(a));
    EXPECT_TRUE(intactReceipt(r.store(), base::Context::background(), cur.Identity));
  }
}

TEST(RetainVersionsTest, AnUnrecoverableJournalStopsTheRun) {
  ReleaseRoot r;
  ScopedDataHome home(r.tmp().join("data"));
  auto rel = r.installInTurn({"a", "b", "c"});
  // An empty journal names no releases, so it cannot be finished or undone. The run stops on it
  // with that error before retiring anything.
  ASSERT_FALSE(writeDeltaRecord(r.store(), kDeltaPendingPath, deltaJournal{}));
  EXPECT_EQ(r.retain(rel[2]).message(), "invalid delta transaction");
  EXPECT_TRUE(intactReceipt(r.store(), base::Context::background(), rel[0].Identity));
}

}  // namespace
}  // namespace clientdist
