/*
 * Checks how one launcher setting is kept on disk as a single JSON string per file. Tests save a
 * value, compare the exact bytes, read it back, and confirm that a failed save keeps the old
 * value. Reading reports no errors: unusable content yields an empty string.
 */
#include "duskgate179/startup/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace duskgate {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Demands exactly one entry, so a leftover temporary file fails the check whatever its name, and
// so does a missing target.
bool onlyFile(const std::string& dir, const std::string& name) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names == std::vector<std::string>{name};
}

TEST(LauncherSetting, WritesOneEscapedStringAndReadsItBack) {
  TempDir dir;
  const std::string path = dir.join("new/folder/launcher-last-account.json");
  ASSERT_FALSE(saveLauncherSetting(path, "a<b>&\"c\" 帳號"));
  EXPECT_EQ(dir.readFile("new/folder/launcher-last-account.json"),
            "\"a\\u003cb\\u003e\\u0026\\\"c\\\" 帳號\"\n");
  EXPECT_EQ(readLauncherSetting(path), "a<b>&\"c\" 帳號");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.join("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(saveLauncherSetting(path, ""));
  // A saved empty value reads the same as a missing file, so readers cannot tell the two apart.
  EXPECT_EQ(readLauncherSetting(path), "");
  EXPECT_TRUE(onlyFile(dir.join("new/folder"), "launcher-last-account.json"));
}

TEST(LauncherSetting, ReadsOnlyOneStringWithinTheLimit) {
  TempDir dir;
  // The limit counts every byte in the file. One more x makes it unreadable, and so does padding a
  // short value with blanks, although trailing whitespace is otherwise allowed.
  const std::string fits(kLauncherSettingMaxBytes - 2, 'x');  // with its quotes, exactly the limit
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"\"D:\\\\Games\"", "D:\\Games"},
      {"\"x\" \n\t\r\n", "x"},
      {"null", ""},
      {"null\n", ""},
      {"2", ""},
      {"\"a\"\"b\"", ""},
      {"\"a\" \"b\"", ""},
      {"\"a\"x", ""},
      {"[\"a\"]", ""},
      {"\"unterminated", ""},
      {"", ""},
      {"\"" + fits + "\"", fits},
      {"\"" + fits + "x\"", ""},
      {"\"x\"" + std::string(kLauncherSettingMaxBytes, ' '), ""},
  };
  for (const auto& c : cases) {
    dir.writeFile("setting.json", c.content);
    EXPECT_EQ(readLauncherSetting(dir.join("setting.json")), c.want) << c.content.substr(0, 40);
  }
  EXPECT_EQ(readLauncherSetting(dir.join("missing.json")), "");
  // A folder can be found by name but not read as a file, and it too gives an empty value.
  dir.makeDir("folder.json");
  EXPECT_EQ(readLauncherSetting(dir.join("folder.json")), "");
}

TEST(LauncherSetting, FailedSaveKeepsTheOldValueAndNoTemporaryFile) {
  TempDir dir;
  dir.writeFile("blocked/inside", "x");  // a folder where the file should go
  EXPECT_TRUE(saveLauncherSetting(dir.join("blocked"), "v"));
  EXPECT_TRUE(onlyFile(dir.path(), "blocked"));

  dir.writeFile("file", "x");  // a file where a folder should go
  EXPECT_EQ(base::errnoOf(saveLauncherSetting(dir.join("file/setting.json"), "v")), ENOTDIR);
  EXPECT_EQ(dir.readFile("file"), "x");

  const std::string path = dir.join("keep/setting.json");
  ASSERT_FALSE(saveLauncherSetting(path, "old"));
  {
    // Three bytes cannot hold the new value, so writing it fails before the old file is replaced.
    testsupport::FileSizeLimit limit(3);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(base::errnoOf(saveLauncherSetting(path, "a much longer value")), EFBIG);
  }
  EXPECT_EQ(readLauncherSetting(path), "old");
  EXPECT_TRUE(onlyFile(dir.join("keep"), "setting.json"));
}

}  // namespace
}  // namespace duskgate
