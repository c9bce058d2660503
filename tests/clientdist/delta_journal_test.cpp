/*
 * Exercises the journaled update that turns an installed release A into release B by renaming
 * shared files rather than copying them, and the recovery that finishes or undoes it. The usual
 * path is to build a scene with its journal already on disk, run the commit to its end or stop it
 * part way, run recovery, then check that exactly one release is whole. Crashes are real process
 * deaths in a forked child, so only what reached the disk survives for the parent to recover.
 * Progress is observed through a process-wide move hook and a few globals, which a test running in
 * the parent must clear again when it is done. Later tests store damaged, misplaced or malformed
 * records and check which ones recovery refuses, and that a refusal leaves the journal in place.
 */
#include "clientdist/delta_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "clientdist/lineage.h"
#include "clientdist/readiness.h"
#include "platform/protect.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"

namespace clientdist {
namespace {

using ::testing::HasSubstr;
using testsupport::ManifestBuilder;
using testsupport::TempDir;

const std::string kGame = "Veyrmark/Binaries/Win64/Game.exe";
const std::string kLog(kToleratedDebugLog);
// Must stay 32 hex digits: the journal checks below refuse a nonce of 31 characters or one with a
// letter outside hex.
const std::string kNonce = "0123456789abcdef0123456789abcdef";
const std::string kPlayerLog = "the player's own log";
// Two distinct strings in the form of a release digest, for records that need no real release
// behind them.
const std::string kHexA = std::string(64, 'a');
const std::string kHexB = std::string(64, 'b');

// Keeps the data protection key of every test in a folder of its own, never
// in the real home.
class DeltaTest : public ::testing::Test {
 private:
  // Declared before home_, which takes its path, so the folder is made first and outlives the
  // redirection to it.
  TempDir keys_{"dg-delta-keys"};
  testsupport::ScopedDataHome home_{keys_.path()};
};

// An installed release A with its receipt, the stage folder of release B
// holding B's new files, and the journal of the commit from A to B, written.
// A and B share kGame and shared-1 package files. With displace, an old
// partial versions/<B> holding the player's diagnostic log is in the way.
class DeltaScene {
 public:
  DeltaScene(int shared, bool displace, std::string nonce = kNonce) : nonce_(std::move(nonce)) {
    a_.version("1.0.0").entry(kGame).addFile(kGame, testsupport::noise(300, "game"));
    b_.version("2.0.0").entry(kGame).addFile(kGame, testsupport::noise(300, "game"));
    // Starts at 1 because kGame is already one of the shared files: shared = 3 gives kGame,
    // Content/s1.pak and Content/s2.pak, and so three moves in the journal.
    for (int i = 1; i < shared; ++i) {
      std::string path = "Content/s" + std::to_string(i) + ".pak";
      std::string bytes = testsupport::noise(100 + i, path);
      a_.addFile(path, bytes);
      b_.addFile(path, bytes);
    }
    // One file that only A has and two that only B has, so a check can tell which release a folder
    // holds and that A's leftovers survive the commit.
    a_.addFile("onlyA.txt", "only in A");
    b_.addFile("newB.txt", "new in B").addFile("Content/new.pak", testsupport::noise(500, "new"));
    A = a_.verifiedManifest();
    B = b_.verifiedManifest();
    // Needs both manifests, since their identities name the folders and go into the journal.
    layOut(displace);
  }

  std::string root() const { return tmp.join("root"); }
  // Turns a path relative to the install root, as the store takes it, into one relative to the
  // temporary folder, as tmp takes it. Mixing up the two forms points a check at the wrong place.
  std::string inRoot(std::string_view rel) const { return "root/" + std::string(rel); }
  std::string baseFile(const std::string& p) const { return deltaBaseDir(j) + "/" + p; }
  std::string stageFile(const std::string& p) const { return deltaStageDir(j) + "/" + p; }
  std::string targetFile(const std::string& p) const { return deltaTargetDir(j) + "/" + p; }
  // Another file under the same name, with the same content; made before the
  // old one goes so it cannot reuse the old file's index.
  void replaceFile(const std::string& rel, const std::string& content) const {
    tmp.writeFile(inRoot(rel + ".new"), content);
    ASSERT_FALSE(platform::renameAt(store.r, rel + ".new", store.r, rel));
  }
  bool journalThere() const { return tmp.exists(inRoot(kDeltaPendingPath)); }

  // Opens A's copy of each file to be moved and checks it against B's manifest entry. The result
  // is in the order of j.Moves. The lookup cannot miss, because layOut takes the moves from
  // B.Files.
  base::Result<std::vector<deltaHeld>> hold() const {
    std::vector<deltaHeld> held;
    for (const deltaMove& m : j.Moves) {
      auto entry = std::find_if(B.Files.begin(), B.Files.end(),
                                [&](const File& x) { return x.Path == m.Path; });
      auto f = holdDeltaFile(store, baseFile(m.Path), *entry);
      if (!f) return f.error();
      held.push_back(std::move(*f));
    }
    return held;
  }

  // The held files live only as long as this call, so recovery afterwards runs without them. Tests
  // that must spoil something between holding and committing call hold() and commitDelta
  // themselves.
  base::Error commit(const base::Context& ctx = base::Context::background()) const {
    auto held = hold();
    if (!held) return held.error();
    std::map<std::string, PackageSeal> seals;
    return commitDelta(store, ctx, j, *held, seals, B, {});
  }

  // Each file of the release in dir has exactly the release's content.
  void expectContent(const std::string& dir, const ManifestBuilder& r) const {
    for (const auto& [path, content] : r.contents())
      EXPECT_EQ(tmp.readFile(inRoot(dir + "/" + path)), content) << path;
  }

  // The commit never happened: A whole and ready, B not ready, the old
  // versions/<B> and its log back in place.
  void expectOld() const {
    auto ready = Ready(root(), A);
    EXPECT_TRUE(ready) << ready.error().message();
    expectContent(deltaBaseDir(j), a_);
    EXPECT_FALSE(Ready(root(), B));
    if (j.Displace) {
      EXPECT_EQ(tmp.readFile(inRoot(targetFile(kLog))), kPlayerLog);
      // B's own newB.txt says "new in B", so this text proves that the old folder came back and
      // not a half-finished new one.
      EXPECT_EQ(tmp.readFile(inRoot(targetFile("newB.txt"))), "stale B");
    }
    EXPECT_EQ(deltaPrevious(store, B.Identity), "");
    EXPECT_FALSE(journalThere());
  }

  // The commit completed: B whole and ready, A keeps what B does not share,
  // the log moved in, the update remembered.
  void expectNew() const {
    auto ready = Ready(root(), B);
    EXPECT_TRUE(ready) << ready.error().message();
    expectContent(deltaTargetDir(j), b_);
    EXPECT_EQ(tmp.readFile(inRoot(baseFile("onlyA.txt"))), "only in A");
    // The shared files were renamed, not copied, so A has lost them and is no longer a complete
    // release once the commit is done.
    for (const deltaMove& m : j.Moves) EXPECT_FALSE(tmp.exists(inRoot(baseFile(m.Path))));
    if (j.Displace) {
      EXPECT_EQ(tmp.readFile(inRoot(targetFile(kLog))), kPlayerLog);
      // The log must have left the retired folder, not merely been duplicated into B.
      EXPECT_FALSE(tmp.exists(inRoot(deltaRetiredDir(j) + "/" + kLog)));
    }
    EXPECT_EQ(deltaPrevious(store, B.Identity), A.Identity);
    auto lineage = readReleaseLineage(store);
    ASSERT_TRUE(lineage) << lineage.error().message();
    EXPECT_EQ(*lineage, (releaseLineage{B.Identity, A.Identity}));
    EXPECT_FALSE(journalThere());
  }

  // Comes before store, so the store is destroyed first and the folder is removed after it.
  TempDir tmp{"dg-delta"};
  Manifest A, B;
  installStore store;
  deltaJournal j;

 private:
  // Kept out of the constructor because the ASSERT macros return from the function they are in,
  // which a constructor does not allow. A failure here ends only this step, and the test goes on
  // with an incomplete scene but is marked as failed.
  void layOut(bool displace) {
    for (const auto& [path, content] : a_.contents())
      tmp.writeFile(inRoot("versions/" + A.Identity + "/" + path), content);
    for (std::string_view d : {".ready", ".staging", ".quarantine", ".chunks"})
      tmp.makeDir(inRoot(d));
    auto opened = openInstallStore(root(), false);
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
    // The receipt comes from inspecting the files just written. The checks that A is ready, before
    // and after a rollback, depend on it.
    auto receipt = inspectVersion(store, "versions/" + A.Identity, A);
    ASSERT_TRUE(receipt) << receipt.error().message();
    ASSERT_FALSE(writeReceipt(store, A.Identity, *receipt));

    j = {A.Identity, B.Identity, nonce_, displace, "", {}};
    for (const File& f : B.Files) {
      // Comparing paths is enough to decide what is shared, because the constructor gives a path
      // present in both releases the same bytes in each. What A lacks goes straight to the stage;
      // the rest becomes moves.
      if (!a_.contents().count(f.Path)) {
        tmp.writeFile(inRoot(stageFile(f.Path)), b_.contents().at(f.Path));
        continue;
      }
      auto slash = f.Path.rfind('/');
      // A rename does not create parent folders, so the stage needs them before the commit. For
      // Content/s1.pak this makes Content in the stage; a name without a slash needs nothing.
      if (slash != std::string::npos) tmp.makeDir(inRoot(stageFile(f.Path.substr(0, slash))));
      auto opened = store.openRegular(baseFile(f.Path), platform::kReadOnly, 0);
      ASSERT_TRUE(opened);
      // The identity of the file on disk, not its content, is what recovery later compares, so a
      // scene that replaces a file after this point no longer matches its journal.
      j.Moves.push_back({f.Path, opened->Stamp.ID});
    }
    // LogID stays empty unless there is a log to carry over. The log's identity is recorded while
    // it still lies in the old folder.
    if (displace) {
      tmp.writeFile(inRoot(targetFile("newB.txt")), "stale B");
      tmp.writeFile(inRoot(targetFile(kLog)), kPlayerLog);
      auto log = store.openRegular(targetFile(kLog), platform::kReadOnly, 0);
      ASSERT_TRUE(log);
      j.LogID = log->Stamp.ID;
    }
    // Written before any commit runs, so every scene starts as an interrupted update: recovery
    // called at once has a journal to act on.
    ASSERT_FALSE(writeDeltaRecord(store, kDeltaPendingPath, j));
  }

  std::string nonce_;
  ManifestBuilder a_, b_;
};

// ---- crashes -----------------------------------------------------------------

constexpr int kCrashed = 42;
// Move numbers start at 0, so -1 matches none and the hook only counts.
int gCrashAt = -1;
int gHookCalls = 0;

// Called before the numbered move is made: with gCrashAt = 2, moves 0 and 1 are on disk and move 2
// has not happened. _exit ends the process at once, with no destructors or exit handlers to tidy
// up as a real crash would not.
void crashHook(int count, std::string_view) {
  ++gHookCalls;
  if (count == gCrashAt) ::_exit(kCrashed);
}

// Runs fn in a child that dies at its crashAt-th move; the child's exit
// code: kCrashed when it died there, 0 when fn succeeded, 1 when it failed.
int inChild(int crashAt, const std::function<base::Error()>& fn) {
  pid_t pid = ::fork();
  // The child must leave through _exit on both paths. Otherwise it would carry on as a second test
  // runner, and would write out again the output buffered before the fork.
  if (pid == 0) {
    gCrashAt = crashAt;
    detail::deltaMoveTestHook = crashHook;
    ::_exit(fn() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// How many moves an uninterrupted run of fn makes.
int countMoves(const std::function<base::Error()>& fn) {
  gHookCalls = 0;
  gCrashAt = -1;
  detail::deltaMoveTestHook = crashHook;
  base::Error err = fn();
  detail::deltaMoveTestHook = nullptr;
  EXPECT_FALSE(err) << err.message();
  return gHookCalls;
}

// The parameter is displace: whether an old partial folder of B is in the way, which adds one move
// to the commit.
class DeltaCrashTest : public DeltaTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeltaCrashTest, EveryCrashPointOfTheCommitRecoversToOneWholeRelease) {
  const bool displace = GetParam();
  // Counts on a scene of its own, destroyed before the loop, as a commit uses its scene up.
  const int moves = [&] {
    DeltaScene s(3, displace);
    return countMoves([&] { return s.commit(); });
  }();
  // Three held files, the old folder moved aside, the commit rename.
  ASSERT_EQ(moves, 3 + (displace ? 1 : 0) + 1);
  // Runs one step past the last move. Without displacement there are four moves, so k = 0 to 3
  // crash and k = 4 lets the commit finish.
  for (int k = 0; k <= moves; ++k) {
    SCOPED_TRACE("crash before move " + std::to_string(k));
    DeltaScene s(3, displace);
    ASSERT_EQ(inChild(k, [&] { return s.commit(); }), k < moves ? kCrashed : 0);
    // Holds even when the commit succeeded: the commit leaves the journal behind, and recovery is
    // what records the update and removes it.
    ASSERT_TRUE(s.journalThere());
    // The second run finds no journal and must succeed without disturbing what the first one
    // settled.
    for (int run = 0; run < 2; ++run) {
      base::Error err = recoverDelta(s.store);
      ASSERT_FALSE(err) << err.message();
    }
    if (k < moves)
      s.expectOld();
    else
      s.expectNew();
  }
}

TEST_P(DeltaCrashTest, RecoveryStoppedAnywhereCanRunAgain) {
  const bool displace = GetParam();
  // The commit stopped after two moves, just before its final rename, and
  // not at all.
  for (int k : {2, 3 + (displace ? 1 : 0), 100}) {
    // Raises the point where recovery dies until a run gets through untouched, which ends the
    // loop. This covers each of its moves without knowing their number. Each pair of crash points
    // gets a fresh scene.
    for (int r = 0;; ++r) {
      SCOPED_TRACE("commit crash " + std::to_string(k) + ", recovery crash " + std::to_string(r));
      DeltaScene s(3, displace);
      int commit = inChild(k, [&] { return s.commit(); });
      ASSERT_TRUE(commit == kCrashed || commit == 0);
      int recovery = inChild(r, [&] { return recoverDelta(s.store); });
      ASSERT_TRUE(recovery == kCrashed || recovery == 0);
      base::Error err = recoverDelta(s.store);
      ASSERT_FALSE(err) << err.message();
      // The result depends only on whether the commit got through, not on where recovery was
      // stopped.
      if (commit == kCrashed)
        s.expectOld();
      else
        s.expectNew();
      if (recovery == 0) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Delta, DeltaCrashTest, ::testing::Bool());

// ---- commit and recovery -------------------------------------------------------

const DeltaScene* gWatched = nullptr;
// One entry for each move back, in the order they happened.
std::vector<std::set<std::string>> gStagedAtRollback;

// Notes which held files are still staged before each move back.
void watchRollback(int, std::string_view phase) {
  if (phase != "rollback") return;
  std::set<std::string> staged;
  for (const deltaMove& m : gWatched->j.Moves)
    if (gWatched->tmp.exists(gWatched->inRoot(gWatched->stageFile(m.Path)))) staged.insert(m.Path);
  gStagedAtRollback.push_back(staged);
}

TEST_F(DeltaTest, RollBackMovesFilesHomeInReverseOrder) {
  DeltaScene s(5, false);
  // The child dies before move 3, so files 0, 1 and 2 of the five are in the stage and the other
  // two never left A.
  ASSERT_EQ(inChild(3, [&] { return s.commit(); }), kCrashed);

  gWatched = &s;
  gStagedAtRollback.clear();
  detail::deltaMoveTestHook = watchRollback;
  base::Error err = recoverDelta(s.store);
  detail::deltaMoveTestHook = nullptr;
  ASSERT_FALSE(err) << err.message();
  const auto& p = s.j.Moves;
  // The sets shrink from the end: file 2 goes back first, then 1, then 0.
  EXPECT_EQ(gStagedAtRollback,
            (std::vector<std::set<std::string>>{
                {p[0].Path, p[1].Path, p[2].Path}, {p[0].Path, p[1].Path}, {p[0].Path}}));
  s.expectOld();
  // The assembled files stay for the stage's own clean-up.
  EXPECT_EQ(s.tmp.readFile(s.inRoot(s.stageFile("newB.txt"))), "new in B");
}

TEST_F(DeltaTest, CompletedUpdateIsRemembered) {
  DeltaScene s(2, false);
  ASSERT_FALSE(s.commit());
  ASSERT_FALSE(recoverDelta(s.store));
  s.expectNew();
  // The record is looked up by the newer release, so asking for A's predecessor finds nothing.
  EXPECT_EQ(deltaPrevious(s.store, s.A.Identity), "");
  DeltaPreviousRecord rec;
  ASSERT_FALSE(readDeltaRecord(s.store, kDeltaPreviousPath, rec));
  EXPECT_EQ(rec, (DeltaPreviousRecord{s.B.Identity, s.A.Identity}));
}

// The stage still holds B's files, but without a journal recovery must not act on them or write a
// record of an update.
TEST_F(DeltaTest, RecoveryWithoutJournalChangesNothing) {
  DeltaScene s(2, false);
  ASSERT_FALSE(platform::unlinkAt(s.store.r, kDeltaPendingPath));
  ASSERT_FALSE(recoverDelta(s.store));
  EXPECT_TRUE(Ready(s.root(), s.A));
  EXPECT_EQ(s.tmp.readFile(s.inRoot(s.stageFile("newB.txt"))), "new in B");
  EXPECT_EQ(deltaPrevious(s.store, s.B.Identity), "");
  EXPECT_FALSE(s.tmp.exists(s.inRoot(kDeltaPreviousPath)));
}

TEST_F(DeltaTest, CommitFailuresRollBack) {
  struct Case {
    std::string name;
    std::function<void(DeltaScene&, base::Context&)> spoil;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](DeltaScene&, base::Context& ctx) { ctx.cancel(); }, "context canceled"},
      {"held file grew",
       [](DeltaScene& s, base::Context&) {
         // Nothing stops a writer here, so the commit's own check must.
         auto f =
             s.store.openRegular(s.baseFile(kGame), platform::kReadWrite | platform::kCreate, 0600);
         ASSERT_TRUE(f);
         // Cuts the file to one byte in place. It stays the same file, so a check of identity
         // alone would let it through.
         ASSERT_FALSE(platform::truncateFile(f->File, 1));
       },
       "file changed during update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaScene s(3, false);
    base::Context ctx = base::Context::background().withCancel();
    auto held = s.hold();
    ASSERT_TRUE(held);
    c.spoil(s, ctx);
    std::map<std::string, PackageSeal> seals;
    base::Error err = commitDelta(s.store, ctx, s.j, *held, seals, s.B, {});
    EXPECT_EQ(err.message(), c.want);
    // Recovery still succeeds for the shortened file, since it puts files back by identity and
    // does not judge their content.
    ASSERT_FALSE(recoverDelta(s.store));
    EXPECT_FALSE(s.journalThere());
    // Checks only that the files are home. expectOld would fail for the shortened game file,
    // because A no longer has the bytes in its manifest.
    for (const deltaMove& m : s.j.Moves) EXPECT_TRUE(s.tmp.exists(s.inRoot(s.baseFile(m.Path))));
  }
}

// The commit checks its moves a few at once but renames one after another:
// a failure part way leaves exactly the moves before it for recovery to undo.
const base::Context* gCancelAt = nullptr;
// Counting starts at 0, so 3 is the fourth move.
void cancelAtFourthMove(int count, std::string_view phase) {
  if (phase == "move" && count == 3) gCancelAt->cancel();
}

TEST_F(DeltaTest, CommitStoppedPartWayRollsBack) {
  struct Case {
    std::string name;
    bool occupy;     // put a folder where the fourth move goes, else cancel at its turn
    size_t renamed;  // moves done when the commit returns
    std::function<std::string(const DeltaScene&)> want;
  };
  const std::vector<Case> cases = {
      {"fourth destination taken", true, 3,
       [](const DeltaScene& s) {
         return "update destination already exists or is unavailable: " +
                s.stageFile(s.j.Moves[3].Path);
       }},
      // Cancelled once its turn began, the fourth move still happens.
      {"cancelled at the fourth move", false, 4,
       [](const DeltaScene&) { return std::string("context canceled"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaScene s(6, false);
    const std::vector<deltaMove>& moves = s.j.Moves;
    ASSERT_EQ(moves.size(), 6u);
    base::Context ctx = base::Context::background().withCancel();
    auto held = s.hold();
    ASSERT_TRUE(held);
    if (c.occupy) {
      // A folder at the destination makes just this one rename fail, after the first three have
      // gone through.
      s.tmp.makeDir(s.inRoot(s.stageFile(moves[3].Path)));
    } else {
      gCancelAt = &ctx;
      detail::deltaMoveTestHook = cancelAtFourthMove;
    }
    std::map<std::string, PackageSeal> seals;
    base::Error err = commitDelta(s.store, ctx, s.j, *held, seals, s.B, {});
    detail::deltaMoveTestHook = nullptr;
    EXPECT_EQ(err.message(), c.want(s));
    // A file is still in A exactly when its turn never came: with renamed = 3, files 0 to 2 are
    // gone and 3 to 5 remain.
    for (size_t i = 0; i < moves.size(); ++i)
      EXPECT_EQ(s.tmp.exists(s.inRoot(s.baseFile(moves[i].Path))), i >= c.renamed) << moves[i].Path;
    held->clear();
    // Clears the obstacle the test itself put there, so recovery meets only what the commit left
    // behind.
    if (c.occupy) std::filesystem::remove(s.tmp.join(s.inRoot(s.stageFile(moves[3].Path))));
    ASSERT_FALSE(recoverDelta(s.store));
    s.expectOld();
  }
}

TEST_F(DeltaTest, DiagnosticLogChangedDuringUpdateStopsTheCommit) {
  DeltaScene s(2, true);
  // The new file has the same text as the old, so the refusal has to rest on the identity kept in
  // the journal and not on the content.
  s.replaceFile(s.targetFile(kLog), kPlayerLog);
  EXPECT_EQ(s.commit().message(), "retained client diagnostic changed during update");
  EXPECT_EQ(recoverDelta(s.store).message(), "");
  EXPECT_TRUE(Ready(s.root(), s.A));
}

TEST_F(DeltaTest, RecoveryRefusalsKeepTheJournal) {
  struct Case {
    std::string name;
    bool displace;
    int crashAt;
    std::function<void(DeltaScene&)> spoil;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"retired tree has no place to go", true, 4,
       [](DeltaScene& s) { s.tmp.makeDir(s.inRoot(deltaTargetDir(s.j))); },
       "cannot restore retained release onto an occupied path"},
      {"moved file gone after the commit point", false, 100,
       [](DeltaScene& s) { ASSERT_FALSE(platform::unlinkAt(s.store.r, s.targetFile(kGame))); },
       "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaScene s(3, c.displace);
    int commit = inChild(c.crashAt, [&] { return s.commit(); });
    ASSERT_EQ(commit, c.crashAt < 100 ? kCrashed : 0);
    c.spoil(s);
    // Running again gives the same error: a refusal must not drop or alter the journal, or the
    // second run would see a different state.
    for (int run = 0; run < 2; ++run) {
      base::Error err = recoverDelta(s.store);
      EXPECT_THAT(err.message(), HasSubstr(c.want));
    }
    EXPECT_TRUE(s.journalThere());
  }
}

// The roll forward confirms the moves a few at once; it still names the
// first changed file in journal order, and keeps the journal.
TEST_F(DeltaTest, RollForwardNamesTheFirstChangedFileInJournalOrder) {
  DeltaScene s(5, false);
  ASSERT_EQ(inChild(100, [&] { return s.commit(); }), 0);
  const std::vector<deltaMove>& moves = s.j.Moves;
  ASSERT_EQ(moves.size(), 5u);
  // Replaces file 4 before file 1, so neither the order of the changes nor the speed of the
  // parallel checks can pass for journal order. The contents stay the same and only the identities
  // differ.
  for (size_t i : {size_t{4}, size_t{1}}) {
    const std::string rel = s.targetFile(moves[i].Path);
    s.replaceFile(rel, s.tmp.readFile(s.inRoot(rel)));
  }
  for (int run = 0; run < 2; ++run) {
    base::Error err = recoverDelta(s.store);
    EXPECT_TRUE(base::is(err, ErrUnsafeClientInstallPath));
    EXPECT_EQ(err.message(), "unsafe client install path: file identity changed at " +
                                 s.targetFile(moves[1].Path));
  }
  EXPECT_TRUE(s.journalThere());
}

// No move has been made here, yet recovery still checks the file in A against the journal and
// refuses the replacement, although its bytes are equal.
TEST_F(DeltaTest, ReplacedHeldFileIsAnUnsafePath) {
  DeltaScene s(2, false);
  s.replaceFile(s.baseFile(kGame), s.tmp.readFile(s.inRoot(s.baseFile(kGame))));
  for (int run = 0; run < 2; ++run) {
    base::Error err = recoverDelta(s.store);
    EXPECT_TRUE(base::is(err, ErrUnsafeClientInstallPath));
    EXPECT_EQ(err.message(),
              "unsafe client install path: file identity changed at " + s.baseFile(kGame));
  }
  EXPECT_TRUE(s.journalThere());
}

// ---- journal validity ----------------------------------------------------------

TEST_F(DeltaTest, InvalidJournalsAreRefused) {
  struct Case {
    std::string name;
    std::function<void(deltaJournal&)> spoil;
    std::string want;
  };
  // The first message covers faults of the journal as a whole, its identities, nonce and number of
  // moves; the second covers faults in a single move.
  const std::string tx = "invalid delta transaction", tr = "invalid delta transfer";
  const std::vector<Case> cases = {
      {"no moves, From equals To",
       [](deltaJournal& j) {
         j.Moves.clear();
         j.To = j.From;
       },
       tx},
      {"20001 moves",
       [](deltaJournal& j) {
         // Stops at kMaxDeltaMoves + 1 entries, the smallest number over the limit.
         for (int i = 0; j.Moves.size() <= kMaxDeltaMoves; ++i)
           j.Moves.push_back({"f" + std::to_string(i), "id"});
       },
       tx},
      {"From equals To", [](deltaJournal& j) { j.To = j.From; }, tx},
      {"From not a digest", [](deltaJournal& j) { j.From[0] = 'G'; }, tx},
      {"31-character nonce", [](deltaJournal& j) { j.Nonce.pop_back(); }, tx},
      {"nonce not hex", [](deltaJournal& j) { j.Nonce[0] = 'x'; }, tx},
      {"paths equal but for case",
       [](deltaJournal& j) {
         j.Moves.push_back({base::simpleUpper(j.Moves[0].Path), "id"});
       },
       tr},
      {"empty ID", [](deltaJournal& j) { j.Moves[0].ID.clear(); }, tr},
      {"invalid path", [](deltaJournal& j) { j.Moves[0].Path = "../escape"; }, tr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaScene s(2, false);
    deltaJournal j = s.j;
    c.spoil(j);
    // Writing does not validate, so the bad journal reaches the disk properly sealed and the
    // refusal has to come from recovery.
    ASSERT_FALSE(writeDeltaRecord(s.store, kDeltaPendingPath, j));
    EXPECT_EQ(recoverDelta(s.store).message(), c.want);
    EXPECT_TRUE(s.journalThere());
    EXPECT_TRUE(Ready(s.root(), s.A));
  }
}

TEST_F(DeltaTest, JournalWithNoMovesIsRemovedAndTheRootLeftAsItWas) {
  DeltaScene s(2, false);
  deltaJournal j = s.j;
  j.Moves.clear();
  ASSERT_FALSE(writeDeltaRecord(s.store, kDeltaPendingPath, j));
  base::Error err = recoverDelta(s.store);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(s.journalThere());
  EXPECT_TRUE(Ready(s.root(), s.A));
  EXPECT_FALSE(Ready(s.root(), s.B));
  // Only the journal goes; files already staged are left where they are.
  EXPECT_TRUE(s.tmp.exists(s.inRoot(s.stageFile("newB.txt"))));
  EXPECT_EQ(deltaPrevious(s.store, s.B.Identity), "");
}

TEST_F(DeltaTest, UpperCaseNonceIsAccepted) {
  DeltaScene s(2, false, "0123456789ABCDEF0123456789ABCDEF");
  ASSERT_FALSE(s.commit());
  ASSERT_FALSE(recoverDelta(s.store));
  s.expectNew();
}

// ---- protected records -----------------------------------------------------------

TEST_F(DeltaTest, UnreadableJournalFailsEveryRun) {
  struct Case {
    std::string name;
    std::function<void(DeltaScene&)> spoil;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tampered",
       [](DeltaScene& s) {
         std::string bytes = s.tmp.readFile(s.inRoot(kDeltaPendingPath));
         bytes[bytes.size() / 2] ^= 1;
         s.tmp.writeFile(s.inRoot(kDeltaPendingPath), bytes);
       },
       "read interrupted client update: data protection: authentication failed"},
      {"empty", [](DeltaScene& s) { s.tmp.writeFile(s.inRoot(kDeltaPendingPath), ""); },
       "read interrupted client update: invalid delta record size"},
      {"too large",
       [](DeltaScene& s) {
         s.tmp.writeFile(s.inRoot(kDeltaPendingPath), std::string(kMaxDeltaRecordSize + 1, 'x'));
       },
       "read interrupted client update: invalid delta record size"},
      {"another root's",
       [](DeltaScene& s) {
         DeltaScene other(2, false);
         s.tmp.writeFile(s.inRoot(kDeltaPendingPath),
                         other.tmp.readFile(other.inRoot(kDeltaPendingPath)));
       },
       "read interrupted client update: invalid delta record identity"},
      {"another record's",
       [](DeltaScene& s) {
         ASSERT_FALSE(writeDeltaRecord(s.store, kDeltaPreviousPath, s.j));
         s.tmp.writeFile(s.inRoot(kDeltaPendingPath), s.tmp.readFile(s.inRoot(kDeltaPreviousPath)));
       },
       "read interrupted client update: invalid delta record identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaScene s(2, false);
    c.spoil(s);
    for (int run = 0; run < 2; ++run) EXPECT_EQ(recoverDelta(s.store).message(), c.want);
    EXPECT_TRUE(s.journalThere());
  }
}

TEST_F(DeltaTest, TamperedJournalKeepsTheProtectionError) {
  DeltaScene s(2, false);
  std::string bytes = s.tmp.readFile(s.inRoot(kDeltaPendingPath));
  bytes.back() ^= 1;
  s.tmp.writeFile(s.inRoot(kDeltaPendingPath), bytes);
  // The added message text must not hide the underlying error, which callers can still match.
  EXPECT_TRUE(base::is(recoverDelta(s.store), platform::ErrAuthenticationFailed));
}

// A record that is absent, foreign, about another release or malformed gives an empty answer here
// and not an error.
TEST_F(DeltaTest, PreviousRecordBoundToItsRootAndName) {
  DeltaScene s(2, false), other(2, false);
  DeltaPreviousRecord rec{s.B.Identity, s.A.Identity};
  EXPECT_EQ(deltaPrevious(s.store, s.B.Identity), "");  // absent
  ASSERT_FALSE(writeDeltaRecord(other.store, kDeltaPreviousPath, rec));
  s.tmp.writeFile(s.inRoot(kDeltaPreviousPath),
                  other.tmp.readFile(other.inRoot(kDeltaPreviousPath)));
  EXPECT_EQ(deltaPrevious(s.store, s.B.Identity), "");
  EXPECT_EQ(deltaPrevious(other.store, s.B.Identity), s.A.Identity);
  EXPECT_EQ(deltaPrevious(other.store, s.A.Identity), "");
  ASSERT_FALSE(writeDeltaRecord(other.store, kDeltaPreviousPath,
                                DeltaPreviousRecord{s.B.Identity, "not a digest"}));
  EXPECT_EQ(deltaPrevious(other.store, s.B.Identity), "");
}

// Linux allows any bytes in a folder name. Records name the root byte for
// byte, in today's form where the name is UTF-8, so a name that is not and
// the name with U+FFFD in its place stay two roots.
TEST_F(DeltaTest, RecordsNameTheRootByteForByte) {
  TempDir tmp{"dg-delta-roots"};
  // A lone E9 byte is not valid UTF-8, and a lossy conversion would turn it into EF BF BD, the
  // very bytes of the second name. The third name is the valid two-byte form.
  const std::string latin = "caf\xE9", replaced = "caf\xEF\xBF\xBD", plain = "caf\xC3\xA9";
  const auto record = [&](const std::string& name) {
    return tmp.readFile(name + "/.ready/.delta-previous");
  };
  std::map<std::string, installStore> stores;
  for (const std::string& name : {latin, replaced, plain}) {
    SCOPED_TRACE(name);
    auto opened = openInstallStore(tmp.join(name), true);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_FALSE(makeEngineFolders(*opened));
    ASSERT_FALSE(writeDeltaRecord(*opened, kDeltaPreviousPath, DeltaPreviousRecord{kHexA, kHexB}));
    // Despite the variable's name this is the opened envelope, read directly to see how the root
    // was written.
    auto sealed = sealDPAPI(kUnprotectProcedure, record(name));
    ASSERT_TRUE(sealed) << sealed.error().message();
    deltaEnvelope env;
    ASSERT_FALSE(base::json::decodeInto(*sealed, env));
    EXPECT_EQ(env.Root, name == latin ? "hex:" + base::hexEncode(opened->abs) : opened->abs);
    EXPECT_EQ(deltaPrevious(*opened, kHexA), kHexB);
    stores.emplace(name, std::move(*opened));
  }
  const std::string fromLatin = record(latin), fromReplaced = record(replaced);
  // Swaps the two records. Both carry the same release pair, so only the root inside can make the
  // lookups below come back empty.
  tmp.writeFile(replaced + "/.ready/.delta-previous", fromLatin);
  tmp.writeFile(latin + "/.ready/.delta-previous", fromReplaced);
  for (const std::string& name : {latin, replaced})
    EXPECT_EQ(deltaPrevious(stores.at(name), kHexA), "") << name;
}

TEST_F(DeltaTest, RecordsMatchKeysWithoutCaseAndIgnoreUnknownOnes) {
  DeltaScene s(2, false);
  // Written by hand as raw JSON, as the normal writer would not produce these spellings or the
  // extra key.
  std::string data = R"({"current":")" + s.B.Identity + R"(","PRIOR":")" + s.A.Identity +
                     R"(","Extra":[1,{"x":2}]})";
  ASSERT_FALSE(writeDeltaEnvelope(s.store, kDeltaPreviousPath, data));
  EXPECT_EQ(deltaPrevious(s.store, s.B.Identity), s.A.Identity);
}

TEST_F(DeltaTest, SealSizeLimits) {
  EXPECT_EQ(sealDPAPI(kProtectProcedure, "").error().message(), "invalid package seal size");
  EXPECT_EQ(
      sealDPAPI(kUnprotectProcedure, std::string(kMaxDeltaRecordSize + 1, 'x')).error().message(),
      "invalid package seal size");
  // The protected form is longer than its data, so the largest data cannot be
  // handed back sealed.
  EXPECT_EQ(sealDPAPI(kProtectProcedure, std::string(kMaxDeltaRecordSize, 'x')).error().message(),
            "invalid DPAPI output size");
  auto sealed = sealDPAPI(kProtectProcedure, "record");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealDPAPI(kUnprotectProcedure, *sealed).value_or(""), "record");
}

// ---- held files ------------------------------------------------------------------

TEST_F(DeltaTest, OpenDeltaFileRefusesLinkedFiles) {
  DeltaScene s(2, false);
  const std::string target = s.tmp.join(s.inRoot(s.baseFile(kGame)));
  ASSERT_EQ(::symlink(target.c_str(), s.tmp.join("root/symlinked").c_str()), 0);
  ASSERT_EQ(::link(target.c_str(), s.tmp.join("root/hardlinked").c_str()), 0);
  // The first is a symbolic link and the second another name for the game file itself, so both
  // lead to content that would otherwise be accepted.
  for (std::string rel : {"symlinked", "hardlinked"}) {
    SCOPED_TRACE(rel);
    auto f = openDeltaFile(s.store, rel);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::is(f.error(), ErrUnsafeClientInstallPath)) << f.error().message();
  }
  EXPECT_EQ(openDeltaFile(s.store, "hardlinked").error().message(),
            "unsafe client install path: changed or unsuitable update source hardlinked");
  // While the second name exists, the game file in A has two links as well, so it has to go before
  // the plain open can succeed.
  ASSERT_EQ(::unlink(s.tmp.join("root/hardlinked").c_str()), 0);
  auto ok = openDeltaFile(s.store, s.baseFile(kGame));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(expectID(s.store, s.baseFile(kGame), ok->Stamp.ID));
  auto missing = openDeltaFile(s.store, "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotFound(missing.error()));
}

// A plain rename would silently replace a file at the destination, so the move itself must refuse
// and leave both files as they were.
TEST_F(DeltaTest, MoveRefusesAnOccupiedDestination) {
  DeltaScene s(2, false);
  const std::string from = s.baseFile(kGame), to = s.stageFile(kGame);
  s.tmp.writeFile(s.inRoot(to), "already here");
  auto id = s.store.openRegular(from, platform::kReadOnly, 0)->Stamp.ID;
  EXPECT_EQ(moveDeltaFile(s.store, from, to, id).message(),
            "update destination already exists or is unavailable: " + to);
  EXPECT_TRUE(s.tmp.exists(s.inRoot(from)));
  EXPECT_EQ(s.tmp.readFile(s.inRoot(to)), "already here");
}

// The old newB.txt passes although its text is not B's, because the check goes by listed paths
// here. The returned identity is the log's, ready to compare with the journal.
TEST_F(DeltaTest, RetiredTreeMayHoldOnlyReleaseFilesAndTheLog) {
  DeltaScene s(2, true);
  auto id = checkRetiredTree(s.store, deltaTargetDir(s.j), s.B);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, s.j.LogID);
  s.tmp.writeFile(s.inRoot(s.targetFile("Content/stray.txt")), "x");
  auto stray = checkRetiredTree(s.store, deltaTargetDir(s.j), s.B);
  ASSERT_FALSE(stray);
  EXPECT_TRUE(base::is(stray.error(), ErrUnlistedContent));
  EXPECT_EQ(stray.error().message(),
            "installed version contains unlisted content: " + s.targetFile("Content/stray.txt"));
}

}  // namespace
}  // namespace clientdist
