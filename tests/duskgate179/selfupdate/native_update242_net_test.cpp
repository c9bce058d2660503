// The native-shell update end to end with real processes only: the stand-in
// shell (tools/fakeshell) carries the launcher's update code built as a
// program (update_test_launcher.cpp) as its engine; the engine prepares,
// its copy replaces the shell, and the new shell's engine acknowledges. The
// new shell comes from a loopback HTTPS server under the managed CDN's name.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "duskgate179/selfupdate/native_update242.h"
#include "platform/files.h"
#include "support/https_test_server.h"
#include "support/launcher_process.h"
#include "support/temp_dir.h"
#include "support/test_signer.h"
#include "support/update_fixture.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

constexpr const char* kCDNHost = "cdn.example.test";

std::string sha(const std::string& bytes) { return base::sha256Hex(bytes); }

TEST(NativeUpdateProcessTest, TheShellIsReplacedAndTheNewEngineAcknowledges) {
  testsupport::TempDir tmp{"dg-nativeupdate-e2e"};
  testsupport::TestSigner signer;
  testsupport::HttpsTestServer server({.certs = testsupport::makeTestCertificates({kCDNHost}, {})});
  tmp.makeDir("app");
  const std::string oldEngine =
      testsupport::writeProgramWithSections(testsupport::updateTestLauncherBinary(),
                                            tmp.join("engine-254"), {{".rsrc.rcdata.901", "254"}});
  const std::string newEngine =
      testsupport::writeProgramWithSections(testsupport::updateTestLauncherBinary(),
                                            tmp.join("engine-300"), {{".rsrc.rcdata.901", "300"}});
  const std::string oldShell = testsupport::writeProgramWithSections(
      testsupport::updateFakeshellBinary(), tmp.join("app/shell.exe"),
      {{".rsrc.rcdata.300", oldEngine}});
  const std::string newShell = testsupport::writeProgramWithSections(
      testsupport::updateFakeshellBinary(), tmp.join("shell-300.exe"),
      {{".rsrc.rcdata.300", newEngine}});
  server.serveFile("/launchers/shell-300.exe", newShell);

  launchercontrol210::Update update;
  update.Version = "3.0.0";
  update.Sequence = 300;
  update.URL = std::string("https://") + kCDNHost + "/launchers/shell-300.exe";
  update.SHA256 = sha(newShell);
  update.Size = int64_t(newShell.size());
  tmp.writeFile("policy.json", testsupport::signedUpdatePolicy(signer, update));
  tmp.writeFile("ca.pem", server.certs().caPem);
  tmp.writeFile("commands", "{\"await\":\"launcher-restarting\"}\n");
  // The new shell stays a while after the acknowledgement, as a real one
  // stays open.
  tmp.writeFile("ack-commands", "{\"sleep\":5000}\n");

  testsupport::LauncherExit shell = testsupport::runLauncher(
      {},
      {"FAKESHELL_FORM=args", "FAKESHELL_ARGS=native-engine",
       "FAKESHELL_COMMANDS=" + tmp.join("commands"), "FAKESHELL_FRAMES=" + tmp.join("frames"),
       "FAKESHELL_ACK_COMMANDS=" + tmp.join("ack-commands"),
       "FAKESHELL_ACK_FRAMES=" + tmp.join("ack-frames"), "FAKESHELL_AWAIT_MS=120000",
       "TL_CONTROL_KEY=" + base::hexEncode(signer.publicKey()),
       "TL_SHELL=" + tmp.join("app/shell.exe"), std::string("TL_CDN_HOST=") + kCDNHost,
       "TL_CDN_PORT=" + std::to_string(server.port()), "TL_POLICY=" + tmp.join("policy.json"),
       "TL_CA=" + tmp.join("ca.pem")},
      "", tmp.join("app/shell.exe"));
  ASSERT_EQ(shell.code, 0) << shell.err << tmp.readFile("frames");

  auto dir = platform::openPath(tmp.join("app"), platform::kReadOnly | platform::kDirectory);
  ASSERT_TRUE(dir);
  std::string stage;
  for (const std::string& name : platform::listDir(*dir).value_or(std::vector<std::string>{}))
    if (updateStageName210(name)) stage = "app/" + name;
  ASSERT_FALSE(stage.empty());
  EXPECT_EQ(tmp.readFile(stage + "/commit"), sha(oldShell));
  EXPECT_TRUE(eventually(
      [&] {
        return tmp.exists(stage + "/healthy") &&
               !testsupport::runningFrom(tmp.join(stage + "/QJ-Update210.exe"));
      },
      120s));
  EXPECT_EQ(tmp.readFile(stage + "/healthy"), sha(newShell));
  EXPECT_EQ(sha(tmp.readFile("app/shell.exe")), sha(newShell));
  EXPECT_EQ(sha(tmp.readFile(stage + "/previous.exe")), sha(oldShell));
  EXPECT_FALSE(tmp.exists("app/shell.exe.update-failed"));
  EXPECT_NE(tmp.readFile("ack-frames").find("[\"result\",\"native-ready\",\"\"]"),
            std::string::npos)
      << tmp.readFile("ack-frames");
  // The new shell ends on its own once its script is done.
  EXPECT_TRUE(
      eventually([&] { return !testsupport::runningFrom(tmp.join("app/shell.exe")); }, 60s));
}

}  // namespace
}  // namespace duskgate
