// The launcher program as a person or the native shell starts it: exit
// codes, standard error and the bridge's "fatal" frame of the real process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/io.h"
#include "duskgate179/native/bridge_frames.h"
#include "duskgate179/startup/flags.h"
#include "support/launcher_config_fixture.h"
#include "support/launcher_process.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

namespace fs = std::filesystem;
using testsupport::LauncherExit;
using testsupport::TempDir;

// The text of standard error when it is exactly one dated log line; else
// the whole text in angle brackets, so a mismatch shows what came.
std::string datedText(const std::string& err) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n$)");
  std::smatch m;
  return std::regex_match(err, m, line) ? m[1].str() : "<" + err + ">";
}

class LauncherProcessTest : public ::testing::Test {
 protected:
  // HOME and the data folder inside the test's folder, never the real ones.
  std::vector<std::string> env() const {
    return {"HOME=" + dir_.join("home"), "XDG_DATA_HOME=" + dir_.join("xdg")};
  }
  LauncherExit run(std::vector<std::string> args, std::string program = "") {
    return testsupport::runLauncher(std::move(args), env(), "", std::move(program));
  }
  std::string config(std::string_view extra = "") {
    dir_.writeFile("cfg/launcher.json", testsupport::launcherConfigText(dir_, extra));
    return dir_.join("cfg/launcher.json");
  }

  TempDir dir_;
};

TEST_F(LauncherProcessTest, FlagParserExitCodes) {
  const std::string usage = launcherUsage();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, usage},
      {{"--help", "-x"}, 0, usage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"--apply-update210", "x"}, 2, "flag provided but not defined: -apply-update210\n" + usage},
      {{"-config"}, 2, "flag needs an argument: -config\n" + usage},
      {{"-no-browser=maybe"},
       2,
       "invalid boolean value \"maybe\" for -no-browser: parse error\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    LauncherExit e = run(c.args);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.err, c.err);
    EXPECT_EQ(e.out, "");
  }
}

TEST_F(LauncherProcessTest, MalformedBridgeFormEndsWithAFatalFrame) {
  LauncherExit e = run({"--native-bridge", "a.json", "-x", "--help"});
  EXPECT_EQ(e.code, 1);
  base::StringReader in(e.out);
  auto frame = readNativeFrame(in);
  ASSERT_TRUE(frame) << frame.error().message();
  ASSERT_EQ(frame->size(), 2u);
  EXPECT_EQ((*frame)[0], "fatal");
  EXPECT_NE((*frame)[1], "");
  EXPECT_EQ(readNativeFrame(in).error(), base::ErrEOF);
}

TEST_F(LauncherProcessTest, NoBrowserStartUpFailuresShowNoBoxAndExitOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"missing config",
       {"-no-browser", "-config", dir_.join("none.json")},
       "找不到發行設定，請使用包含正式下載位址的登入器。"},
      {"bad test-server address",
       {"--no-browser", "--config=" + config("\"Server\":\"https://127.0.0.1:1/realm\"")},
       "測試服位址須為 HTTPS 網域名稱和連接埠"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherExit e = run(c.args);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(datedText(e.err), c.message);
    EXPECT_EQ(e.out, "");
  }
}

TEST_F(LauncherProcessTest, WithoutNoBrowserTheFailureIsShownAndLogged) {
  LauncherExit e = run({"-config", dir_.join("none.json")});
  EXPECT_EQ(e.code, 1);
  const std::string message = "找不到發行設定，請使用包含正式下載位址的登入器。";
  // The box (standard error without a display), then the dated line.
  ASSERT_NE(e.err.find(message), std::string::npos) << e.err;
  EXPECT_NE(e.err.find(message), e.err.rfind(message)) << e.err;
  const size_t lastLine = e.err.rfind('\n', e.err.size() - 2);
  EXPECT_EQ(datedText(e.err.substr(lastLine + 1)), message);
}

TEST_F(LauncherProcessTest, EmptyConfigFlagReadsLauncherJsonBesideTheExecutable) {
  dir_.makeDir("bin");
  const std::string program = dir_.join("bin/duskgate179");
  std::error_code ec;
  fs::create_hard_link(testsupport::LauncherProcess::binary(), program, ec);
  if (ec) fs::copy_file(testsupport::LauncherProcess::binary(), program);
  // Only this file's address tells which configuration was read.
  dir_.writeFile("bin/launcher.json", testsupport::launcherConfigText(
                                          dir_, "\"Server\":\"https://127.0.0.1:1/beside\""));
  LauncherExit e = run({"-no-browser", "-config="}, program);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(datedText(e.err), "測試服位址須為 HTTPS 網域名稱和連接埠");
}

// Start-up gets through the configuration, the test-server client and the
// routes of this build to the front end. Until the local web page exists
// its run ends at once with the page's own error; once it serves, this
// becomes the SIGINT / SIGTERM test of the running process.
TEST_F(LauncherProcessTest, NoBrowserStartUpReachesTheWebPage) {
  LauncherExit e = run({"-no-browser", "-config", config("\"Server\":\"https://127.0.0.1:1\"")});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(datedText(e.err), "the local web page is not built yet");
}

}  // namespace
}  // namespace duskgate
