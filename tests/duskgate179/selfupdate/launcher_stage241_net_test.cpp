/*
 * Stages launcher updates over TLS from a local server that plays two hosts, and checks the staged
 * file, the error text and the number of requests per host. The fixture resolves both host names
 * to the one server, describes a valid 40-byte update and holds the configuration that each test
 * may extend with a second route. Most tests script the answers, call run() and then list the
 * stage folder, since a failure must leave no partial file there. The build settings are
 * overridden for the life of the fixture and must be in place before staging starts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "duskgate179/selfupdate/launcher_stage241.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/files.h"
#include "support/https_test_server.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedResponse;

constexpr const char* kStorageHost = "oss.example.test";
constexpr const char* kRoute3Host = "r3.example.test";
constexpr const char* kObject = "/webroot/launchers/DU-Verivari7.exe";
// The literal is split after the escape because E is a hex digit and would otherwise be read as
// part of it. The length is 1 + 39 = 40 bytes, the total that the error messages below quote.
const std::string kExe =
    "\x7f"
    "ELF launcher build seven, forty bytes..";

BuildSettings stageBuild() {
  BuildSettings s = BuildSettings::compiled();
  // Cleared so that ordinary tests do not depend on the compiled value; the last test sets it
  // again.
  s.korrinEdition.clear();
  s.objectStorageHost = kStorageHost;
  s.route3Host = kRoute3Host;
  return s;
}

class StageLauncherTest : public ::testing::Test {
 protected:
  StageLauncherTest()
      : settings_(stageBuild()),
        server_({.certs = testsupport::makeTestCertificates({kStorageHost, kRoute3Host}, {})}) {
    net::ClientOptions o = testsupport::trustingTestCa(server_.certs().caPem);
    // Sends port 443 of either host to the test server. URLs and Host headers keep the real names,
    // which is how answers and request counts can be told apart.
    o.connectTo = {{std::string(kStorageHost) + ":443", server_.port()},
                   {std::string(kRoute3Host) + ":443", server_.port()}};
    client_ = net::HttpsClient::create(std::move(o)).value();
    update_.Version = "7";
    update_.Sequence = 7;
    update_.URL = std::string("https://") + kStorageHost + kObject;
    update_.SHA256 = base::sha256Hex(kExe);
    update_.Size = int64_t(kExe.size());
  }

  std::string stage() const { return dir_.join("stage"); }

  base::Result<std::string> run() {
    // The limits are the overall time, the longest wait for data and the pause between attempts.
    return stageLauncherContext241(base::Context::background(), *client_, stage(), notify_, update_,
                                   cfg_, {5s, 2s, 10ms});
  }

  std::vector<std::string> stageNames() const {
    auto fd = platform::openPath(stage(), platform::kPathOnly | platform::kDirectory);
    // The placeholders keep a missing or unreadable folder from passing as an empty one, so a
    // comparison with an empty list also proves that the folder exists.
    if (!fd) return {"<no stage folder>"};
    return platform::listDir(*fd).value_or(std::vector<std::string>{"<unreadable>"});
  }

  // Answers by host, so the two routes of the pair can differ.
  void serveByHost(ScriptedResponse storage, ScriptedResponse route3) {
    // Captures by value, because the handler is called after this function has returned and its
    // parameters are gone.
    server_.setHandler([=](const testsupport::RecordedRequest& r) {
      return r.header("Host") == kStorageHost ? storage : route3;
    });
  }

  // The signed pair of object storage and route 3.
  void useKnownPair() {
    cfg_.controlPolicy210 = "{\"payload\":{}}";
    cfg_.Mirrors = {"https://" + std::string(kStorageHost) + "/webroot",
                    "https://" + std::string(kRoute3Host) + "/webroot"};
  }

  size_t requestsTo(std::string_view host) const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.header("Host") == host;
    return n;
  }

  // Declared first, so the override is set up before the other members and lifted after they are
  // destroyed.
  ScopedBuildSettings settings_;
  testsupport::HttpsTestServer server_;
  testsupport::TempDir dir_;
  std::shared_ptr<net::HttpsClient> client_;
  launchercontrol210::Update update_;
  launcherConfig cfg_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
  // Captures this and appends to progress_, so the callback must not be used after the fixture is
  // gone.
  LauncherProgress notify_ = [this](int64_t done, int64_t total) {
    progress_.emplace_back(done, total);
  };
};

TEST_F(StageLauncherTest, StagesTheVerifiedFileUnderItsDigest) {
  server_.serveFile(kObject, kExe);
  auto got = run();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, stage() + "/launcher-" + update_.SHA256 + ".exe");
  EXPECT_EQ(dir_.readFile("stage/launcher-" + update_.SHA256 + ".exe"), kExe);
  EXPECT_EQ(stageNames(), std::vector<std::string>{"launcher-" + update_.SHA256 + ".exe"});
  // Progress runs from (0, 40) to (40, 40); how many steps lie between is left open.
  ASSERT_GE(progress_.size(), 2u);
  EXPECT_EQ(progress_.front(), std::make_pair(int64_t(0), update_.Size));
  EXPECT_EQ(progress_.back(), std::make_pair(update_.Size, update_.Size));
}

TEST_F(StageLauncherTest, AFailedCandidateLeavesNothingInTheStage) {
  std::string cut =
      "下載登入器更新檔案中斷，已嘗試 3 次。現有登入器已保留，請檢查網路後重新開啟登入器。";
  // Wrong content, by size or by digest, ends after one request, since the transfer itself was
  // complete. Fewer bytes than the 40 announced by the update count as an interruption and use up
  // all three attempts, even when the HTTP answer was complete, as with 30 of 40.
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::string messageStart;
    size_t requests;
  } cases[] = {
      {"one byte too many",
       {.body = kExe + "!"},
       "下載登入器更新檔案失敗，現有登入器已保留。登入器更新校驗失敗",
       1},
      {"wrong bytes",
       {.body = std::string(kExe.size(), 'x')},
       "下載登入器更新檔案失敗，現有登入器已保留。登入器更新校驗失敗",
       1},
      {"short but complete answer",
       {.body = kExe.substr(0, 30)},
       cut + "已收到 30/40 位元組：unexpected EOF",
       3},
      {"connection cut in the body",
       {.body = kExe, .truncateAfter = 10, .abruptClose = true},
       cut + "已收到 10/40 位元組：",
       3},
  };
  for (const auto& c : cases) {
    server_.clearRequests();
    serveByHost(c.response, {.status = 404});
    auto got = run();
    ASSERT_FALSE(got.has_value()) << c.name;
    // Compares only the start of the message, because the cause after a cut connection is not
    // fixed here.
    EXPECT_EQ(got.error().message().substr(0, c.messageStart.size()), c.messageStart) << c.name;
    EXPECT_EQ(requestsTo(kStorageHost), c.requests) << c.name;
    EXPECT_EQ(stageNames(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(StageLauncherTest, ABodyThatEndsEarlyIsFetchedAgain) {
  // The first answer breaks off after 10 of the 40 bytes, the second is whole. The single staged
  // file shows that the first part neither remains nor gets mixed in.
  server_.script(kObject,
                 {{.body = kExe, .truncateAfter = 10, .abruptClose = true}, {.body = kExe}});
  auto got = run();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(server_.requestCount(kObject), 2u);
  auto reqs = server_.requests();
  EXPECT_EQ(reqs[1].header("Cache-Control"), "no-cache");
  EXPECT_EQ(stageNames(), std::vector<std::string>{"launcher-" + update_.SHA256 + ".exe"});
}

TEST_F(StageLauncherTest, TheKnownPairFallsBackToItsOtherRoute) {
  useKnownPair();
  // A 404 is not retried on the same host: one request goes to storage, then one to route 3.
  serveByHost({.status = 404}, {.body = kExe});
  auto got = run();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(requestsTo(kStorageHost), 1u);
  EXPECT_EQ(requestsTo(kRoute3Host), 1u);
}

TEST_F(StageLauncherTest, AFailedMoveOrWriteLeavesOnlyWhatWasThere) {
  useKnownPair();
  server_.serveFile(kObject, kExe);
  const std::string final = "launcher-" + update_.SHA256 + ".exe";
  // A local error ends the run at the first host, as another route could not cure it. A link at
  // the final name is refused without counting as local, so route 3 is asked as well. In both name
  // cases the obstacle itself must stay.
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool fullDisk;
    bool localError;  // stops at the first location
    std::vector<std::string> left;
  } cases[] = {
      {"file size limit", [] {}, true, true, {}},
      {"final name taken by a folder",
       [&] { dir_.writeFile("stage/" + final + "/x", "held"); },
       false,
       true,
       {final}},
      {"final name is a link",
       [&] {
         dir_.makeDir("stage");
         // The link's target does not exist, so a check that follows links would take the name for
         // free.
         ASSERT_EQ(symlink("/nonexistent", dir_.join("stage/" + final).c_str()), 0);
       },
       false,
       false,
       {final}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    // The obstacles of the previous case survive by design and must be cleared before the next
    // setup.
    std::filesystem::remove_all(stage());
    c.setup();
    base::Result<std::string> got = base::newError("not run");
    if (c.fullDisk) {
      // Caps files at 8 bytes, so the 40-byte file cannot be written. The block ends the cap's
      // scope before the checks run.
      testsupport::FileSizeLimit full(8);
      ASSERT_TRUE(full.ok());
      got = run();
    } else {
      got = run();
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(launcherLocalFileError(got.error()), c.localError) << got.error().message();
    EXPECT_EQ(requestsTo(kStorageHost), 1u);
    EXPECT_EQ(requestsTo(kRoute3Host), c.localError ? 0u : 1u);
    EXPECT_EQ(stageNames(), c.left);
  }
}

TEST_F(StageLauncherTest, RefusesBeforeAnyTransfer) {
  struct Case {
    std::string name;
    std::function<void(launchercontrol210::Update&, std::string&)> edit;
    std::string message;
  } cases[] = {
      {"empty", [](auto& u, auto&) { u.Size = 0; }, "登入器更新大小無效"},
      {"over 128 MiB", [](auto& u, auto&) { u.Size = 134217729; }, "登入器更新大小無效"},
      {"plain http", [](auto& u, auto&) { u.URL = "http://oss.example.test/a.exe"; },
       "更新位址無效"},
      {"relative stage", [](auto&, auto& s) { s = "stage"; }, ErrUpdatePathNotAbsolute.message()},
  };
  for (const auto& c : cases) {
    launchercontrol210::Update u = update_;
    std::string where = stage();
    c.edit(u, where);
    auto got = stageLauncherContext241(base::Context::background(), *client_, where, notify_, u,
                                       cfg_, {5s, 2s, 10ms});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
  // Checked after all cases, so none of them may have opened even a TCP connection.
  EXPECT_EQ(server_.tcpConnectionCount(), 0u);
}

TEST_F(StageLauncherTest, AnEndedContextStopsTheStagingOnEveryRoute) {
  useKnownPair();
  // A request that did get through would hang for an hour, so quick success depends on the
  // cancelled context being noticed first.
  server_.setHandler([](const testsupport::RecordedRequest&) {
    return ScriptedResponse{.delayBeforeHeaders = 1h};
  });
  base::Context ctx = base::Context::background().withCancel();
  ctx.cancel();
  // The launcher file's own limits (minutes) stand: only the context stops it.
  auto got = stageLauncherProgress210(ctx, *client_, stage(), notify_, update_, cfg_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::is(got.error(), base::ErrCanceled)) << got.error().message();
  EXPECT_EQ(stageNames(), std::vector<std::string>{});
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(StageLauncherTest, ThePartnerEditionTakesNoUnsignedRouteUpdate) {
  BuildSettings partner = stageBuild();
  partner.korrinEdition = "1";
  // Overrides the fixture's settings for this test only. cfg_ is left without policy and mirrors,
  // and the refusal must come before any connection.
  ScopedBuildSettings scoped(partner);
  server_.serveFile(kObject, kExe);
  auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "合作版僅支援已簽名的三線登入器更新。");
  EXPECT_EQ(server_.tcpConnectionCount(), 0u);
}

}  // namespace
}  // namespace duskgate
