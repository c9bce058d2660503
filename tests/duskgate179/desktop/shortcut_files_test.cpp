/*
 * Runs the shortcut-file helpers on real files in a temporary folder: the check of an open
 * descriptor, the check of a path, the random name part and the move. The fixture builds one tree
 * with a plain file, a file under two hard links, a folder, and symbolic links to a file and to a
 * folder, and the tests pick from it by name. The two checks divide the work: the descriptor check
 * refuses a second hard link, the path check a link as last element.
 */
#include "duskgate179/desktop/shortcut_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::TempDir;

class ShortcutFilesTest : public ::testing::Test {
 protected:
  ShortcutFilesTest() {
    dir_.writeFile("plain", "p");
    dir_.writeFile("linked", "l");
    // Set-up uses EXPECT_ because the ASSERT_ macros return from the function, which a constructor
    // does not allow.
    EXPECT_EQ(::link(dir_.join("linked").c_str(), dir_.join("second").c_str()), 0);
    EXPECT_EQ(::symlink(dir_.join("plain").c_str(), dir_.join("symlink").c_str()), 0);
    dir_.makeDir("folder");
    EXPECT_EQ(::symlink(dir_.join("folder").c_str(), dir_.join("via").c_str()), 0);
  }
  TempDir dir_;
};

TEST_F(ShortcutFilesTest, RegularWantsOneLinkToARegularFile) {
  const std::string kRefused = "啟動器檔案包含連結或不是普通檔案";
  struct Case {
    std::string name;
    unsigned flags;
    bool ok;
  } cases[] = {
      {"plain", platform::kReadOnly, true},
      {"linked", platform::kReadOnly, false},
      {"folder", platform::kReadOnly | platform::kDirectory, false},
  };
  // The folder is opened with kDirectory so that opening succeeds and the refusal comes from
  // shortcutRegular.
  for (const auto& c : cases) {
    auto fd = platform::openPath(dir_.join(c.name), c.flags);
    ASSERT_TRUE(fd.has_value()) << c.name;
    base::Error err = shortcutRegular(*fd);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), kRefused) << c.name;
    }
  }
}

TEST_F(ShortcutFilesTest, NoReparseLooksAtThePathItself) {
  EXPECT_FALSE(shortcutNoReparse(dir_.join("plain")));
  EXPECT_FALSE(shortcutNoReparse(dir_.join("linked")));  // hard links are the open file's test
  dir_.writeFile("folder/inner", "i");
  EXPECT_FALSE(shortcutNoReparse(dir_.join("via/inner")));  // only the last element counts
  for (const char* name : {"symlink", "folder", "via"})
    EXPECT_EQ(shortcutNoReparse(dir_.join(name)).message(), "啟動器檔案路徑包含連結或非普通檔案")
        << name;

  base::Error missing = shortcutNoReparse(dir_.join("missing"));
  EXPECT_TRUE(platform::isNotFound(missing)) << missing.message();
  EXPECT_TRUE(platform::isNotFound(shortcutNoReparse(dir_.join("gone/launcher.json"))));
  EXPECT_EQ(base::errnoOf(shortcutNoReparse("plain")), EINVAL);
}

TEST(ShortcutNonceTest, TwentyFourLowerCaseHexCharacters) {
  auto a = shortcutNonce();
  auto b = shortcutNonce();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 24u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  // 24 hex digits hold 96 bits, so two random values do not meet by chance in practice.
  EXPECT_NE(*a, *b);
}

TEST_F(ShortcutFilesTest, MoveReplacesOnlyWhenAsked) {
  dir_.writeFile("new", "fresh");
  base::Error err = shortcutMove(dir_.join("new"), dir_.join("plain"), false);
  EXPECT_TRUE(platform::isExists(err)) << err.message();
  EXPECT_EQ(dir_.readFile("plain"), "p");
  EXPECT_EQ(dir_.readFile("new"), "fresh");

  // The target passes through the link "via", so the file lands in "folder".
  EXPECT_FALSE(shortcutMove(dir_.join("new"), dir_.join("via/moved"), false));
  EXPECT_EQ(dir_.readFile("folder/moved"), "fresh");
  EXPECT_FALSE(dir_.exists("new"));

  EXPECT_FALSE(shortcutMove(dir_.join("folder/moved"), dir_.join("plain"), true));
  EXPECT_EQ(dir_.readFile("plain"), "fresh");
  EXPECT_FALSE(dir_.exists("folder/moved"));

  // The moved name is the link itself, not what it points to.
  EXPECT_FALSE(shortcutMove(dir_.join("symlink"), dir_.join("folder/link"), true));
  // Had the rename followed the link, "plain" would be gone from its place.
  EXPECT_EQ(dir_.readFile("plain"), "fresh");
  EXPECT_EQ(base::errnoOf(shortcutMove("plain", dir_.join("x"), true)), EINVAL);
}

}  // namespace
}  // namespace duskgate
