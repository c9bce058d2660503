/*
 * Checks how errors are sorted into classes, first on errors built from a call name and an errno,
 * then on errors that real file calls return. One helper turns the answers of the predicates into
 * a short string, so a row states the classes an error must have and, by leaving letters out,
 * those it must not have. The remaining tests cover setting the mode of an open file and telling
 * whether a socket is idle.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/socket.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using testsupport::TempDir;

// The classes each error belongs to, one letter each: n not found, x exists,
// m path missing, b lock held (would block), u in use, p permission denied.
std::string classes(const base::Error& err) {
  // The order of these checks fixes the order of the letters, so an expected string has to follow
  // it: a missing file is "nm" and would not match "mn".
  std::string out;
  if (isNotFound(err)) out += 'n';
  if (isExists(err)) out += 'x';
  if (isPathMissing(err)) out += 'm';
  if (isWouldBlock(err)) out += 'b';
  if (isFileInUse(err)) out += 'u';
  if (isPermissionDenied(err)) out += 'p';
  return out;
}

TEST(FileErrorClasses, EachFailureFallsInItsClasses) {
  // The call name counts as much as the errno. EAGAIN from "lock" is "bu" but from "read" has no
  // class, and EACCES from "lock" is "bu" but from "open" is "p".
  const base::Error heldLock = base::sysError("lock", "", EAGAIN);
  struct Case {
    const char* name;
    base::Error err;
    std::string classes;
  } cases[] = {
      {"none", {}, ""},
      {"plain error", base::newError("x"), ""},
      {"missing", base::sysError("open", "/a/b", ENOENT), "nm"},
      {"file where a folder should be", base::sysError("lstat", "/a/f/b", ENOTDIR), "m"},
      {"exists", base::sysError("mkdir", "/a", EEXIST), "x"},
      {"busy", base::sysError("rename", "/a", EBUSY), "u"},
      {"text busy", base::sysError("open", "/a.exe", ETXTBSY), "u"},
      {"lock held", heldLock, "bu"},
      {"lock held, told as EACCES", base::sysError("lock", "", EACCES), "bu"},
      {"lock held inside a wrapper", base::wrap(heldLock, "install lock"), "bu"},
      {"access", base::sysError("open", "/a", EACCES), "p"},
      {"not permitted", base::sysError("unlink", "/a", EPERM), "p"},
      {"EAGAIN of another call", base::sysError("read", "", EAGAIN), ""},
      // Whole-tree classes find a member behind another one; the first-error
      // classes answer for the first system error only.
      {"busy behind a missing file",
       base::join({base::sysError("open", "/a", ENOENT), base::sysError("rename", "/b", EBUSY)}),
       "nmu"},
      {"denied behind a held lock", base::join({heldLock, base::sysError("open", "/a", EACCES)}),
       "bup"},
      {"missing behind a denied open",
       base::join({base::sysError("open", "/a", EACCES), base::sysError("open", "/b", ENOENT)}),
       "p"},
      {"invalid path", invalidPathError("rename", "rel"), ""},
      {"folder path", folderPathError("write", "/"), ""},
  };
  // In the joined rows, ENOENT followed by EBUSY gives n and m from the first error and u from the
  // second. With EACCES first and ENOENT second only p is left, because the not-found and
  // path-missing classes do not look past the first system error.
  for (const auto& c : cases) EXPECT_EQ(classes(c.err), c.classes) << c.name;
}

TEST(FileErrorClasses, RefusedPathsReadAsTheSystemsOwn) {
  EXPECT_EQ(invalidPathError("rename", "rel/x").message(), "rename rel/x: Invalid argument");
  EXPECT_EQ(base::errnoOf(invalidPathError("rename", "rel/x")), EINVAL);
  EXPECT_EQ(folderPathError("write", "/").message(), "write /: Is a directory");
  EXPECT_EQ(base::errnoOf(folderPathError("write", "/")), EISDIR);
}

// The classes hold for what the calls really return, not only for the
// errors built above.
TEST(FileErrorClasses, RealFailures) {
  TempDir tmp;
  auto root = openPath(tmp.path(), kPathOnly | kDirectory);
  ASSERT_TRUE(root) << root.error().message();
  tmp.writeFile("file", "x");

  auto missing = openBeneath(*root, "nothing", kReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(classes(missing.error()), "nm");
  // A regular file stands where a folder is needed, which the system reports as ENOTDIR: the path
  // is missing, but the class for a file not found does not apply.
  auto underFile = statAt(*root, "file/below");
  ASSERT_FALSE(underFile);
  EXPECT_EQ(classes(underFile.error()), "m");
  auto again = createExclusive(*root, "file");
  ASSERT_FALSE(again);
  EXPECT_EQ(classes(again.error()), "x");

  // Two separate opens are needed, since the lock belongs to the open file description and a
  // second lock through the same one would not conflict.
  auto first = openBeneath(*root, "file", kReadWrite);
  auto second = openBeneath(*root, "file", kReadWrite);
  ASSERT_TRUE(first && second);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call that returns one
  // means that it succeeded.
  ASSERT_FALSE(lockFile(*first));
  EXPECT_EQ(classes(lockFile(*second)), "bu");
}

TEST(SetMode, ChangesThePermissionBitsOfTheOpenFile) {
  TempDir tmp;
  auto root = openPath(tmp.path(), kPathOnly | kDirectory);
  ASSERT_TRUE(root);
  auto file = createExclusive(*root, "f", 0600);
  ASSERT_TRUE(file) << file.error().message();
  // Unlike the mode given at creation, a mode set afterwards is not reduced by the umask, so
  // exactly 0644 is expected.
  ASSERT_FALSE(setMode(*file, 0644));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.join("f").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A path-only handle cannot have its mode set; the failure is the call's.
  auto pathOnly = openBeneath(*root, "f", kPathOnly);
  ASSERT_TRUE(pathOnly);
  base::Error err = setMode(*pathOnly, 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(base::as<base::SystemError>(err)->op(), "chmod");
}

TEST(SocketQuiet, TellsAnIdleSocketFromAReadableOrClosedOne) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Each Fd now owns one end, which lets b.reset() below act as the peer closing its side.
  Fd a(pair[0]), b(pair[1]);
  EXPECT_TRUE(socketQuiet(a.get()));
  ASSERT_EQ(::write(b.get(), "z", 1), 1);
  EXPECT_FALSE(socketQuiet(a.get())) << "a byte waits";
  EXPECT_FALSE(socketQuiet(a.get())) << "the peek left the byte in place";
  char c = 0;
  ASSERT_EQ(::read(a.get(), &c, 1), 1);
  // With the byte consumed the socket is quiet again, so the answer follows the socket's present
  // state and not an earlier result.
  EXPECT_TRUE(socketQuiet(a.get()));
  b.reset();
  EXPECT_FALSE(socketQuiet(a.get())) << "the peer closed";
  // An invalid descriptor counts as not quiet, so false does not always mean that data is waiting.
  EXPECT_FALSE(socketQuiet(-1));
}

}  // namespace
}  // namespace platform
