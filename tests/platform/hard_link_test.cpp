/*
 * Exercises linkAt inside a real temporary directory: a staged file gains a second name, a taken
 * name is refused, and a target that is not one plain component is rejected with EINVAL.
 */
#include "platform/hard_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

TEST(LinkNoReplace, NamesTheSameFileOnlyWhenFree) {
  testsupport::TempDir dir;
  dir.writeFile("staged", "bytes");
  dir.writeFile("taken", "other");
  ASSERT_EQ(::symlink(dir.join("staged").c_str(), dir.join("via").c_str()), 0);
  auto fd = openPath(dir.path(), kDirectory);
  ASSERT_TRUE(fd.has_value());

  ASSERT_FALSE(linkAt(*fd, "staged", *fd, "final"));
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(dir.join("staged").c_str(), &a), 0);
  ASSERT_EQ(::stat(dir.join("final").c_str(), &b), 0);
  // Equal inode numbers prove one file under two names; a copy would have an inode of its own.
  EXPECT_EQ(a.st_ino, b.st_ino);

  EXPECT_TRUE(isExists(linkAt(*fd, "staged", *fd, "taken")));
  EXPECT_EQ(dir.readFile("taken"), "other");
  // The link itself gets the new name, never what it points at.
  ASSERT_FALSE(linkAt(*fd, "via", *fd, "via2"));
  struct stat l {};
  // lstat describes via2 itself, where stat would follow it to the staged file.
  ASSERT_EQ(::lstat(dir.join("via2").c_str(), &l), 0);
  EXPECT_TRUE(S_ISLNK(l.st_mode));
  for (const char* bad : {"sub/x", "..", ".", ""})
    EXPECT_EQ(base::errnoOf(linkAt(*fd, "staged", *fd, bad)), EINVAL) << bad;
}

}  // namespace
}  // namespace platform
