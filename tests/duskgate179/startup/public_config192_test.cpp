/*
 * Checks the two halves of carrying the public launcher.json along: reading it from beside the
 * executable, and installing its bytes into a folder under an already opened base. The fixture
 * points HOME and the data folder into a temporary folder and fixes the build settings before a
 * test runs. Reading is judged by the returned bytes or the error text. Installing is judged by
 * what stays on disk: content, inode, permission bits and the folder's listing, which together
 * show whether the file was replaced, left alone or refused.
 */
#include "duskgate179/startup/public_config192.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "duskgate179/startup/build_settings.h"
#include "platform/files.h"
#include "support/launcher_config_fixture.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::launcherConfigText;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Reading and installing share this text and the same range: 1 to 32768 bytes pass, while 0 and
// 32769 do not.
const std::string kSize = "登入器公開設定大小無效";

// A configuration that loads, padded with white space to exactly n bytes.
std::string configOfSize(const TempDir& dir, size_t n) {
  // JSON allows trailing white space, so the padding changes the size but not the meaning. n must
  // not be below the text's own size: the subtraction is unsigned and would wrap to a huge count.
  std::string text = launcherConfigText(dir);
  return text + std::string(n - text.size(), ' ');
}

class PublicConfigTest : public ::testing::Test {
 protected:
  PublicConfigTest()
      : home_("HOME", dir_.join("home")),
        xdg_("XDG_DATA_HOME", dir_.join("xdg")),
        build_(std::make_unique<ScopedBuildSettings>(testsupport::plainRouteBuild())) {
    dir_.makeDir("app");
    // The install does not create its target folder, so the folder has to exist beforehand.
    dir_.makeDir("base/copy");
  }

  // Nothing is created at this path; the reader needs it just to find the folder that holds
  // launcher.json.
  std::string exe() const { return dir_.join("app/DU.exe"); }
  // An unexpected success turns into "(read)", so the comparison fails with a readable text
  // instead of asking a good result for its error.
  std::string failure(const base::Result<std::string>& r) {
    return r.has_value() ? "(read)" : r.error().message();
  }
  // The returned error is false on success, which is why the tests write ASSERT_FALSE for an
  // install that must work.
  base::Error install(std::string_view bytes) {
    auto base = platform::openPath(dir_.join("base"), platform::kReadOnly | platform::kDirectory);
    EXPECT_TRUE(base.has_value());
    return installPublicLauncherConfig192(*base, dir_.join("base"), "copy", bytes);
  }
  // Lists the whole target folder, so a temporary file left behind shows up as an extra name.
  std::vector<std::string> copyFolder() {
    auto d = platform::openPath(dir_.join("base/copy"), platform::kReadOnly | platform::kDirectory);
    EXPECT_TRUE(d.has_value());
    return *platform::listDir(*d);
  }
  // lstat does not follow a symbolic link, so this is the inode of the directory entry itself.
  ino_t inode(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat(dir_.join(rel).c_str(), &st), 0) << rel;
    return st.st_ino;
  }

  // Must stay ahead of the environment members: their initialisers call dir_.join, and members are
  // built in the order they are declared.
  TempDir dir_;
  ScopedEnv home_, xdg_;
  std::unique_ptr<ScopedBuildSettings> build_;
};

TEST_F(PublicConfigTest, ReadReturnsTheBytesThatLoaded) {
  for (size_t n : {launcherConfigText(dir_).size() + 3, size_t(32768)}) {
    std::string text = configOfSize(dir_, n);
    dir_.writeFile("app/launcher.json", text);
    auto got = readPublicLauncherConfig192(exe());
    ASSERT_TRUE(got.has_value()) << n << ": " << got.error().message();
    // The padding has to come back too: the caller gets the file's own bytes, not a trimmed or
    // rewritten form.
    EXPECT_EQ(*got, text);
  }
}

TEST_F(PublicConfigTest, ReadRefusesWhatIsNotOnePlainValidFile) {
  const std::string kMissing = "找不到隨行的 launcher.json 公開設定";
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::string want;
  } cases[] = {
      {"missing", [](const TempDir&) {}, kMissing},
      {"symbolic link",
       [](const TempDir& d) {
         // The link's target is a valid configuration, so the link alone is the reason for the
         // refusal. It is reported with the same text as a missing file.
         d.writeFile("elsewhere.json", launcherConfigText(d));
         ASSERT_EQ(::symlink(d.join("elsewhere.json").c_str(), d.join("app/launcher.json").c_str()),
                   0);
       },
       kMissing},
      {"folder", [](const TempDir& d) { d.makeDir("app/launcher.json"); }, kMissing},
      {"hard link",
       [](const TempDir& d) {
         // The file is valid and regular, but the second name raises its link count to 2.
         d.writeFile("app/launcher.json", launcherConfigText(d));
         ASSERT_EQ(::link(d.join("app/launcher.json").c_str(), d.join("second").c_str()), 0);
       },
       "啟動器檔案包含連結或不是普通檔案"},
      {"empty", [](const TempDir& d) { d.writeFile("app/launcher.json", ""); }, kSize},
      {"one byte too long",
       [](const TempDir& d) { d.writeFile("app/launcher.json", configOfSize(d, 32769)); }, kSize},
      {"not a configuration",
       [](const TempDir& d) { d.writeFile("app/launcher.json", "{\"x\":1}"); },
       "登入器設定格式不正確。"},
      {"fails validation",
       [](const TempDir& d) {
         d.writeFile("app/launcher.json", launcherConfigText(d, "\"Mirrors\":[]"));
       },
       "請設定 1 至 8 條 HTTPS 下載線路。"},
  };
  for (const auto& c : cases) {
    TempDir d;
    d.makeDir("app");
    c.setup(d);
    EXPECT_EQ(failure(readPublicLauncherConfig192(d.join("app/DU.exe"))), c.want) << c.name;
  }
}

TEST_F(PublicConfigTest, InstallWritesAPrivateCopyAndLeavesNoTemporaryFile) {
  ASSERT_FALSE(install("first"));
  EXPECT_EQ(dir_.readFile("base/copy/launcher.json"), "first");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.join("base/copy/launcher.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A different inode after the second install shows that the name now leads to a new file and
  // that the old one was not rewritten in place.
  ino_t before = inode("base/copy/launcher.json");
  ASSERT_FALSE(install("second"));
  EXPECT_EQ(dir_.readFile("base/copy/launcher.json"), "second");
  EXPECT_NE(inode("base/copy/launcher.json"), before);
  EXPECT_EQ(copyFolder(), std::vector<std::string>{"launcher.json"});
}

TEST_F(PublicConfigTest, InstallOfTheSameBytesWritesNothing) {
  // Mode 0644 differs from the 0600 a fresh write gives, so an unchanged mode and inode together
  // show that the file was not replaced.
  dir_.writeFile("base/copy/launcher.json", "same", 0644);
  ino_t before = inode("base/copy/launcher.json");
  ASSERT_FALSE(install("same"));
  EXPECT_EQ(inode("base/copy/launcher.json"), before);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.join("base/copy/launcher.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(copyFolder(), std::vector<std::string>{"launcher.json"});
}

TEST_F(PublicConfigTest, FailedWriteKeepsTheOldCopyAndNoTemporaryFile) {
  dir_.writeFile("base/copy/launcher.json", "old");
  {
    // 64 bytes cannot fit under a limit of 16, so the write fails partway. The limit ends with
    // this block, before the checks below.
    testsupport::FileSizeLimit limit(16);
    ASSERT_TRUE(limit.ok());
    EXPECT_TRUE(install(std::string(64, 'n')));
  }
  EXPECT_EQ(dir_.readFile("base/copy/launcher.json"), "old");
  EXPECT_EQ(copyFolder(), std::vector<std::string>{"launcher.json"});
}

TEST_F(PublicConfigTest, InstallRefusesAndWritesNothing) {
  EXPECT_EQ(install("").message(), kSize);
  EXPECT_EQ(install(std::string(32769, ' ')).message(), kSize);
  EXPECT_TRUE(copyFolder().empty());
  // The largest accepted size does write a file, which is removed before the link cases.
  EXPECT_FALSE(install(std::string(32768, ' ')));

  dir_.writeFile("target.json", "theirs");
  ASSERT_EQ(::unlink(dir_.join("base/copy/launcher.json").c_str()), 0);
  ASSERT_EQ(
      ::symlink(dir_.join("target.json").c_str(), dir_.join("base/copy/launcher.json").c_str()), 0);
  EXPECT_EQ(install("mine").message(), "啟動器檔案路徑包含連結或非普通檔案");
  // The link's target keeps its content, and the listing below shows the link still in place with
  // no temporary file beside it.
  EXPECT_EQ(dir_.readFile("target.json"), "theirs");
  EXPECT_EQ(copyFolder(), std::vector<std::string>{"launcher.json"});

  ASSERT_EQ(::unlink(dir_.join("base/copy/launcher.json").c_str()), 0);
  // The second name shares this file's inode, so a write in place would show up under "other" as
  // well.
  dir_.writeFile("base/copy/launcher.json", "linked");
  ASSERT_EQ(::link(dir_.join("base/copy/launcher.json").c_str(), dir_.join("other").c_str()), 0);
  EXPECT_EQ(install("mine").message(), "啟動器檔案包含連結或不是普通檔案");
  EXPECT_EQ(dir_.readFile("other"), "linked");

  auto base = platform::openPath(dir_.join("base"), platform::kReadOnly | platform::kDirectory);
  ASSERT_TRUE(base.has_value());
  // A missing target folder comes back as a not-found error that callers can test for, rather than
  // as one of the fixed texts.
  base::Error err = installPublicLauncherConfig192(*base, dir_.join("base"), "absent", "x");
  EXPECT_TRUE(platform::isNotFound(err)) << err.message();
}

}  // namespace
}  // namespace duskgate
