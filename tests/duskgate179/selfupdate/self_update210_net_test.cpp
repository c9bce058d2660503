// The executable self-update end to end with real processes only: the
// running launcher, its helper and the new launcher are copies of the
// launcher's update code built as a program (update_test_launcher.cpp),
// versions told apart by resource 901; the new one comes from a loopback
// HTTPS server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "duskgate179/selfupdate/self_update210.h"
#include "platform/files.h"
#include "support/https_test_server.h"
#include "support/launcher_config_fixture.h"
#include "support/launcher_process.h"
#include "support/temp_dir.h"
#include "support/test_signer.h"
#include "support/update_fixture.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

std::string sha(const std::string& bytes) { return base::sha256Hex(bytes); }

// Each test gets its own temporary folder, signer and loopback server, so a test may freely change
// update_ or the served file before it calls runParent.
class SelfUpdateProcessTest : public ::testing::Test {
 protected:
  SelfUpdateProcessTest() {
    tmp_.makeDir("app");
    // old_ and fresh_ hold the programs' bytes, not their paths. Both come from the same binary
    // and differ in resource 901, 254 against 300, which gives them different hashes.
    old_ = testsupport::writeProgramWithSections(testsupport::updateTestLauncherBinary(),
                                                 tmp_.join("app/launcher.exe"),
                                                 {{".rsrc.rcdata.901", "254"}});
    fresh_ =
        testsupport::writeProgramWithSections(testsupport::updateTestLauncherBinary(),
                                              tmp_.join("new.exe"), {{".rsrc.rcdata.901", "300"}});
    // The config carries the public half of signer_, the same signer that later signs the policy.
    // A policy signed by another key would not match this launcher.
    tmp_.writeFile("app/launcher.json",
                   testsupport::launcherConfigText(
                       tmp_, "\"ControlKey\":\"" + base::hexEncode(signer_.publicKey()) + "\""));
    tmp_.writeFile("ca.pem", server_.certs().caPem);
    // Sequence repeats the 300 written into resource 901 of the new program, while the hash and
    // size are taken from the exact bytes served.
    update_.Version = "3.0.0";
    update_.Sequence = 300;
    update_.URL = server_.baseURL() + "/launcher-300.exe";
    update_.SHA256 = sha(fresh_);
    update_.Size = int64_t(fresh_.size());
    server_.serveFile("/launcher-300.exe", fresh_);
  }
  // The file appears at the path passed as TL_RELEASE, even when an ASSERT ended the test early.
  // The destructor body runs before the members are destroyed, so tmp_ still exists here.
  ~SelfUpdateProcessTest() override { tmp_.writeFile("release", ""); }

  // The policy is signed on every call, from update_ as it stands then, so changes to update_ must
  // come before this call.
  testsupport::LauncherExit runParent() {
    tmp_.writeFile("policy.json", testsupport::signedUpdatePolicy(signer_, update_));
    return testsupport::runLauncher(
        {"prepare"},
        {"TL_POLICY=" + tmp_.join("policy.json"), "TL_CA=" + tmp_.join("ca.pem"),
         "TL_RELEASE=" + tmp_.join("release"), "TL_RECOVERED=" + tmp_.join("recovered")},
        "", tmp_.join("app/launcher.exe"));
  }

  // The stage folders beside the launcher.
  std::vector<std::string> stages() const {
    // Names are returned relative to tmp_, such as "app/" plus the stage name, ready for tmp_.join
    // and tmp_.exists. A folder that cannot be opened or listed gives an empty list.
    std::vector<std::string> out;
    auto dir = platform::openPath(tmp_.join("app"), platform::kReadOnly | platform::kDirectory);
    if (!dir) return out;
    for (const std::string& name : platform::listDir(*dir).value_or(std::vector<std::string>{}))
      if (updateStageName210(name)) out.push_back("app/" + name);
    return out;
  }

  // Declared first and so destroyed last: the folder outlives the server and the signer.
  testsupport::TempDir tmp_{"dg-selfupdate-e2e"};
  testsupport::TestSigner signer_;
  testsupport::HttpsTestServer server_;
  std::string old_, fresh_;
  launchercontrol210::Update update_;
};

TEST_F(SelfUpdateProcessTest, TheNewLauncherReplacesTheOldAndAcknowledges) {
  testsupport::LauncherExit parent = runParent();
  ASSERT_EQ(parent.code, 0) << parent.err;
  const std::vector<std::string> found = stages();
  // Must be an ASSERT, since found[0] is read next.
  ASSERT_EQ(found.size(), 1u);
  const std::string stage = found[0];
  const std::string helper = tmp_.join(stage + "/QJ-Update210.exe");
  // The parent's exit does not mark the end of the update, so the test polls until the
  // acknowledgement exists and the helper has ended. Only then are the files below compared.
  EXPECT_TRUE(eventually(
      [&] { return tmp_.exists(stage + "/healthy") && !testsupport::runningFrom(helper); }, 120s));
  // The acknowledgement holds the hash of the new program, which ties it to this update.
  EXPECT_EQ(tmp_.readFile(stage + "/healthy"), sha(fresh_));
  EXPECT_EQ(sha(tmp_.readFile("app/launcher.exe")), sha(fresh_));
  EXPECT_EQ(sha(tmp_.readFile(stage + "/previous.exe")), sha(old_));
  EXPECT_FALSE(tmp_.exists(stage + "/candidate.exe"));
  EXPECT_FALSE(tmp_.exists("recovered"));
}

// 254 is also the running launcher's resource 901, so the offer is no newer than the build. The
// policy is still validly signed and the download still matches its hash.
TEST_F(SelfUpdateProcessTest, AHelperThatRefusesKeepsTheOldLauncher) {
  // The helper, not the parent, holds the sequence against the build's.
  update_.Sequence = 254;
  testsupport::LauncherExit parent = runParent();
  EXPECT_EQ(parent.code, 1);
  EXPECT_NE(parent.err.find(errHelperFailed.message()), std::string::npos) << parent.err;
  EXPECT_EQ(sha(tmp_.readFile("app/launcher.exe")), sha(old_));
  EXPECT_EQ(stages().size(), 1u) << "a stage whose helper ran stays";
}

TEST_F(SelfUpdateProcessTest, ThePreparationRefusesAndRemovesItsStage) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;
  };
  // The cases run in order on one fixture: the second replaces only the served file, so update_
  // still carries the hash and size of old_ from the first. Its body is fresh_ without the first
  // byte and with "!" added, which keeps the length of fresh_ but changes the content. A new case
  // must set every value it depends on.
  const Case cases[] = {
      {"the offered file is the running one",
       [&] {
         update_.SHA256 = sha(old_);
         update_.Size = int64_t(old_.size());
         server_.serveFile("/launcher-300.exe", old_);
       },
       errAlreadyOfferedFile.message()},
      {"the download is not the signed file",
       [&] { server_.serveFile("/launcher-300.exe", fresh_.substr(1) + "!"); },
       "登入器更新校驗失敗"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    testsupport::LauncherExit parent = runParent();
    EXPECT_EQ(parent.code, 1);
    EXPECT_NE(parent.err.find(c.error), std::string::npos) << parent.err;
    // Also keeps the cases apart, as a stage left by one would be counted in the next.
    EXPECT_TRUE(stages().empty());
    EXPECT_EQ(sha(tmp_.readFile("app/launcher.exe")), sha(old_));
  }
}

}  // namespace
}  // namespace duskgate
