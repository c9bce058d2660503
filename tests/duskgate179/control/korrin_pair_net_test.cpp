/*
 * Drives the partner update fetch over real HTTPS, with one local server standing for the three
 * route hosts. The fixture signs a good partner policy that pairs with the official one; each test
 * scripts an answer per route through serve(), runs the fetch and then looks at the result, the
 * file at cachePath() and the server's request log. The last test goes one level up, to
 * selectKorrinUpdate(), and checks how the outcome is written into the launcher configuration.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "duskgate179/control/korrin_pair.h"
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
using testsupport::ScriptedResponse;

const char* const kPolicyPath = "/webroot/launcher/v2/korrin/255.json";

std::vector<std::string> routeHosts() {
  const BuildSettings& s = buildSettings();
  return {s.route1Host, s.route2Host, s.route3Host};
}

ScriptedResponse ok(std::string body) { return ScriptedResponse{.body = std::move(body)}; }
ScriptedResponse notFound() { return ScriptedResponse{.status = 404}; }

// One server answers for the three route hosts, each with its own answer.
class KorrinFetchTest : public ::testing::Test {
 protected:
  // The certificate has to name the route hosts because the client connects under those names;
  // connectTo merely sends host:443 to the local port. The members used here are all initialised
  // before this body runs, so signing with signer_ and official_ is fine although they are
  // declared after server_.
  KorrinFetchTest() : server_({.certs = testsupport::makeTestCertificates(routeHosts(), {})}) {
    net::ClientOptions o = testsupport::trustingTestCa(server_.certs().caPem);
    for (const std::string& host : routeHosts()) o.connectTo[host + ":443"] = server_.port();
    client_ = net::HttpsClient::create(std::move(o)).value();
    good_ = testsupport::signedPolicy(signer_, partnerPolicy(official_));
  }

  void serve(ScriptedResponse r1, ScriptedResponse r2, ScriptedResponse r3) {
    std::map<std::string, ScriptedResponse> byHost = {
        {routeHosts()[0], r1}, {routeHosts()[1], r2}, {routeHosts()[2], r3}};
    // The handler captures its own copy of the map, since it runs after serve() has returned.
    // Routes are told apart by the Host header, and another path gets 404, so a fetch that asks
    // for the wrong file finds nothing.
    server_.setHandler([byHost](const testsupport::RecordedRequest& r) {
      if (r.target != kPolicyPath) return notFound();
      auto it = byHost.find(r.header("Host"));
      return it == byHost.end() ? notFound() : it->second;
    });
  }

  static Document partnerPolicy(const Document& o, uint64_t revision = 4) {
    // The qualified name matters: without it the call would find this member function and recurse.
    return testsupport::partnerPolicy(o, revision);
  }

  std::string cachePath() const { return dir_.join("control/policy.json.korrin"); }
  base::Result<KorrinUpdate> fetch() {
    return fetchKorrinUpdate(base::Context::background(), *client_, signer_.publicKey(),
                             cachePath(), official_, fast_);
  }

  testsupport::HttpsTestServer server_;
  testsupport::TempDir dir_;
  testsupport::TestSigner signer_;
  std::shared_ptr<net::HttpsClient> client_;
  Document official_ = testsupport::officialPolicy();
  std::string good_;
  // Not const, so that a test can change the deadline or the limits before it calls fetch().
  KorrinFetchOptions fast_{.deadline = 4s, .limits = {4s, 2s, 10ms}};
};

TEST_F(KorrinFetchTest, AcceptsTheOneVerifiedPairingAnswerAndRemembersIt) {
  std::string unsignedCopy = good_;
  // The search string is 13 characters long, so this index is the first character of the signature
  // value. Flipping its lowest bit spoils the signature and leaves the signed content alone.
  unsignedCopy[unsignedCopy.find("\"signature\":\"") + 13] ^= 1;
  serve(ok(good_), notFound(), ok(unsignedCopy));
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->bytes, good_);
  ASSERT_TRUE(got->update);
  EXPECT_EQ(*got->update, *partnerPolicy(official_).Launcher);
  EXPECT_EQ(dir_.readFile("control/policy.json.korrin"), good_);

  std::vector<std::string> hosts;
  for (const auto& r : server_.requests()) hosts.push_back(r.header("Host"));
  // Both lists are sorted because the order in which the routes are asked is not part of the
  // check.
  std::sort(hosts.begin(), hosts.end());
  std::vector<std::string> want = routeHosts();
  std::sort(want.begin(), want.end());
  EXPECT_EQ(hosts, want) << "each route asked once";
}

TEST_F(KorrinFetchTest, DisagreeingOrUnpairedAnswersFailTheWhole) {
  Document unpaired = partnerPolicy(official_);
  // The policy is still signed properly and differs from the good one in its notice alone, so a
  // refusal must come from the pairing check.
  unpaired.Notice = buildSettings().korrinMarkerTag + "  " + official_.Launcher->SHA256;
  std::string otherRevision = testsupport::signedPolicy(signer_, partnerPolicy(official_, 5));
  struct Case {
    std::string name;
    ScriptedResponse r1, r2, r3;
  };
  // There is no majority vote: two good copies do not outweigh a third that verifies but differs
  // (revision 5 against 4) or does not pair.
  std::vector<Case> cases = {
      {"two verified copies differ", ok(good_), ok(good_), ok(otherRevision)},
      {"one root does not pair", ok(testsupport::signedPolicy(signer_, unpaired)), ok(good_),
       ok(good_)},
      {"nothing verified", notFound(), ok("{}"), ScriptedResponse{.resetConnection = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.r1, c.r2, c.r3);
    auto got = fetch();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::is(got.error(), errKorrinMismatch)) << got.error().message();
    // The cases share one directory, so a file stored by an earlier case would also be caught
    // here.
    EXPECT_FALSE(dir_.exists("control/policy.json.korrin")) << "nothing remembered";
  }
}

TEST_F(KorrinFetchTest, ASlowRouteIsCutOffByTheDeadline) {
  ScriptedResponse hang = ok(good_);
  hang.delayBeforeHeaders = 30s;
  serve(ok(good_), hang, ok(good_));
  fast_.deadline = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().message();
  // The bound lies below the 30s delay, which proves the slow route was not waited for, and far
  // above the 300ms deadline, which leaves room for a slow machine. Two matching answers are
  // enough once the third is cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(KorrinFetchTest, AnEndedContextStopsTheRouteFetchesWithItsCause) {
  ScriptedResponse hang = ok(good_);
  hang.delayBeforeHeaders = 1h;
  serve(hang, hang, hang);
  // With limits this long no timeout can end the fetch in place of the cancelled context. The
  // context is cancelled before the call, so no request goes out and the error carries the cause
  // given to cancel().
  fast_ = {.deadline = 1h, .limits = {1h, 1h, 10min}};
  const base::Error stop = base::newError("interrupted");
  base::Context ctx = base::Context::background().withCancel();
  ctx.cancel(stop);
  auto got = fetchKorrinUpdate(ctx, *client_, signer_.publicKey(), cachePath(), official_, fast_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), stop)) << got.error().message();
  EXPECT_FALSE(dir_.exists("control/policy.json.korrin")) << "nothing remembered";
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(KorrinFetchTest, RefusesWithoutAskingWhenNoNewerUpdateIsOffered) {
  serve(ok(good_), ok(good_), ok(good_));
  // Launcher points to a const Update that the copied Document may share with official_, so the
  // update is copied, changed and put into a new object. Sequence 254 equals the build's own,
  // which shows that an equal number is not newer.
  Document notNewer = official_;
  auto u = *notNewer.Launcher;
  u.Sequence = 254;  // the build's own
  notNewer.Launcher = std::make_shared<const launchercontrol210::Update>(u);
  Document none = official_;
  none.Launcher = nullptr;
  for (const Document& d : {notNewer, none}) {
    auto got = fetchKorrinUpdate(base::Context::background(), *client_, signer_.publicKey(),
                                 cachePath(), d, fast_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::is(got.error(), errKorrinMismatch));
  }
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(KorrinFetchTest, SelectSetsTheConfigurationFromTheOutcome) {
  const std::string officialEnvelope = testsupport::signedPolicy(signer_, official_);
  struct Case {
    std::string name;
    bool reachable, required;
    std::string statusTail;
  };
  std::vector<Case> cases = {
      {"found", true, false, "\n發現新版合作登入器：2.55.0"},
      {"required but unverified", false, true,
       "\n本次必須更新登入器，合作版更新檔尚未通過驗證。請稍後重新開啟登入器或聯絡客服。"},
      {"optional and unverified", false, false, "\n合作版登入器更新尚未就緒，繼續使用目前版本。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reachable) {
      serve(ok(good_), ok(good_), ok(good_));
    } else {
      serve(notFound(), notFound(), notFound());
    }
    // The cases share cachePath(), so the two unreachable ones run with whatever the first stored
    // there and must still end without the partner's update.
    Document o = testsupport::officialPolicy(c.required);
    launcherConfig cfg;
    cfg.controlPolicy210 = officialEnvelope;
    cfg.controlStatus210 = "status";
    selectKorrinUpdate(base::Context::background(), cfg, *client_, signer_.publicKey(), cachePath(),
                       o, fast_);
    // The outcome is appended to the status already present and does not replace it.
    EXPECT_EQ(cfg.controlStatus210, "status" + c.statusTail);
    if (c.reachable) {
      // On success the two envelopes change places: the partner's bytes become the control policy,
      // and the official envelope is kept beside it.
      EXPECT_EQ(cfg.korrinOfficialPolicy, officialEnvelope);
      EXPECT_EQ(cfg.controlPolicy210, good_);
      ASSERT_TRUE(cfg.controlUpdate210);
      EXPECT_EQ(*cfg.controlUpdate210, *partnerPolicy(official_).Launcher);
      continue;
    }
    EXPECT_EQ(cfg.controlPolicy210, officialEnvelope);
    EXPECT_EQ(cfg.korrinOfficialPolicy, "");
    if (!c.required) {
      // An optional update that could not be verified is dropped, so nothing is offered.
      EXPECT_FALSE(cfg.controlUpdate210);
      continue;
    }
    // A required one stays as a placeholder holding version, sequence and the required flag, so
    // the demand to update survives while there is nothing to download.
    ASSERT_TRUE(cfg.controlUpdate210);
    launchercontrol210::Update placeholder;
    placeholder.Version = "2.55.0";
    placeholder.Sequence = 255;
    placeholder.Required = true;
    EXPECT_EQ(*cfg.controlUpdate210, placeholder) << "no URL, digest or size";
  }
}

}  // namespace
}  // namespace duskgate
