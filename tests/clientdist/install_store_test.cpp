/*
 * Drives an installStore over a real temporary folder tree: opening its root, checking relative
 * paths, making folders, opening and stamping regular files, and taking the install lock. Fixture
 * tests start with an empty root and an empty sibling folder outside it; they plant files, links
 * or pipes first and then act through the store. Refusal tests compare the whole error text, and
 * several also look outside the root to show that no link was followed. The lock tests use two
 * stores on one root or a forked child, because the lock has to hold between separate openings and
 * between processes.
 */
#include "clientdist/install_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace clientdist {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using testsupport::TempDir;

// The text is compared whole, so detail must be everything after the prefix, including any path
// the store adds.
void expectUnsafe(const base::Error& err, const std::string& detail) {
  EXPECT_TRUE(base::is(err, ErrUnsafeClientInstallPath)) << err.message();
  EXPECT_EQ(err.message(), "unsafe client install path: " + detail);
}

// Gives the permission bits a new file really gets, so the expectations hold under whatever umask
// the tests run with. With umask 022, 0666 becomes 0644 while 0700 stays 0700.
uint32_t umasked(uint32_t mode) {
  // The umask can only be read by setting it, so it is cleared and put back at once. It belongs to
  // the whole process, so no other thread should be creating files meanwhile.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

uint32_t modeOf(const std::string& path) {
  // lstat reports on a link itself, so a link standing in for a folder would not pass with its
  // target's mode. The mask drops the file type and keeps the permission and special bits.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A root at <tmp>/root, with <tmp>/outside as a place links may point to.
class InstallStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(outside());
  }
  std::string root() const { return tmp.path() + "/root"; }
  std::string outside() const { return tmp.path() + "/outside"; }
  std::string in(const std::string& rel) const { return root() + "/" + rel; }
  // The stream is a temporary that is flushed and closed at the end of the statement, so the
  // content is in place before the next step. The parent folder must already exist.
  void put(const std::string& path, const std::string& content = "x") {
    std::ofstream(path, std::ios::binary) << content;
  }
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void link(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  }
  // Creation is off, so this relies on SetUp having made the root. A failed opening is recorded
  // and an empty store returned, since ASSERT cannot be used in a function that returns a value.
  installStore open() {
    auto s = openInstallStore(root(), false);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : installStore{};
  }

  TempDir tmp;
};

// ---- opening the root ------------------------------------------------------

TEST_F(InstallStoreTest, OpenCreatesMissingAncestorsPrivately) {
  std::string want = tmp.path() + "/x/y/root";
  // The root's spelling is cleaned up: the dot goes, y/.. cancels out, and the doubled and
  // trailing slashes vanish, which leaves /x/y/root.
  auto s = openInstallStore(tmp.path() + "/./x/y/../y//root/", true);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->abs, want);
  // The ancestors made along the way must be as private as the root itself.
  for (const std::string& p : {tmp.path() + "/x", tmp.path() + "/x/y", want})
    EXPECT_EQ(modeOf(p), umasked(0700)) << p;

  // Equal inode numbers show that the held handle refers to the very folder that the cleaned path
  // names.
  auto handle = platform::statFd(s->r);
  struct stat st {};
  ASSERT_TRUE(handle);
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(handle->ino, st.st_ino);
  EXPECT_EQ(s->absolute("a/b"), want + "/a/b");
}

// A missing root is an ordinary condition that callers must be able to tell from a refusal, so the
// error stays a plain not-found, and the attempt leaves nothing behind.
TEST_F(InstallStoreTest, OpenWithoutCreationReturnsNotFoundUnwrapped) {
  auto s = openInstallStore(tmp.path() + "/missing/root", false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(platform::isNotFound(s.error())) << s.error().message();
  EXPECT_FALSE(base::is(s.error(), ErrUnsafeClientInstallPath));
  EXPECT_THAT(s.error().message(), HasSubstr(tmp.path() + "/missing"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/missing"));
}

TEST_F(InstallStoreTest, OpenRefusesLinkedOrNonFolderAncestors) {
  link(outside(), tmp.path() + "/ln");
  put(tmp.path() + "/file");
  struct Case {
    std::string root;
    // The path the error must name, which is the first bad ancestor and not the requested root:
    // for ln/sub/root it is ln.
    std::string refused;
  };
  const Case cases[] = {
      {tmp.path() + "/ln", tmp.path() + "/ln"},
      {tmp.path() + "/ln/sub/root", tmp.path() + "/ln"},
      {tmp.path() + "/file/root", tmp.path() + "/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto s = openInstallStore(c.root, true);
    ASSERT_FALSE(s);
    expectUnsafe(s.error(), "root ancestor " + c.refused);
  }
  // Creation was on, so following ln would have left a sub folder here.
  EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(InstallStoreTest, OpenRefusesInvalidRoots) {
  // The explicit length 8 keeps the zero byte and the b after it; built from the bare literal, the
  // string would end at /tmp/a.
  for (std::string bad : {std::string(), std::string("/tmp/a\0b", 8)}) {
    auto s = openInstallStore(bad, true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "invalid install root");
    EXPECT_FALSE(base::is(s.error(), ErrUnsafeClientInstallPath));
  }
}

TEST_F(InstallStoreTest, OpenMakesARelativeRootAbsolute) {
  fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  auto s = openInstallStore("root", false);
  // The working directory is shared by the whole process, so it is restored before the first
  // assertion that could leave the test early.
  fs::current_path(before);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->abs, root());
}

// ---- path checks -----------------------------------------------------------

TEST_F(InstallStoreTest, CheckWalksEveryComponent) {
  fs::create_directories(in("a"));
  fs::create_directories(in("d/e"));
  put(in("a/b"));
  link(outside(), in("d/ln"));
  installStore s = open();

  struct Case {
    std::string rel;
    bool missingOK;
    std::string unsafeDetail;  // empty: no safety refusal
    // The errno expected when there is no safety refusal; 0 means that check succeeds.
    int err = 0;
  };
  const std::string invalid = "invalid relative path";
  // For d/ln/x the error names d/ln, as the walk ends at the link. Relative paths are judged as
  // written and not cleaned up as the root is, so a/../a is refused although it would stay inside.
  const Case cases[] = {
      {"a/b", false, ""},
      {"d/e", false, ""},
      {"a/b/c", true, "non-directory component"},
      {"a/b/c", false, "non-directory component"},
      {"a/x/c", true, ""},
      {"a/x/c", false, "", ENOENT},
      {"d/ln", true, "reparse point " + in("d/ln")},
      {"d/ln/x", true, "reparse point " + in("d/ln")},
      {"", true, invalid},
      {"/a", true, invalid},
      {"../a", true, invalid},
      {"a/../a", true, invalid},
      {"./a", true, invalid},
      {"a//b", true, invalid},
      {"a/", true, invalid},
      {"a\\b", true, invalid},
      {std::string("a\0b", 3), true, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    base::Error err = s.check(c.rel, c.missingOK);
    if (!c.unsafeDetail.empty()) {
      expectUnsafe(err, c.unsafeDetail);
    } else {
      EXPECT_EQ(base::errnoOf(err), c.err) << err.message();
      EXPECT_FALSE(base::is(err, ErrUnsafeClientInstallPath));
    }
  }
  EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(InstallStoreTest, RejectReparseTreatsMountsInsideTheRootOnly) {
  // A mount point is needed and making one takes privileges, so the test borrows /proc and skips
  // where that is not reported as a mount.
  auto slash = platform::openPath("/", platform::kPathOnly | platform::kDirectory);
  ASSERT_TRUE(slash);
  auto proc = platform::statAt(*slash, "proc");
  if (!proc || !proc->mountRoot) GTEST_SKIP() << "/proc is no mount here";
  expectUnsafe(rejectInstallReparse("/proc", *proc), "reparse point /proc");
  // With the last argument false the same mount is accepted, so a root may lie on or below a mount
  // point while one met inside it is refused.
  EXPECT_FALSE(rejectInstallReparse("/proc", *proc, false));
}

// ---- folders ---------------------------------------------------------------

TEST_F(InstallStoreTest, MkdirAllCreatesPrivateFoldersOnce) {
  installStore s = open();
  // An error is true when something failed, so ASSERT_FALSE means success here. The second call
  // shows that folders already present are accepted.
  ASSERT_FALSE(s.mkdirAll(".staging/x/y"));
  ASSERT_FALSE(s.mkdirAll(".staging/x/y"));
  for (std::string rel : {".staging", ".staging/x", ".staging/x/y"})
    EXPECT_EQ(modeOf(in(rel)), umasked(0700)) << rel;
}

TEST_F(InstallStoreTest, MkdirAllRefusals) {
  fs::create_directories(in("a"));
  put(in("a/f"));
  link(outside(), in("ln"));
  installStore s = open();
  // A plain file in the last position is refused instead of being taken for an existing folder.
  expectUnsafe(s.mkdirAll("a/f"), "directory changed");
  expectUnsafe(s.mkdirAll("ln/sub"), "reparse point " + in("ln"));
  expectUnsafe(s.mkdirAll("../escape"), "invalid directory");
  expectUnsafe(s.mkdirAll("a/"), "invalid directory");
  EXPECT_TRUE(fs::is_empty(outside()));
  // The path ../escape would have landed beside the root, which the look into outside cannot show.
  EXPECT_FALSE(fs::exists(tmp.path() + "/escape"));
}

// ---- regular files ---------------------------------------------------------

TEST_F(InstallStoreTest, OpenRegularCreatesAndOpensPlainFiles) {
  installStore s = open();
  ASSERT_FALSE(s.mkdirAll(".chunks"));
  auto f = s.openRegular(".chunks/.part-1",
                         platform::kWriteOnly | platform::kCreate | platform::kExclusive, 0600);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(modeOf(in(".chunks/.part-1")), umasked(0600));
  // Opening must not hang on a pipe, yet the descriptor handed back has to be in ordinary blocking
  // mode.
  EXPECT_FALSE(::fcntl(f->File.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(f->Stamp.Links, 1u);
  EXPECT_EQ(f->Stamp.Size, 0);
  EXPECT_EQ(f->Stamp.Mode, umasked(0600));
  // The pattern must match the whole ID: eight lower-case hex digits, a colon and sixteen more.
  EXPECT_THAT(f->Stamp.ID, MatchesRegex("[0-9a-f]{8}:[0-9a-f]{16}"));

  // An exclusive create of an existing name, like a plain open of a missing one, keeps its
  // ordinary error so that callers can react to it.
  auto again = s.openRegular(".chunks/.part-1",
                             platform::kWriteOnly | platform::kCreate | platform::kExclusive, 0600);
  EXPECT_TRUE(platform::isExists(again.error())) << again.error().message();
  auto missing = s.openRegular(".chunks/none", platform::kReadOnly, 0);
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().message();
  EXPECT_FALSE(base::is(missing.error(), ErrUnsafeClientInstallPath));
}

TEST_F(InstallStoreTest, OpenRegularRefusesAnythingButAPlainFile) {
  put(in("h1"));
  // A hard link raises the count of the shared file to 2, so both names are refused, h1 as well as
  // the later h2.
  ASSERT_EQ(::link(in("h1").c_str(), in("h2").c_str()), 0);
  ASSERT_EQ(::mkfifo(in("fifo").c_str(), 0600), 0);
  fs::create_directories(in("dir"));
  put(outside() + "/target", "keep");
  link(outside() + "/target", in("ln"));
  link(outside(), in("lndir"));
  installStore s = open();

  const unsigned readOnly = platform::kReadOnly;
  const unsigned readWrite = platform::kReadWrite | platform::kCreate;
  const unsigned exclusive = platform::kWriteOnly | platform::kCreate | platform::kExclusive;
  struct Case {
    std::string rel;
    unsigned flags;
    std::string detail;
  };
  const Case cases[] = {
      {"h1", readOnly, "reparse or hard-linked file"},
      {"h2", readWrite, "reparse or hard-linked file"},
      {"fifo", readOnly, "not a regular file"},  // would block without O_NONBLOCK
      {"fifo", readWrite, "not a regular file"},
      {"dir", readOnly, "not a regular file"},
      {"ln", readOnly, "reparse point " + in("ln")},
      {"ln", readWrite, "reparse point " + in("ln")},
      {"lndir/new", exclusive, "reparse point " + in("lndir")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto f = s.openRegular(c.rel, c.flags, 0600);
    ASSERT_FALSE(f);
    expectUnsafe(f.error(), c.detail);
  }
  EXPECT_EQ(fs::directory_iterator(outside())->path().filename(), "target");
  // The old content shows that opening ln for writing neither truncated nor changed the file
  // behind it.
  std::ifstream target(outside() + "/target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "keep");
}

// The hook passes replaceFile a single argument, so the two paths travel through these globals and
// must be set before the hook is installed.
std::string replaceFrom, replaceTo;
void replaceFile(std::string_view) { fs::rename(replaceFrom, replaceTo); }

TEST_F(InstallStoreTest, OpenRegularNoticesAFileReplacedWhileOpening) {
  put(in("f"), "old");
  put(in("other"), "new");
  installStore s = open();
  replaceFrom = in("other");
  replaceTo = in("f");
  // The rename puts a different file under the name f in the middle of openRegular, which has to
  // notice that the name and the opened file no longer agree.
  detail::openRegularTestHook = &replaceFile;
  auto f = s.openRegular("f", platform::kReadOnly, 0);
  // Cleared before the assertions: a hook left in place would make later openRegular calls rename
  // a file that is gone, and fs::rename throws on failure.
  detail::openRegularTestHook = nullptr;
  ASSERT_FALSE(f);
  expectUnsafe(f.error(), "file changed while opening");
}

// ---- stamps ----------------------------------------------------------------

TEST_F(InstallStoreTest, StampsChangeWithContentAndMode) {
  put(in("f"), "abc");
  installStore s = open();
  // Opens the file anew for each stamp, so the values come from the file on disk and not from an
  // earlier handle.
  auto stamp = [&] {
    auto f = s.openRegular("f", platform::kReadOnly, 0);
    EXPECT_TRUE(f) << f.error().message();
    return f ? f->Stamp : fileStamp{};
  };
  fileStamp first = stamp();
  EXPECT_EQ(first.Size, 3);
  EXPECT_EQ(stamp(), first);

  {
    auto w = s.openRegular("f", platform::kReadWrite | platform::kCreate, 0600);
    ASSERT_TRUE(w);
    // Writing four bytes over three changes the size, so the stamps differ even if both writes
    // fall on the same clock reading. The ID stays, as the file is rewritten in place.
    ASSERT_FALSE(platform::writeAll(w->File, "abcd"));
  }
  fileStamp written = stamp();
  EXPECT_NE(written, first);
  EXPECT_EQ(written.ID, first.ID);

  // Only the mode changes here, so the stamp must cover it apart from size and modification time.
  ASSERT_EQ(::chmod(in("f").c_str(), 0400), 0);
  fileStamp readOnly = stamp();
  EXPECT_NE(readOnly, written);
  EXPECT_EQ(readOnly.Mode, 0400u);
}

TEST(FileStampTest, JSONKeys) {
  fileStamp s{1, 2, 0600, "1a2b3c4d:0000000000012345", 1};
  // JSON has no octal numbers, so mode 0600 appears as 6 * 64 = 384.
  EXPECT_EQ(base::json::encode(s),
            R"({"size":1,"modified_ns":2,"mode":384,"id":"1a2b3c4d:0000000000012345","links":1})");
}

TEST(InstallNonceTest, Is32FreshHexCharacters) {
  auto a = installNonce(), b = installNonce();
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, MatchesRegex("[0-9a-f]{32}"));
  // 32 hex digits carry 128 bits, so two fresh values meeting by chance is not a practical
  // concern.
  EXPECT_NE(*a, *b);
}

// ---- the install lock --------------------------------------------------------

TEST_F(InstallStoreTest, LockExcludesAnotherHolderUntilReleased) {
  // Both stores live in this process but open the root separately, so the lock must also exclude
  // holders within one process.
  installStore first = open(), second = open();
  second.lockPoll = 5ms;
  auto held = first.lock(base::Context::background());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(modeOf(in(".install.lock")), umasked(0600));

  base::Context ctx = base::Context::background().withCancel();
  // The thread uses ctx by reference; ctx is declared first and the jthread joins when destroyed,
  // so ctx outlives it.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto blocked = second.lock(ctx);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::is(blocked.error(), base::ErrCanceled)) << blocked.error().message();

  (*held)();
  // Calling the value that lock returned releases the lock, and the second store must then get it
  // well within five seconds.
  auto next = second.lock(base::Context::background().withTimeout(5s));
  EXPECT_TRUE(next) << next.error().message();
  EXPECT_TRUE(fs::exists(in(".install.lock")));
}

// The holder is another process; the waiter proceeds once it lets go.
TEST_F(InstallStoreTest, LockWaitsForAnotherProcess) {
  installStore s = open();
  s.lockPoll = 10ms;
  // The child reports through held that it has the lock, and waits on release until the parent
  // lets it go.
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child takes the lock with the platform calls on the inherited root handle, and leaves
    // through _exit so that the destructors copied from the parent do not run there.
    auto f =
        platform::openBeneath(s.r, ".install.lock", platform::kReadWrite | platform::kCreate, 0600);
    if (!f || platform::lockFile(*f)) ::_exit(1);
    char c = 'h';
    if (::write(held[1], &c, 1) != 1) ::_exit(1);
    (void)::read(release[0], &c, 1);
    ::_exit(0);  // the lock goes with the process
  }
  char c;
  // Blocks until the child owns the lock, so the waiter below cannot get there first.
  ASSERT_EQ(::read(held[0], &c, 1), 1);

  std::atomic<bool> done{false};
  base::Error result;
  std::jthread waiter([&] {
    auto r = s.lock(base::Context::background().withTimeout(10s));
    result = r.error();
    done = true;
  });
  // At a poll of 10 ms the waiter has time for about twenty attempts, none of which may succeed.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done) << "took the lock while another process held it";
  ASSERT_EQ(::write(release[1], "r", 1), 1);
  // result is not atomic, so it may be read only after the join.
  waiter.join();
  EXPECT_FALSE(result) << result.message();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 1 if it could not take or report the lock, so 0 confirms that there was a
  // real holder.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
}

// Real time, with the production poll interval.
TEST_F(InstallStoreTest, LockGivesUpAtTheContextDeadline) {
  installStore first = open(), second = open();
  auto held = first.lock(base::Context::background());
  ASSERT_TRUE(held);
  auto start = std::chrono::steady_clock::now();
  auto blocked = second.lock(base::Context::background().withTimeout(2s));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::is(blocked.error(), base::ErrDeadlineExceeded)) << blocked.error().message();
  // The bound sits 100 ms under the two-second deadline as slack, and there is no upper bound, so
  // a slow machine does not fail the test.
  EXPECT_GE(waited, 1900ms);
}

}  // namespace
}  // namespace clientdist
