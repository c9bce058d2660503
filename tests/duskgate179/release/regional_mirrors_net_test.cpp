/*
 * Runs the launcher's regional mirror choice end to end against one local HTTPS server that plays
 * the CDN, both regional mirrors and a foreign host. The launcher fetches a signed policy, asks
 * the region endpoint it names, picks the mainland or overseas mirror, and puts that mirror ahead
 * of the configured route if it serves the release manifest. In the refused cases the list passed
 * in must come back unchanged. The fixture's constructor sets up a working arrangement, and each
 * test then breaks one part of it through the served replies, the configuration or the arguments.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"
#include "regionalcdn/policy.h"
#include "support/https_test_server.h"
#include "support/manifest_builder.h"
#include "support/regional_policy.h"
#include "support/test_signer.h"
#include "support/trusting_client.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedResponse;
using Mirrors = std::vector<std::string>;

const std::string kCDN = "cdn.example.test";
const std::string kRoute = "https://cdn.example.test/webroot";
// The two mirrors sit on hosts other than kCDN, and the cases still expect them to be chosen. The
// managed-host rule covers the configured route, the policy URL and the region URL, not the
// mirrors named inside the signed policy.
const std::string kMainland = "https://cn.example.test/game";
const std::string kOverseas = "https://hk.example.test/game";
const std::string kPolicyURL = "https://cdn.example.test/policy/regional.json";
const std::string kRegionURL = "https://cdn.example.test/region";

BuildSettings managedBuild() {
  BuildSettings s = BuildSettings::compiled();
  s.vhmManaged = "1";
  s.managedCDNHost = kCDN;
  return s;
}

// Both headers are needed for a reply to count: the cases below show that another media type, or a
// Cache-Control without no-store, leaves the configured route alone.
ScriptedResponse regionReply(std::string body) {
  return {.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
          .body = std::move(body)};
}

class RegionalMirrorsTest : public ::testing::Test {
 protected:
  RegionalMirrorsTest()
      : settings_(managedBuild()),
        server_({.certs = testsupport::makeTestCertificates(
                     {kCDN, "cn.example.test", "hk.example.test", "region.example.test"}, {})}) {
    net::ClientOptions o = testsupport::trustingTestCa(server_.certs().caPem);
    // Each name on port 443 is directed to the test server's own port. URLs can then keep their
    // plain host names, so the Host header carries no port and matches the keys of routes_. A host
    // added to the tests needs an entry here as well as in the certificate list.
    for (const char* host :
         {"cdn.example.test", "cn.example.test", "hk.example.test", "region.example.test"}) {
      o.connectTo[std::string(host) + ":443"] = server_.port();
    }
    l_.downloadClient = net::HttpsClient::create(std::move(o)).value();
    l_.cfg.RegionalCDNPolicyURL = kPolicyURL;
    // Two separate keys are in play: controlKey_ signs the regional policy and is configured as
    // hex text, while releaseKey_ signs the release manifest.
    l_.cfg.ControlKey = base::hexEncode(controlKey_.publicKey());
    l_.cfg.releaseKey = releaseKey_.publicKey();
    // The manifest is filled before identity() and envelope() are used below, so the served path
    // and body describe the same release.
    manifest_.entry("game.exe").addFile("game.exe", "game");

    regionalcdn::Policy p;
    p.Schema = 1;
    p.ExpiresAt = base::Time::fromSystem(std::chrono::system_clock::now() + 24h);
    p.RegionURL = kRegionURL;
    p.Mainland = kMainland;
    p.Overseas = kOverseas;
    // Has to be set before signedPolicy() is called on the next line, because that encodes
    // whatever policy_ holds at that moment.
    policy_ = p;
    routes_["cdn.example.test/policy/regional.json"] = {.body = signedPolicy()};
    routes_["cdn.example.test/region"] = regionReply(R"({"region":"HK"})");
    // Answers like the real endpoint, so only the managed-host rule refuses it.
    routes_["region.example.test/where"] = regionReply(R"({"region":"HK"})");
    // Both mirrors serve the manifest from the start, at the mirror's base path plus
    // /manifests/<identity>.json, so a refusal in a test is not caused by a missing release unless
    // the test removes it.
    for (const char* host : {"cn.example.test", "hk.example.test"}) {
      routes_[std::string(host) + "/game/manifests/" + manifest_.identity() + ".json"] = {
          .body = manifest_.envelope(releaseKey_)};
    }
    // The lookup key is the host followed directly by the request target, such as
    // cdn.example.test/region. A key that is not in the map gets a 404. The lock pairs with the
    // one in route(), since a test replaces replies while the server may be answering.
    server_.setHandler([this](const testsupport::RecordedRequest& r) {
      std::lock_guard lock(mu_);
      auto it = routes_.find(r.header("Host") + r.target);
      return it == routes_.end() ? ScriptedResponse{.status = 404} : it->second;
    });
  }

  std::string signedPolicy() const {
    return testsupport::signedRegionalEnvelope(controlKey_, base::json::encode(policy_));
  }
  // Replaces the reply for one key, written as host plus path without a scheme. The change lasts
  // for the rest of the test.
  void route(const std::string& hostAndPath, ScriptedResponse r) {
    std::lock_guard lock(mu_);
    routes_[hostAndPath] = std::move(r);
  }
  Mirrors run(const Mirrors& mirrors = {kRoute}) {
    return l_.regionalGameMirrors(base::Context::background(), manifest_.identity(), mirrors);
  }

  ScopedBuildSettings settings_;
  testsupport::HttpsTestServer server_;
  testsupport::TestSigner controlKey_, releaseKey_;
  testsupport::ManifestBuilder manifest_;
  regionalcdn::Policy policy_;
  launcher l_;
  std::mutex mu_;
  std::map<std::string, ScriptedResponse> routes_;
};

TEST_F(RegionalMirrorsTest, TheRegionChoosesAMirrorThatServesTheRelease) {
  // This body is 15 bytes long, so the boundary cases add 241 spaces to reach 256 and 242 to reach
  // 257. Trailing spaces keep the JSON valid, which leaves the size as the only reason for the
  // second one to be refused.
  const std::string padded = R"({"region":"CN"})";
  // HK, MO and TW lead to the overseas mirror and CN to the mainland one; an unlisted or
  // lower-case code changes nothing. The row with other header forms shows that letter case and
  // parameters of the media type don't matter, and that no-store is found in a repeated header
  // among other directives.
  struct Case {
    std::string name;
    ScriptedResponse reply;
    // Order matters here: the chosen mirror comes first and the configured route stays behind it
    // as the second choice.
    Mirrors want;
  } cases[] = {
      {"overseas", regionReply(R"({"region":"HK"})"), {kOverseas, kRoute}},
      {"Macao", regionReply(R"({"region":"MO"})"), {kOverseas, kRoute}},
      {"Taiwan", regionReply(R"({"region":"TW"})"), {kOverseas, kRoute}},
      {"mainland, headers in other forms",
       {.headers = {{"Content-Type", "Application/JSON; charset=utf-8"},
                    {"Cache-Control", "max-age=0"},
                    {"cache-control", "private, No-Store "}},
        .body = R"({"Region":"CN"})"},
       {kMainland, kRoute}},
      {"exactly 256 bytes",
       regionReply(padded + std::string(256 - padded.size(), ' ')),
       {kMainland, kRoute}},
      {"257 bytes", regionReply(padded + std::string(257 - padded.size(), ' ')), {kRoute}},
      {"no no-store",
       {.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}},
        .body = R"({"region":"HK"})"},
       {kRoute}},
      {"other media type",
       {.headers = {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}},
        .body = R"({"region":"HK"})"},
       {kRoute}},
      {"extra member", regionReply(R"({"region":"HK","city":"Kowloon"})"), {kRoute}},
      {"trailing value", regionReply(R"({"region":"HK"} {})"), {kRoute}},
      {"lower case", regionReply(R"({"region":"cn"})"), {kRoute}},
      {"another region", regionReply(R"({"region":"JP"})"), {kRoute}},
      {"server error", {.status = 500}, {kRoute}},
  };
  for (const auto& c : cases) {
    route("cdn.example.test/region", c.reply);
    EXPECT_EQ(run(), c.want) << c.name;
  }
  auto regionRequests = 0;
  for (const auto& r : server_.requests()) {
    if (r.target == "/region") {
      ++regionRequests;
      EXPECT_EQ(r.header("Accept"), "application/json");
    }
  }
  // Thirteen runs must give thirteen region requests in total, so a reply is neither reused for a
  // later run nor asked for again after a bad answer such as the 500.
  EXPECT_EQ(regionRequests, int(std::size(cases)));
}

TEST_F(RegionalMirrorsTest, KeepsTheConfiguredRouteWhenAnythingIsAmiss) {
  testsupport::TestSigner stranger;
  regionalcdn::Policy foreignRegion = policy_;  // before any case changes the served policy
  foreignRegion.RegionURL = "https://region.example.test/where";
  struct Case {
    std::string name;
    // Changes the served replies just before the row runs. Nothing resets them between rows, so
    // the order of the rows is part of the test.
    std::function<void()> arrange;
    Mirrors mirrors;
  } cases[] = {
      {"chosen mirror is the configured route",
       [&] {
         // Works on a copy so that policy_ keeps the good values, which signedPolicy() needs again
         // in the last row.
         regionalcdn::Policy same = policy_;
         same.Overseas = kRoute;
         route(
             "cdn.example.test/policy/regional.json",
             {.body = testsupport::signedRegionalEnvelope(controlKey_, base::json::encode(same))});
       },
       {kRoute}},
      {"two routes configured", [] {}, {kRoute, "https://cdn.example.test/other"}},
      {"policy signed by another key",
       [&] {
         route(
             "cdn.example.test/policy/regional.json",
             {.body = testsupport::signedRegionalEnvelope(stranger, base::json::encode(policy_))});
       },
       {kRoute}},
      {"region endpoint off the managed CDN",
       [&] {
         route("cdn.example.test/policy/regional.json",
               {.body = testsupport::signedRegionalEnvelope(controlKey_,
                                                            base::json::encode(foreignRegion))});
       },
       {kRoute}},
      // Last: until here the chosen mirror serves the release, so each case
      // above is refused by its own rule.
      {"mirror without the release",
       [&] {
         // Puts the good policy back first, so the 404 from the overseas mirror is the one thing
         // left that can stop the choice.
         route("cdn.example.test/policy/regional.json", {.body = signedPolicy()});
         route("hk.example.test/game/manifests/" + manifest_.identity() + ".json", {.status = 404});
       },
       {kRoute}},
  };
  for (const auto& c : cases) {
    c.arrange();
    // The expected result is the input list itself, with the same entries in the same order.
    EXPECT_EQ(run(c.mirrors), c.mirrors) << c.name;
  }
}

TEST_F(RegionalMirrorsTest, AsksNothingWithoutItsPreconditions) {
  // Saved so that each row starts from the working configuration and carries only its own edit.
  const launcherConfig good = l_.cfg;
  using Edit = void (*)(BuildSettings&, launcherConfig&);
  struct Case {
    const char* name;
    Edit edit;
    std::string identity;  // empty: the release's
    Mirrors mirrors;
  } cases[] = {
      {"not a managed build",
       [](BuildSettings& s, launcherConfig&) { s.vhmManaged.clear(); },
       "",
       {kRoute}},
      {"route off the managed CDN",
       [](BuildSettings&, launcherConfig&) {},
       "",
       {"https://mirror.example.test/webroot"}},
      {"policy off the managed CDN",
       [](BuildSettings&, launcherConfig& c) {
         // This host resolves to the test server and is covered by its certificate, so an attempt
         // to fetch the policy there would show up in the connection count below.
         c.RegionalCDNPolicyURL = "https://region.example.test/policy/regional.json";
       },
       "",
       {kRoute}},
      {"identity not a digest", [](BuildSettings&, launcherConfig&) {}, "not-a-digest", {kRoute}},
      {"short control key",
       [](BuildSettings&, launcherConfig& c) { c.ControlKey = "00"; },
       "",
       {kRoute}},
      {"control key not hex",
       [](BuildSettings&, launcherConfig& c) { c.ControlKey = std::string(64, 'z'); },
       "",
       {kRoute}},
  };
  for (const auto& c : cases) {
    BuildSettings s = managedBuild();
    l_.cfg = good;
    c.edit(s, l_.cfg);
    // Declared inside the loop so the edited settings are in force for this row's call and end
    // with it, before the next row builds its own.
    ScopedBuildSettings scoped(s);
    std::string identity = c.identity.empty() ? manifest_.identity() : c.identity;
    EXPECT_EQ(l_.regionalGameMirrors(base::Context::background(), identity, c.mirrors), c.mirrors)
        << c.name;
  }
  // Counts connections rather than requests, so even a handshake that never led to a request would
  // fail the test. It is checked once, after all rows, and covers them together.
  EXPECT_EQ(server_.tcpConnectionCount(), 0u);
}

}  // namespace
}  // namespace duskgate
