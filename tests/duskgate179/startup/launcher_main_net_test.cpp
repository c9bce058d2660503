// Start-up when the control server cannot be reached: a managed build goes
// on with its restricted routes and says so, any other build stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "duskgate179/control/remote_control210.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/launcher_main.h"
#include "support/launcher_config_fixture.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A loopback port nothing listens on: bound, read, closed.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind lets the kernel pick a free one, which getsockname then
  // reports.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  // The port is stored in network byte order.
  return ntohs(a.sin_port);
}

// The two builds differ in the managed switch alone, so the tests' different outcomes come from
// it.
BuildSettings editionBuild(bool managed) {
  BuildSettings s = testsupport::plainRouteBuild();
  s.korrinEdition.clear();
  s.vhmManaged = managed ? "1" : "";
  return s;
}

class UnreachableControl : public ::testing::Test {
 protected:
  UnreachableControl()
      : home_("HOME", dir_.join("home")), xdg_("XDG_DATA_HOME", dir_.join("xdg")) {}

  // Both addresses are well-formed HTTPS with closed ports, and the control key is a freshly
  // generated public key, so the configuration loads and the failure comes from connecting.
  base::Result<LauncherStart> start() {
    const std::string extra =
        "\"Server\":\"https://127.0.0.1:" + std::to_string(closedPort()) +
        "\",\"ControlURL\":\"https://127.0.0.1:" + std::to_string(closedPort()) +
        "/launcher/v1/policy\",\"ControlKey\":\"" +
        base::hexEncode(base::ed25519Generate()->publicKey) + "\"";
    dir_.writeFile("launcher.json", testsupport::launcherConfigText(dir_, extra));
    auto cfg = loadLauncherConfigAt(dir_.join("launcher.json"), "");
    if (!cfg) return cfg.error();
    // An older status, so the managed test can see that it is replaced and not extended.
    cfg->controlStatus210 = "earlier status";
    StartupOptions fast;
    // Short limits keep the test from waiting long for servers that never answer.
    fast.control.lock = {.deadline = 2s, .poll = 10ms};
    fast.control.fetch.limits = {3s, 2s, 10ms};
    // The flags are no-browser on and bridge off; nullptr means no update acknowledgement.
    return startLauncher(base::Context::background(), dir_.join("launcher.json"), true, false,
                         nullptr, std::move(*cfg), fast);
  }

  TempDir dir_;
  ScopedEnv home_, xdg_;
};

TEST_F(UnreachableControl, ManagedBuildGoesOnWithTheDefaultCDN) {
  ScopedBuildSettings b(editionBuild(true));
  auto s = start();
  ASSERT_TRUE(s) << s.error().message();
  // The restricted route replaces the configured mirrors, and the status tells the user why.
  EXPECT_EQ(s->l->cfg.controlStatus210, "目前無法取得已簽名的登入器設定，先沿用預設 CDN。");
  EXPECT_EQ(s->l->cfg.Mirrors, std::vector<std::string>{defaultCDNRoute()});
}

TEST_F(UnreachableControl, OtherBuildsStop) {
  ScopedBuildSettings b(editionBuild(false));
  auto s = start();
  ASSERT_FALSE(s);
  // Only the beginning is compared, which leaves room for the cause after it.
  EXPECT_TRUE(s.error().message().starts_with(kRemoteControlUnavailable)) << s.error().message();
}

}  // namespace
}  // namespace duskgate
