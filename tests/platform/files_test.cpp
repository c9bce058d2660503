/*
 * Runs the file calls against a real temporary folder and compares failures by errno. The calls
 * take an open folder handle and a path relative to it, and a large part of the tests checks that
 * such a path can neither leave that folder nor pass through a symbolic link. One table drives
 * both ways of opening beneath a folder, openat2 and the walk, so that they cannot drift apart.
 * The rest covers creation, renames, listing, locks and offsets, then the functions that clean and
 * join paths.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/path.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using ::testing::ElementsAre;

using testsupport::TempDir;

// The helpers build and inspect the tree by full path through the standard library and plain
// system calls, so a fault in the calls under test cannot hide itself in the setup or in the
// checks.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An O_PATH handle cannot be read from, but it serves as the starting folder of calls that
    // take a relative path.
    root = Fd(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.valid());
  }
  std::string at(const std::string& rel) const { return tmp.path() + "/" + rel; }
  void mkdirs(const std::string& rel) { std::filesystem::create_directories(at(rel)); }
  void put(const std::string& rel, const std::string& content) {
    // The unnamed stream is flushed and closed at the end of this statement, so the content is
    // there for the next call.
    std::ofstream(at(rel), std::ios::binary) << content;
  }
  std::string get(const std::string& rel) {
    std::ifstream in(at(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void link(const std::string& target, const std::string& rel) {
    // A failed ASSERT leaves only this helper, and the calling test runs on with the failure
    // recorded.
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0);
  }
  // The umask can only be read by setting it, so it goes to 0 for a moment and is then put back.
  // It belongs to the whole process, so no other thread may create files in between. With a mask
  // of 0200, a requested 0600 becomes 0400.
  static uint32_t expectedMode(uint32_t requested) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return requested & ~mask;
  }

  // Members are destroyed in reverse order, so root is closed before the temporary folder object
  // goes away; keep tmp first.
  TempDir tmp;
  Fd root;
};

// ---- confinement: openat2 and the fallback walk hold the same rules ----------

using OpenFn = base::Result<Fd> (*)(const Fd&, std::string_view, unsigned, uint32_t);

// Gives openBeneath the exact OpenFn signature, so that both ways fit one parameter type.
base::Result<Fd> viaOpenat2(const Fd& d, std::string_view p, unsigned f, uint32_t m) {
  return openBeneath(d, p, f, m);
}

// Each TEST_P below runs once for each opening function, which GetParam() returns.
class ConfinedOpenTest : public FilesTest, public ::testing::WithParamInterface<OpenFn> {};

TEST_P(ConfinedOpenTest, RefusesEscapesAndLinksInAnyComponent) {
  mkdirs("a/b");
  put("a/b/f", "x");
  put("top", "t");
  link("a", "ln");
  // A link's target is read from the folder that holds the link, so this one leads to a/b/f. The
  // link "out" leaves the tree, and "dangling" names a file that does not exist.
  link("b/f", "a/lnf");
  link("/etc", "a/out");
  link("nowhere", "dangling");

  struct Case {
    std::string path;
    unsigned flags;
    int err;
  };
  // An err of 0 means the open must succeed. ".." is allowed while the path stays beneath the
  // start: "a/b/../b/f" does, but "a/../../x" climbs one level above it and gives EXDEV.
  // "ln/../top" must fail although its text shortens to "top", so links have to be checked before
  // ".." cancels them. The last row passes a length because the string would otherwise end at its
  // zero byte.
  const Case cases[] = {
      {"a/b/f", kReadOnly, 0},
      {"a/./b//f", kReadOnly, 0},
      {"a/b/../b/f", kReadOnly, 0},
      {".", kPathOnly | kDirectory, 0},
      {"a/b", kPathOnly, 0},
      {"..", kPathOnly, EXDEV},
      {"../x", kReadOnly, EXDEV},
      {"a/../../x", kReadOnly, EXDEV},
      {"/etc/passwd", kReadOnly, EXDEV},
      {"", kReadOnly, ENOENT},
      {"ln/b/f", kReadOnly, ELOOP},
      {"ln/../top", kReadOnly, ELOOP},
      {"a/lnf", kReadOnly, ELOOP},
      {"a/lnf", kPathOnly, ELOOP},
      {"ln", kPathOnly | kDirectory, ELOOP},
      {"ln", kReadOnly | kDirectory, ELOOP},
      {"top", kPathOnly | kDirectory, ENOTDIR},
      {"a/out/passwd", kReadOnly, ELOOP},
      {"dangling", kWriteOnly | kCreate, ELOOP},
      {"top/x", kReadOnly, ENOTDIR},
      {std::string("a\0b", 3), kReadOnly, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = GetParam()(root, c.path, c.flags, 0600);
    // error() is read on success as well, where it holds no failure and errnoOf gives 0.
    EXPECT_EQ(base::errnoOf(fd.error()), c.err) << fd.error().message();
  }
  // The row that opens "dangling" with kCreate must not have created the link's target.
  EXPECT_FALSE(std::filesystem::exists(at("nowhere")));
}

// Entries such as /proc/self/fd/N lead straight to an open object and not through a path text, so
// checking the text of a link's target would not confine them.
TEST_P(ConfinedOpenTest, RefusesMagicLinks) {
  Fd proc(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!proc) GTEST_SKIP() << "no /proc";
  put("f", "x");
  // This handle must stay open during the loop, as its entry under /proc/self/fd exists only that
  // long.
  Fd file(::open(at("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  for (std::string path :
       {"fd/" + std::to_string(file.get()), std::string("cwd"), std::string("root/etc")}) {
    SCOPED_TRACE(path);
    for (unsigned flags : {unsigned(kReadOnly), unsigned(kPathOnly)})
      EXPECT_EQ(base::errnoOf(GetParam()(proc, path, flags, 0).error()), ELOOP);
  }
}

TEST_P(ConfinedOpenTest, CreatesBeneath) {
  mkdirs("d");
  auto fd = GetParam()(root, "d/new", kWriteOnly | kCreate | kExclusive, 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_FALSE(writeAll(*fd, "hello"));
  EXPECT_EQ(get("d/new"), "hello");
  // With kExclusive an existing file is an error, so repeating the same call must fail and cannot
  // quietly reopen the file.
  EXPECT_EQ(
      base::errnoOf(GetParam()(root, "d/new", kWriteOnly | kCreate | kExclusive, 0600).error()),
      EEXIST);
}

// The names go by position in the value list: index 0 is openat2 and the other is the walk. Keep
// both in the same order, or a failure is reported under the wrong name.
INSTANTIATE_TEST_SUITE_P(Both, ConfinedOpenTest,
                         ::testing::Values(&viaOpenat2, &detail::openBeneathByWalk),
                         [](const auto& info) { return info.index == 0 ? "openat2" : "walk"; });

// The other *At calls resolve their parent the same way.
TEST_F(FilesTest, AtCallsAreConfinedToo) {
  mkdirs("a");
  mkdirs("outside");
  link("outside", "a/ln");
  EXPECT_EQ(base::errnoOf(mkdirAt(root, "a/ln/x")), ELOOP);
  EXPECT_EQ(base::errnoOf(mkdirAt(root, "a/../../x")), EXDEV);
  EXPECT_EQ(base::errnoOf(statAt(root, "a/ln/x").error()), ELOOP);
  EXPECT_EQ(base::errnoOf(statAt(root, "/etc").error()), EXDEV);
  EXPECT_EQ(base::errnoOf(unlinkAt(root, "a/ln/x")), ELOOP);
  // Both names begin inside the folder, but the new one passes through the link, so the
  // destination of a rename has to be checked as strictly as its source.
  EXPECT_EQ(base::errnoOf(renameAt(root, "a", root, "a/ln/a")), ELOOP);
  EXPECT_EQ(base::errnoOf(renameAt(root, "a", root, "../a")), EXDEV);
  EXPECT_EQ(base::errnoOf(createExclusive(root, "a/ln/f").error()), ELOOP);
  // An error alone would not prove confinement; the folder behind the link must also have stayed
  // empty.
  EXPECT_TRUE(std::filesystem::is_empty(at("outside")));
  // The link itself can be removed: the last component is never followed.
  EXPECT_FALSE(unlinkAt(root, "a/ln"));
  EXPECT_TRUE(std::filesystem::exists(at("outside")));
}

TEST_F(FilesTest, CreatesPrivateFilesAndFoldersExclusively) {
  ASSERT_FALSE(mkdirAt(root, "d"));
  EXPECT_TRUE(isExists(mkdirAt(root, "d")));
  auto f = createExclusive(root, "d/f");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(isExists(createExclusive(root, "d/f").error()));

  auto dst = statAt(root, "d");
  auto fst = statFd(*f);
  ASSERT_TRUE(dst && fst);
  EXPECT_TRUE(dst->isDir());
  EXPECT_EQ(dst->mode & 07777, expectedMode(0700));
  EXPECT_TRUE(fst->isRegular());
  EXPECT_EQ(fst->mode & 07777, expectedMode(0600));
  // One link means that the new file is reachable by a single name.
  EXPECT_EQ(fst->nlink, 1u);
}

TEST_F(FilesTest, StatDoesNotFollowAndSeesMountRoots) {
  mkdirs("d");
  put("d/f", "12345");
  link("d/f", "ln");
  auto l = statAt(root, "ln");
  auto f = statAt(root, "d/f");
  auto self = statAt(root, ".");
  ASSERT_TRUE(l && f && self);
  // The link points at a regular file, so following it would have given that type instead.
  EXPECT_EQ(l->type, FileType::symlink);
  EXPECT_EQ(f->size, 5);
  EXPECT_GT(f->mtimeNS, 0);
  EXPECT_TRUE(self->isDir());
  EXPECT_FALSE(self->mountRoot);
  EXPECT_TRUE(isNotFound(statAt(root, "d/missing").error()));

  auto slash = openPath("/", kPathOnly | kDirectory);
  ASSERT_TRUE(slash);
  auto top = statFd(*slash);
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->mountRoot);
  auto proc = statAt(*slash, "proc");
  // /proc may be absent, for instance in a container, so its mount is checked only when it is
  // there.
  if (proc && proc->isDir()) {
    EXPECT_TRUE(proc->mountRoot);
  }
}

TEST_F(FilesTest, RenameReplacesOrRefuses) {
  mkdirs("src");
  mkdirs("dst");
  put("src/a", "new");
  put("dst/a", "old");
  auto moved = openBeneath(root, "src/a", kReadOnly);
  ASSERT_TRUE(moved);

  // A refused rename must leave both files as they were, which the next two lines check. The open
  // handle of the source is an optional last argument; the rename to dst/b goes without it.
  EXPECT_TRUE(isExists(renameNoReplaceAt(root, "src/a", root, "dst/a", &*moved)));
  EXPECT_EQ(get("src/a"), "new");
  EXPECT_EQ(get("dst/a"), "old");

  EXPECT_FALSE(renameAt(root, "src/a", root, "dst/a", &*moved));
  EXPECT_EQ(get("dst/a"), "new");
  EXPECT_FALSE(std::filesystem::exists(at("src/a")));

  EXPECT_FALSE(renameNoReplaceAt(root, "dst/a", root, "dst/b"));
  EXPECT_EQ(get("dst/b"), "new");
}

TEST_F(FilesTest, RenameBatchRefusesToReplaceAndEscapeAndFlushesOnce) {
  mkdirs("base/x");
  mkdirs("stage/x");
  put("base/x/a", "a");
  put("base/b", "b");
  put("stage/x/taken", "keep");
  put("base/x/taken", "other");
  RenameBatch batch;
  EXPECT_FALSE(batch.renameNoReplace(root, "base/x/a", root, "stage/x/a"));
  EXPECT_FALSE(batch.renameNoReplace(root, "base/b", root, "stage/b"));
  EXPECT_TRUE(isExists(batch.renameNoReplace(root, "base/x/taken", root, "stage/x/taken")));
  // The source is still in place because the rename before was refused, so this failure comes from
  // the destination leaving the root.
  EXPECT_TRUE(batch.renameNoReplace(root, "base/x/taken", root, "../escaped"));
  // Two of the four renames were refused, and flushing the two that worked must still succeed.
  EXPECT_FALSE(batch.flush());
  EXPECT_FALSE(batch.flush());  // nothing left to sync
  EXPECT_EQ(get("stage/x/a"), "a");
  EXPECT_EQ(get("stage/b"), "b");
  EXPECT_EQ(get("stage/x/taken"), "keep");
  EXPECT_EQ(get("base/x/taken"), "other");
}

TEST_F(FilesTest, RemovesAndListsWithoutDots) {
  mkdirs("d/sub");
  put("d/b", "");
  put("d/a", "");
  auto d = openBeneath(root, "d", kPathOnly | kDirectory);
  ASSERT_TRUE(d);
  // The handle is path-only and cannot be read itself, so listDir has to get a readable one on its
  // own.
  auto names = listDir(*d);
  ASSERT_TRUE(names) << names.error().message();
  // The files were made as "b" then "a", and ElementsAre checks the order, so the names must come
  // back sorted.
  EXPECT_THAT(*names, ElementsAre("a", "b", "sub"));

  // Removing a folder is not recursive: one with entries is left alone.
  EXPECT_EQ(base::errnoOf(removeDirAt(root, "d")), ENOTEMPTY);
  EXPECT_FALSE(unlinkAt(root, "d/a"));
  EXPECT_FALSE(removeDirAt(root, "d/sub"));
  // A second listing through the same handle must start from the beginning again.
  EXPECT_THAT(listDir(*d).value(), ElementsAre("b"));
  EXPECT_FALSE(syncDir(*d));
}

TEST_F(FilesTest, LockExcludesAnotherOpenFileDescriptionOfThisProcess) {
  put("lock", "");
  auto first = openBeneath(root, "lock", kReadWrite);
  auto second = openBeneath(root, "lock", kReadWrite);
  ASSERT_TRUE(first && second);

  ASSERT_FALSE(lockFile(*first));
  // The second lock must fail at once; a call that waited would hang here, since this same thread
  // holds the lock.
  base::Error busy = lockFile(*second);
  EXPECT_TRUE(isWouldBlock(busy)) << busy.message();

  ASSERT_FALSE(unlockFile(*first));
  // The first handle is unlocked but still open, which lets it take the lock again at the end.
  EXPECT_FALSE(lockFile(*second));
  // Closing the holder's description frees the lock as well.
  second->reset();
  EXPECT_FALSE(lockFile(*first));
}

TEST_F(FilesTest, IdentityNamesTheFileNotTheHandle) {
  put("a", "1");
  put("b", "2");
  // A hard link is a second name for the same file, so opening either name must give equal
  // identities.
  ASSERT_EQ(::link(at("a").c_str(), at("hard").c_str()), 0);
  auto a1 = openBeneath(root, "a", kReadOnly);
  auto a2 = openBeneath(root, "hard", kReadOnly);
  auto b = openBeneath(root, "b", kReadOnly);
  ASSERT_TRUE(a1 && a2 && b);
  auto ia1 = fileIdentity(*a1), ia2 = fileIdentity(*a2), ib = fileIdentity(*b);
  ASSERT_TRUE(ia1 && ia2 && ib);
  EXPECT_EQ(*ia1, *ia2);
  // Both files lie in one folder and so share the volume; only the index tells them apart.
  EXPECT_EQ(ia1->volume, ib->volume);
  EXPECT_NE(ia1->index, ib->index);
}

TEST_F(FilesTest, NonBlockingFlagCanBeCleared) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  // Without kNonBlock this open would wait for a writer.
  auto fd = openBeneath(root, "fifo", kReadOnly | kNonBlock);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
  // This changes the handle that is already open, so a FIFO can be opened without waiting and then
  // read in the ordinary blocking way.
  ASSERT_FALSE(setNonBlocking(*fd, false));
  EXPECT_FALSE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
}

TEST_F(FilesTest, ReadsAndWritesAtOffsets) {
  auto fd = createExclusive(root, "f");
  ASSERT_TRUE(fd);
  ASSERT_FALSE(writeAll(*fd, "0123456789"));
  char buf[4];
  // The buffer takes 4 bytes, and offset 6 of 10 leaves exactly those. The write left the file
  // position at 10, so a read from the current position would have found nothing.
  auto n = readAt(*fd, buf, 6);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "6789");
  ASSERT_FALSE(truncateFile(*fd, 3));
  EXPECT_EQ(statFd(*fd)->size, 3);
}

// ---- paths --------------------------------------------------------------

TEST(PathTest, CleansLikeGo) {
  // Each ".." removes the element before it. With nothing left to remove it is kept in a relative
  // path and dropped at the root: in "a/../../b" the first cancels "a" and the second stays,
  // giving "../b", while "/../a" becomes "/a".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"abc/./../def", "def"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
  EXPECT_EQ(joinPath("/root", "a/b"), "/root/a/b");
  EXPECT_EQ(joinPath("/", "a"), "/a");
  // Two empty parts stay empty, unlike cleanPath, which turns an empty path into ".".
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_THAT(pathElements("/a/b"), ElementsAre("a", "b"));
  EXPECT_TRUE(pathElements("/").empty());
}

TEST(PathTest, AbsoluteAgainstTheCurrentFolder) {
  std::string cwd = std::filesystem::current_path();
  EXPECT_EQ(absolutePath("x/../y/").value(), joinPath(cwd, "y"));
  EXPECT_EQ(absolutePath("/a//b/..").value(), "/a");
  // An empty path is an error here and does not stand for the current folder.
  EXPECT_EQ(base::errnoOf(absolutePath("").error()), EINVAL);
  // The length of 4 keeps the zero byte in the string. It must be refused, because a system call
  // would stop at it and act on "/a".
  EXPECT_EQ(base::errnoOf(absolutePath(std::string("/a\0b", 4)).error()), EINVAL);
}

}  // namespace
}  // namespace platform
