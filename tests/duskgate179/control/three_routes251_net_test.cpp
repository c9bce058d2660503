/*
 * Runs policy fetching, package staging and release-channel voting over HTTPS against one loopback
 * server that plays the control host and the three route hosts. The shared fixture sends the
 * client's connections for those names to that server, so the Host header decides which scripted
 * answer comes back. A test installs a handler, makes its calls, then checks the result and often
 * which hosts were asked. Whether the three-route rules apply depends on the current build
 * settings, which some tests replace through ScopedBuildSettings before the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "duskgate179/control/three_routes251.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"
#include "support/https_test_server.h"
#include "support/korrin_policies.h"
#include "support/temp_dir.h"
#include "support/test_signer.h"
#include "support/trusting_client.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using launchercontrol210::Document;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

const std::string kControlHost = "control.test";
const std::string kPolicyURL = "https://control.test/launcher/v2/policy";

std::vector<std::string> routeHosts() {
  const BuildSettings& s = buildSettings();
  return {s.route1Host, s.route2Host, s.route3Host};
}

ScriptedResponse ok(std::string body) { return ScriptedResponse{.body = std::move(body)}; }
ScriptedResponse notFound() { return ScriptedResponse{.status = 404}; }
// Answers after the others, so its vote comes last.
ScriptedResponse late(std::string body) {
  return ScriptedResponse{.body = std::move(body), .delayBeforeHeaders = 1s};
}
ScriptedResponse hang() { return ScriptedResponse{.delayBeforeHeaders = 30s}; }

// One loopback server answers for the control host and the three route
// hosts; each host gets its own answer for one path.
class ThreeRouteServer : public ::testing::Test {
 protected:
  ThreeRouteServer() : server_({.certs = testsupport::makeTestCertificates(allHosts(), {})}) {
    net::ClientOptions o = testsupport::trustingTestCa(server_.certs().caPem);
    // Redirects the connection but not the URL: a request to control.test still carries that name
    // in its Host header, which the handlers match on.
    for (const std::string& host : allHosts()) o.connectTo[host + ":443"] = server_.port();
    client_ = net::HttpsClient::create(std::move(o)).value();
    cfg_.UserDir = dir_.path();
  }

  static std::vector<std::string> allHosts() {
    std::vector<std::string> hosts = routeHosts();
    hosts.push_back(kControlHost);
    return hosts;
  }

  // Answers by Host header for requests of path; byHost misses give 404.
  void serve(std::string path, std::map<std::string, ScriptedResponse> byHost) {
    server_.setHandler([path, byHost](const RecordedRequest& r) {
      if (r.target != path) return notFound();
      auto it = byHost.find(r.header("Host"));
      return it == byHost.end() ? notFound() : it->second;
    });
  }

  // Each host asked, once, sorted.
  std::vector<std::string> askedHosts() const {
    std::vector<std::string> hosts;
    for (const auto& r : server_.requests()) hosts.push_back(r.header("Host"));
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    return hosts;
  }

  testsupport::HttpsTestServer server_;
  testsupport::TempDir dir_;
  std::shared_ptr<net::HttpsClient> client_;
  launcherConfig cfg_;
};

// ---- fetchActivePolicy251 -----------------------------------------------------

class ActivePolicyFetch : public ThreeRouteServer {
 protected:
  // Two policies of one revision but with different notices have different signed bytes, which is
  // how the tests build a conflict: policy(10) against policy(10, "other").
  std::string policy(uint64_t revision, std::string notice = "") const {
    Document d = testsupport::officialPolicy();
    d.Revision = revision;
    d.Notice = std::move(notice);
    return testsupport::signedPolicy(signer_, d);
  }

  void serveRoutes(ScriptedResponse primary, ScriptedResponse r1, ScriptedResponse r2,
                   ScriptedResponse r3) {
    const auto hosts = routeHosts();
    std::map<std::string, ScriptedResponse> routes = {
        {hosts[0], r1}, {hosts[1], r2}, {hosts[2], r3}};
    server_.setHandler([routes, primary](const RecordedRequest& r) {
      if (r.header("Host") == kControlHost) {
        return r.target == "/launcher/v2/policy" ? primary : notFound();
      }
      if (r.target != "/webroot/launcher/v2/policy.json") return notFound();
      auto it = routes.find(r.header("Host"));
      return it == routes.end() ? notFound() : it->second;
    });
  }

  base::Result<std::string> fetch(uint64_t floor, uint64_t legacy, const std::string& cached) {
    return fetchActivePolicy251(base::Context::background(), *client_, kPolicyURL,
                                signer_.publicKey(), floor, legacy, cfg_, cached, fast_);
  }

  testsupport::TestSigner signer_;
  ActivePolicyOptions fast_{.primaryDeadline = 5s, .routesDeadline = 4s, .limits = {4s, 2s, 10ms}};
};

// A primary answer is enough by itself when it is newer than the floor and the legacy floor does
// not rule it out, or when it is byte for byte the cached policy; then no route is asked.
// Otherwise all three routes are asked and the highest acceptable revision wins. One route is
// enough for that, as the case with 10, a late 9 and a 404 shows. Two different texts at the
// winning revision leave no result.
TEST_F(ActivePolicyFetch, PicksTheNewestAgreedPolicyAcrossThePrimaryAndTheRoots) {
  const std::string r9 = policy(9), r9other = policy(9, "other"), r10 = policy(10),
                    r10other = policy(10, "other"), r11 = policy(11);
  // With floor 9 and legacy floor 11, revision 10 passes the first but is refused by the second,
  // so the lone r11 from route 2 wins. With legacy floor 0, r9other fails because it has the
  // floor's revision without being the cached bytes, and policy(8) fails because 8 is below 9.
  struct Case {
    const char* name;
    uint64_t floor, legacy;
    std::string cached;
    ScriptedResponse primary, r1, r2, r3;
    std::string want;  // empty: "無可用的三線簽名設定"
    bool routesAsked;
  } cases[] = {
      {"newer primary", 9, 0, r9, ok(r11), ok(r10), ok(r10), ok(r10), r11, false},
      {"primary is the cached copy", 9, 0, r9, ok(r9), ok(r10), ok(r10), ok(r10), r9, false},
      {"floor revision with other bytes: two roots agree", 9, 0, r9, ok(r9other), ok(r10),
       notFound(), ok(r10), r10, true},
      {"two roots disagree at the top", 9, 0, r9, ok(r9other), ok(r10), ok(r10other), ok(r9), "",
       true},
      {"a higher revision clears a lower conflict", 9, 0, r9, notFound(), ok(r10), ok(r10other),
       late(r11), r11, true},
      {"a lower answer after the kept one is no conflict", 9, 0, r9, notFound(), ok(r10), late(r9),
       notFound(), r10, true},
      {"legacy floor above the primary", 9, 11, r9, ok(r10), ok(r10), ok(r11), notFound(), r11,
       true},
      {"nothing acceptable", 9, 0, r9, ok("{}"), ok(policy(8)), ok(r9other),
       ScriptedResponse{.resetConnection = true}, "", true},
  };
  ScopedBuildSettings s(BuildSettings::compiled());
  ASSERT_TRUE(threeUpdates251());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    serveRoutes(c.primary, c.r1, c.r2, c.r3);
    auto got = fetch(c.floor, c.legacy, c.cached);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "無可用的三線簽名設定");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
    // Four is the control host plus the three routes. A route that resets its connection counts
    // too, since the server records its request.
    EXPECT_EQ(askedHosts().size(), c.routesAsked ? 4u : 1u);
  }
}

// Routes 1 and 3 deliver r10 while route 2 sends nothing in time. The deadline must end the wait
// and keep the answers already in, not turn them into an error.
TEST_F(ActivePolicyFetch, ARouteThatHangsIsCutOffByTheRoutesDeadline) {
  const std::string r10 = policy(10);
  serveRoutes(notFound(), ok(r10), hang(), ok(r10));
  fast_.routesDeadline = 300ms;
  auto got = fetch(9, 0, policy(9));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, r10);
}

// Sequence 250 is the last one outside the mode. There the primary's body goes back as it came,
// with no signature or floor check, and the routes are left alone although they hold revision 10.
TEST_F(ActivePolicyFetch, OutsideThreeRouteModeThePrimaryAnswerIsReturnedUnchecked) {
  BuildSettings older = BuildSettings::compiled();
  older.launcherSequence = "250";
  ScopedBuildSettings s(older);
  serveRoutes(ok("not a policy"), ok(policy(10)), ok(policy(10)), ok(policy(10)));
  auto got = fetch(9, 0, "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "not a policy");
  EXPECT_EQ(askedHosts(), std::vector<std::string>{kControlHost});
}

// The context is cancelled before the call, so the error must be the cancellation itself, not the
// message for having no usable policy. Both modes are run because they fetch in different ways.
TEST_F(ActivePolicyFetch, AnEndedContextStopsEveryFetchWithItsCause) {
  BuildSettings older = BuildSettings::compiled();
  older.launcherSequence = "250";
  const std::pair<const char*, BuildSettings> builds[] = {
      {"three routes", BuildSettings::compiled()}, {"one route", older}};
  // Deadlines and answers that would outlast the test run.
  serveRoutes(hang(), hang(), hang(), hang());
  fast_ = {.primaryDeadline = 1h, .routesDeadline = 1h, .limits = {1h, 1h, 10min}};
  base::Context ctx = base::Context::background().withCancel();
  ctx.cancel();
  for (const auto& [name, build] : builds) {
    SCOPED_TRACE(name);
    ScopedBuildSettings s(build);
    auto got = fetchActivePolicy251(ctx, *client_, kPolicyURL, signer_.publicKey(), 9, 0, cfg_,
                                    policy(9), fast_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::is(got.error(), base::ErrCanceled)) << got.error().message();
  }
  EXPECT_TRUE(server_.requests().empty());
}

// ---- stageVerifiedNative251 ---------------------------------------------------

class NativeStaging : public ThreeRouteServer {
 protected:
  NativeStaging() {
    // The letters repeat every 23 bytes, from a to w, with index 23 back at a. Since 23 does not
    // divide the usual power-of-two block sizes, a block written in its neighbour's place would
    // not match.
    for (size_t i = 0; i < package_.size(); ++i) package_[i] = char('a' + i % 23);
    dir_.makeDir("updates/stage");
    stage_ = dir_.join("updates/stage");
    Document d = testsupport::officialPolicy();
    launchercontrol210::Update u = *d.Launcher;
    u.Size = int64_t(package_.size());
    u.SHA256 = base::sha256Hex(package_);
    d.Launcher = std::make_shared<const launchercontrol210::Update>(u);
    policy_ = d;
  }

  base::Result<std::string> stage(const Document& d) {
    return stageVerifiedNative251(base::Context::background(), client_, stage_, {}, d, cfg_, fast_);
  }

  std::string package_ = std::string(300000, '\0');
  std::string stage_;
  Document policy_;
  const std::string path_ = "/webroot/launchers/VHM-Launcher-255.exe";
  StageNativeOptions fast_{.timings = {1ms, 1ms, 20ms}};
};

// Route 1 answers 404 and route 2 drops the connection, so the file can come from route 3 alone.
// The candidate is named after the digest in the policy.
TEST_F(NativeStaging, FetchesFromTheRouteThatServesAndWritesTheCandidate) {
  const auto hosts = routeHosts();
  serve(path_, {{hosts[0], notFound()},
                {hosts[1], ScriptedResponse{.resetConnection = true}},
                {hosts[2], ok(package_)}});
  auto got = stage(policy_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, stage_ + "/launcher-" + policy_.Launcher->SHA256 + ".exe");
  EXPECT_EQ(dir_.readFile("updates/stage/launcher-" + policy_.Launcher->SHA256 + ".exe"), package_);
  EXPECT_TRUE(dir_.exists("updates/.vhm-launcher-download")) << "cache beside the stage";
}

TEST_F(NativeStaging, AnInterruptedDownloadFailsAsIncompleteAndResumesNextTime) {
  const size_t half = package_.size() / 2;
  const std::string digest = policy_.Launcher->SHA256;
  // Route 1 sends 150000 of 300000 bytes and breaks off; the other two routes are not in the map
  // and answer 404, so no route can finish the transfer. The caller gets the incomplete error and
  // no candidate file, while received bytes are kept for the next call.
  serve(path_, {{routeHosts()[0],
                 ScriptedResponse{.body = package_, .truncateAfter = half, .abruptClose = true}}});
  auto first = stage(policy_);
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::is(first.error(), errPackageTransferIncomplete)) << first.error().message();
  EXPECT_FALSE(dir_.exists("updates/stage/launcher-" + digest + ".exe"));

  // mu guards ranges between the handler and the test body. Both are captured by reference, so
  // they have to outlive the requests.
  std::mutex mu;
  std::vector<std::string> ranges;
  const std::string package = package_;
  server_.setHandler([&, package](const RecordedRequest& r) -> ScriptedResponse {
    if (r.target != path_) return notFound();
    std::string range = r.header("Range");
    {
      std::lock_guard lock(mu);
      ranges.push_back(range);
    }
    if (range.empty()) return ok(package);
    // Skips the six characters of "bytes="; stoul then stops at the dash. For bytes=150000- this
    // gives 150000, a Content-Range of bytes 150000-299999/300000 and the last 150000 bytes as the
    // body.
    const size_t from = std::stoul(range.substr(6));
    return {.status = 206,
            .headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(package.size() - 1) + "/" +
                                              std::to_string(package.size())}},
            .body = package.substr(from)};
  });
  auto second = stage(policy_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(dir_.readFile("updates/stage/launcher-" + digest + ".exe"), package_);
  std::lock_guard lock(mu);
  ASSERT_FALSE(ranges.empty());
  EXPECT_NE(ranges.front(), "") << "the partial object was continued";
}

// One policy lists the roots as 3, 2, 1 and the other has no Launcher. Route 1 is ready to serve
// the package, so the empty request list shows the policy was judged first.
TEST_F(NativeStaging, RefusesAPolicyOffTheThreeRoutesBeforeAnyRequest) {
  Document swapped = policy_;
  swapped.Mirrors = std::vector<std::string>{routeRoot(3), routeRoot(2), routeRoot(1)};
  Document none = policy_;
  none.Launcher = nullptr;
  serve(path_, {{routeHosts()[0], ok(package_)}});
  for (const Document& d : {swapped, none}) {
    auto got = stage(d);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid native three-route policy");
  }
  EXPECT_TRUE(server_.requests().empty());
}

// ---- the release channel --------------------------------------------------------

class ReleaseChannel : public ThreeRouteServer {
 protected:
  ReleaseChannel() { l_.downloadClient = client_; }

  // Login and admission are sent as true so the tests can see them come back false. notice goes
  // into the JSON unescaped and must not hold quotes or backslashes.
  static std::string channel(char release, bool preDownload, const std::string& notice) {
    return R"({"release":")" + std::string(64, release) + R"(","preDownload":)" +
           (preDownload ? "true" : "false") + R"(,"login":true,"admission":true,"notice":")" +
           notice + R"("})";
  }

  void serveChannels(ScriptedResponse r1, ScriptedResponse r2, ScriptedResponse r3) {
    const auto hosts = routeHosts();
    serve("/webroot/channel.json", {{hosts[0], r1}, {hosts[1], r2}, {hosts[2], r3}});
  }

  launcher l_;
};

// A vote is the pair of release and preDownload, and two equal votes settle it. In A B A the late
// third answer decides and brings its notice "3". In A A the result comes without the hanging
// route, and its notice is not compared because either answer may be second. One a/true and one
// a/false are no match, and "{}" adds no vote.
TEST_F(ReleaseChannel, TwoRoutesMustAgreeOnReleaseAndPreDownload) {
  struct Case {
    const char* name;
    ScriptedResponse r1, r2, r3;
    char want;  // 0: no consensus
    std::string notice;
  } cases[] = {
      {"A B A", ok(channel('a', true, "1")), ok(channel('b', true, "2")),
       late(channel('a', true, "3")), 'a', "3"},
      {"A A and a hanging route", ok(channel('a', true, "1")), ok(channel('a', true, "2")), hang(),
       'a', ""},
      {"A B nothing", ok(channel('a', true, "1")), ok(channel('b', true, "2")), notFound(), 0, ""},
      {"same release, other pre-download", ok(channel('a', true, "1")),
       ok(channel('a', false, "2")), ok("{}"), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serveChannels(c.r1, c.r2, c.r3);
    auto start = std::chrono::steady_clock::now();
    auto got = l_.consensusChannel251(base::Context::background(), 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the vote does not wait";
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "無法確認預下載版本，請稍後再試。");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Release, std::string(64, c.want));
    EXPECT_TRUE(got->PreDownload);
    EXPECT_FALSE(got->Login) << "only the test server opens login";
    EXPECT_FALSE(got->Admission);
    if (!c.notice.empty()) {
      EXPECT_EQ(got->Notice, c.notice) << "notice of the deciding vote";
    }
  }
}

TEST_F(ReleaseChannel, ACancelledRunReturnsTheContextsError) {
  serveChannels(hang(), hang(), hang());
  auto ctx = base::Context::background().withCancel();
  ctx.cancel();
  auto got = l_.consensusChannel251(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), base::ErrCanceled)) << got.error().message();
}

TEST_F(ReleaseChannel, DownloadChannelVotesInThreeRouteBuildsAndTriesRoutesInOrderOtherwise) {
  const auto hosts = routeHosts();
  const std::vector<std::string> given = {"https://" + hosts[0] + "/webroot",
                                          "https://" + hosts[1] + "/webroot"};
  serveChannels(notFound(), ok(channel('b', true, "2")), ok(channel('b', true, "3")));
  {
    // Route 1 is the one route passed in and it answers 404, so a result of b must come from
    // routes 2 and 3 agreeing.
    auto got = l_.downloadChannel(base::Context::background(), {given[0]});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Release, std::string(64, 'b')) << "the routes given are not used";
  }

  BuildSettings older = BuildSettings::compiled();
  older.launcherSequence = "250";
  ScopedBuildSettings s(older);
  // Outside the mode one good answer is enough: route 1 gives 404 and route 2 is tried next, so
  // the notice is "2". Login and admission are cleared on this path too.
  auto got = l_.downloadChannel(base::Context::background(), given);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Release, std::string(64, 'b'));
  EXPECT_EQ(got->Notice, "2");
  EXPECT_FALSE(got->Login);
  EXPECT_FALSE(got->Admission);

  auto none = l_.downloadChannel(base::Context::background(), {given[0]});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "無法取得發行狀態，請稍後重新整理。");
}

}  // namespace
}  // namespace duskgate
