/*
 * Checks the file layer that control data goes through: path checks that refuse symbolic links,
 * writes that replace a file whole, folder chains pinned by handle, and a lock between launchers.
 * The tests build real links, folders and files in a temporary directory, then look at error
 * causes, permission bits and what is left on disk. Failure cases also confirm that the old
 * content survives. The lock is tried from a second handle in this process and from a child
 * process running one test of this same program.
 */
#include "duskgate179/startup/secure_files210.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/files.h"
#include "support/self_child.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Uses lstat, so a link would show its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, so a stray one fails a comparison with 0700. If lstat fails, the zeroed
// struct gives 0 after the failure is recorded.
uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in dir that the atomic writer would have left behind.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // This prefix must match the writer's temporary names. If it drifts, the checks for an empty
    // result pass without proving anything.
    if (name.starts_with(".control210-")) out.push_back(name);
  }
  return out;
}

TEST(SecurePath210, RefusesLinksAnywhereAndSkipsMissingParts) {
  TempDir dir;
  dir.makeDir("real/sub");
  dir.writeFile("file", "x");
  fs::create_directory_symlink(dir.join("real"), dir.join("link"));
  // The target does not exist, so a check that follows links would take this for a missing part.
  // It has to be refused as a link.
  fs::create_symlink(dir.join("nowhere"), dir.join("dangling"));
  // A link is refused as the last part, in the middle, and in front of parts that do not exist.
  // Missing parts alone are accepted, since the caller may be about to create them.
  struct Case {
    std::string path;
    base::Error want;  // null: success
  } cases[] = {
      {dir.join("real/sub"), {}},
      {dir.join("missing/a/b/c.json"), {}},
      {dir.join("file/below"), {}},        // a file where a folder should be
      {dir.join("link/../real/sub"), {}},  // ".." is removed before any check
      {dir.join("link"), ErrUpdatePathLink},
      {dir.join("link/sub/new.json"), ErrUpdatePathLink},
      {dir.join("link/missing/x"), ErrUpdatePathLink},
      {dir.join("dangling"), ErrUpdatePathLink},
      {dir.join("real//sub/./"), {}},
      {"relative/path", ErrUpdatePathNotAbsolute},
      {"", ErrUpdatePathNotAbsolute},
      {"/", {}},
  };
  for (const auto& c : cases) {
    base::Error err = securePath210(c.path);
    if (c.want)
      EXPECT_TRUE(base::is(err, c.want)) << c.path << ": " << err.message();
    else
      EXPECT_FALSE(err) << c.path << ": " << err.message();
  }
  // The explicit length 3 keeps the zero byte, where a plain literal would end at "a". A system
  // call would also stop there and look at a different name, so the path is refused with EINVAL.
  base::Error nul = securePath210(dir.join(std::string("a\0b", 3)));
  EXPECT_EQ(base::errnoOf(nul), EINVAL) << nul.message();
}

TEST(SaveControl210, CreatesFoldersAndReplacesTheTargetWhole) {
  TempDir dir;
  const std::string target = dir.join("a/b/cache.json");
  // An error object tests true when something failed, so ASSERT_FALSE here means the save
  // succeeded. Neither a nor a/b exists beforehand.
  ASSERT_FALSE(saveControl210(target, "first"));
  EXPECT_EQ(dir.readFile("a/b/cache.json"), "first");
  // Folders made on the way are open to the owner alone, as is the file itself with 0600.
  EXPECT_EQ(modeOf(dir.join("a")), 0700u);
  EXPECT_EQ(modeOf(dir.join("a/b")), 0700u);
  EXPECT_EQ(modeOf(target), 0600u);

  ASSERT_FALSE(saveControl210(target, "second, longer"));
  EXPECT_EQ(dir.readFile("a/b/cache.json"), "second, longer");
  // The finished temporary file must have become the target, not stayed beside it.
  EXPECT_TRUE(leftovers(dir.join("a/b")).empty());
}

TEST(SaveControl210, LinkedParentIsRefusedBeforeAnythingIsCreated) {
  TempDir dir;
  dir.makeDir("elsewhere");
  fs::create_directory_symlink(dir.join("elsewhere"), dir.join("data"));
  // The link leads to elsewhere, so creating "new" before checking the path would leave a folder
  // there. The empty folder shows that the check comes first.
  base::Error err = saveControl210(dir.join("data/new/cache.json"), "x");
  EXPECT_TRUE(base::is(err, ErrUpdatePathLink)) << err.message();
  EXPECT_TRUE(fs::is_empty(dir.join("elsewhere")));
}

TEST(SaveControl210, FailedWriteKeepsTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  {
    // The rename cannot replace a folder that holds something.
    dir.writeFile("target/inside", "keep");
    base::Error err = saveControl210(dir.join("target"), "new");
    // EISDIR is the rename's own error for putting a file over a folder, so the cause must survive
    // whatever wrapping the save adds.
    EXPECT_EQ(base::errnoOf(err), EISDIR) << err.message();
    EXPECT_EQ(dir.readFile("target/inside"), "keep");
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
  {
    dir.writeFile("full/cache.json", "old");
    // With 4 bytes allowed, the 25-byte text fails partway with EFBIG. The old content survives
    // because the target is not touched until the new data is complete. The limit is confined to
    // this block.
    testsupport::FileSizeLimit limit(4);
    ASSERT_TRUE(limit.ok());
    base::Error err = saveControl210(dir.join("full/cache.json"), "much more than four bytes");
    EXPECT_EQ(base::errnoOf(err), EFBIG) << err.message();
  }
  EXPECT_EQ(dir.readFile("full/cache.json"), "old");
  EXPECT_TRUE(leftovers(dir.join("full")).empty());
}

TEST(ReplaceControlFile210, MovesOverTheTargetOrLeavesItAlone) {
  TempDir dir;
  dir.writeFile("in/new", "new");
  dir.writeFile("out/record", "old");
  ASSERT_FALSE(replaceControlFile210(dir.join("in/new"), dir.join("out/record")));
  EXPECT_EQ(dir.readFile("out/record"), "new");
  // The source is moved, not copied, so its old name is gone.
  EXPECT_FALSE(dir.exists("in/new"));

  dir.writeFile("real/src", "planted");
  fs::create_directory_symlink(dir.join("real"), dir.join("linked"));
  // A case names either an expected error or, when want is null, an expected errno.
  struct Case {
    std::string source;
    base::Error want;
    int wantErrno;
  } cases[] = {
      {dir.join("linked/src"), ErrUpdatePathLink, 0},
      {dir.join("in/missing"), {}, ENOENT},
      {"in/new", ErrUpdatePathNotAbsolute, 0},
  };
  for (const auto& c : cases) {
    base::Error err = replaceControlFile210(c.source, dir.join("out/record"));
    if (c.want)
      EXPECT_TRUE(base::is(err, c.want)) << c.source << ": " << err.message();
    else
      EXPECT_EQ(base::errnoOf(err), c.wantErrno) << c.source << ": " << err.message();
    // Checked after each refusal, because the target must stay intact whatever was wrong with the
    // source.
    EXPECT_EQ(dir.readFile("out/record"), "new") << c.source;
  }
  // The source is fine this time, so the refusal comes from the link in the target's path.
  base::Error err = replaceControlFile210(dir.join("out/record"), dir.join("linked/src"));
  EXPECT_TRUE(base::is(err, ErrUpdatePathLink)) << err.message();
  EXPECT_EQ(dir.readFile("real/src"), "planted");
}

TEST(PinControlDirectories210, ChainHeldUntilReleasedAndMovesDetected) {
  TempDir dir;
  dir.makeDir("a/b/c");
  // The trailing slash is dropped, as folder() shows below.
  auto pins = pinControlDirectories210(dir.join("a/b/c/"));
  ASSERT_TRUE(pins) << pins.error().message();
  EXPECT_EQ(pins->folder(), dir.join("a/b/c"));
  EXPECT_TRUE(pins->stillPinned());
  // The handle keeps naming the pinned folder.
  auto st = platform::statAt(pins->folderHandle(), ".");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isDir());

  // A middle folder moved away and a look-alike put in its place.
  fs::rename(dir.join("a/b"), dir.join("a/moved"));
  dir.makeDir("a/b/c");
  // The path a/b/c exists again but leads to other folders. Looking the path up by name would not
  // notice, so the check has to compare folder identity.
  EXPECT_FALSE(pins->stillPinned());
  // The look-alike goes first, because a rename cannot replace a folder that still holds
  // something.
  fs::remove_all(dir.join("a/b"));
  fs::rename(dir.join("a/moved"), dir.join("a/b"));
  // The original folders are back, so the answer turns true again: it is worked out on each call
  // and a past mismatch is not remembered.
  EXPECT_TRUE(pins->stillPinned());

  (*pins)();
  // Calling the object releases the pins. From then on stillPinned is false although the folders
  // have not changed.
  EXPECT_FALSE(pins->held());
  EXPECT_FALSE(pins->stillPinned());
  (*pins)();  // a second release does nothing
}

TEST(PinControlDirectories210, RefusesLinksAndMissingFolders) {
  TempDir dir;
  dir.makeDir("real/sub");
  fs::create_directory_symlink(dir.join("real"), dir.join("link"));
  // A link as the folder itself and a link further up give different errors. A missing folder
  // fails with ENOENT, unlike in securePath210, because pinning needs something to open.
  struct Case {
    std::string folder;
    base::Error want;
    int wantErrno;
  } cases[] = {
      {dir.join("link"), ErrUpdateDirReparse, 0},
      {dir.join("link/sub"), ErrUpdatePathLink, 0},
      {dir.join("missing"), {}, ENOENT},
      {"real", ErrUpdatePathNotAbsolute, 0},
  };
  for (const auto& c : cases) {
    auto pins = pinControlDirectories210(c.folder);
    ASSERT_FALSE(pins) << c.folder;
    if (c.want)
      EXPECT_TRUE(base::is(pins.error(), c.want)) << c.folder << ": " << pins.error().message();
    else
      EXPECT_EQ(base::errnoOf(pins.error()), c.wantErrno) << pins.error().message();
  }
}

// Run by LockControl210.HeldLockIsRefusedInAnotherProcess in a child
// process: asks for the lock named in the environment and checks the outcome.
TEST(LockControl210, DISABLED_ChildAsksForTheLock) {
  // The DISABLED_ prefix keeps this test out of normal runs, and askInChild supplies the three
  // variables. Run by hand without them, it stops at the assertion below.
  const char* path = std::getenv("DG_LOCK_PATH");
  const char* deadline = std::getenv("DG_LOCK_DEADLINE_MS");
  const char* expect = std::getenv("DG_LOCK_EXPECT");
  ASSERT_TRUE(path && deadline && expect);
  ControlLockOptions opts;
  opts.deadline = std::chrono::milliseconds(std::atoi(deadline));
  opts.poll = std::chrono::milliseconds(10);
  // A lock gained here is released when the test returns, so the child leaves the path free for
  // the next one.
  auto unlock = lockControl210(base::Context::background(), path, opts);
  if (std::string(expect) == "held") {
    ASSERT_FALSE(unlock);
    EXPECT_TRUE(base::is(unlock.error(), ErrLauncherUpdating)) << unlock.error().message();
  } else {
    ASSERT_TRUE(unlock) << unlock.error().message();
  }
}

// The test name must match the disabled test above exactly. Callers expect 0 when the child's own
// checks passed.
int askInChild(const std::string& path, int deadlineMS, const char* expect) {
  return testsupport::runSelfTest(
      "LockControl210.DISABLED_ChildAsksForTheLock",
      {"DG_LOCK_PATH=" + path, "DG_LOCK_DEADLINE_MS=" + std::to_string(deadlineMS),
       std::string("DG_LOCK_EXPECT=") + expect});
}

TEST(LockControl210, HeldLockIsRefusedInAnotherProcess) {
  TempDir dir;
  const std::string path = dir.join("state/.launcher-update210.lock");
  dir.makeDir("state");
  auto held = lockControl210(base::Context::background(), path);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(modeOf(path), 0600u);
  // The child retries for 200 ms and then has to give up with ErrLauncherUpdating.
  EXPECT_EQ(askInChild(path, 200, "held"), 0);

  // Released while the other process is still waiting: it gets the lock.
  std::thread child([&] { EXPECT_EQ(askInChild(path, 20000, "free"), 0); });
  // Gives the child time to start and begin waiting. On a slow machine it may start after the
  // release, finds the lock free and still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (*held)();
  child.join();

  // The lock file stays behind after release, so its presence says nothing about whether the lock
  // is held.
  EXPECT_TRUE(dir.exists("state/.launcher-update210.lock"));
  EXPECT_EQ(askInChild(path, 0, "free"), 0);
}

TEST(LockControl210, ExcludesASecondHandleInTheSameProcess) {
  TempDir dir;
  const std::string path = dir.join("cache.json.lock");
  ControlLockOptions quick;
  // A zero deadline means one attempt without waiting.
  quick.deadline = std::chrono::milliseconds(0);
  {
    auto first = lockControl210(base::Context::background(), path, quick);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->pins().stillPinned());
    // Classic POSIX record locks belong to the process and would let this second request through,
    // so the lock has to belong to the open handle.
    auto second = lockControl210(base::Context::background(), path, quick);
    ASSERT_FALSE(second);
    EXPECT_TRUE(base::is(second.error(), ErrLauncherUpdating)) << second.error().message();
  }  // the destructor unlocks
  auto again = lockControl210(base::Context::background(), path, quick);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(LockControl210, AnEndedContextStopsTheWaitWithItsCause) {
  TempDir dir;
  const std::string path = dir.join("cache.json.lock");
  auto held = lockControl210(base::Context::background(), path);
  ASSERT_TRUE(held) << held.error().message();
  // Waits that would outlast the test run unless the context ends them.
  const ControlLockOptions patient{.deadline = std::chrono::hours(1),
                                   .poll = std::chrono::minutes(10)};
  const base::Error stop = base::newError("interrupted");
  base::Context ctx = base::Context::background().withCancel();
  // Cancelled before the lock is requested, so the call has to notice the context without sleeping
  // through its ten-minute poll.
  ctx.cancel(stop);
  auto second = lockControl210(ctx, path, patient);
  ASSERT_FALSE(second);
  // The error carries the cause given to cancel, so a caller can tell an interruption from a busy
  // lock.
  EXPECT_TRUE(base::is(second.error(), stop)) << second.error().message();
}

TEST(LockControl210, RefusesALinkedFolder) {
  TempDir dir;
  dir.makeDir("real");
  fs::create_directory_symlink(dir.join("real"), dir.join("link"));
  auto unlock = lockControl210(base::Context::background(), dir.join("link/x.lock"));
  ASSERT_FALSE(unlock);
  EXPECT_TRUE(base::is(unlock.error(), ErrUpdatePathLink)) << unlock.error().message();
  // Nothing may be created through the link, not even the empty lock file.
  EXPECT_FALSE(dir.exists("real/x.lock"));
}

}  // namespace
}  // namespace duskgate
