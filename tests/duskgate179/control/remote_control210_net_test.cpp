/*
 * Runs applyRemoteControl210 from start to end: a signed policy is fetched, measured against the
 * cached copy while a lock is held, put into the launcherConfig and written back to the cache.
 * Single-route tests use a loopback control server; three-route tests let one server answer for
 * the control host and the route hosts, and the partner fixture only switches the edition. A test
 * sets cfg_ and the served bytes, calls run() and then looks at cfg_, the cache file and the
 * request log. The cache outlives a run, so a later run in the same directory and with the same
 * URL and key needs a higher revision.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "duskgate179/control/remote_control210.h"
#include "duskgate179/startup/build_settings.h"
#include "support/korrin_policies.h"
#include "support/loopback_control_server.h"
#include "support/temp_dir.h"
#include "support/test_signer.h"
#include "support/trusting_client.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using launchercontrol210::Document;
using testsupport::secondsFromNow;

const std::string kPolicyPath = "/launcher/v1/policy";
// Held as std::string so that the tests can append the expected details with +.
const std::string kFallback(kRemoteControlCacheFallback);
const std::string kUnavailable(kRemoteControlUnavailable);

// Sequence 200 is the line the updates are measured against: 201 is offered, 200 and 199 are not.
// The route and partner switches are cleared so that the policy is fetched from ControlURL as
// configured.
BuildSettings singleRouteBuild(bool managed) {
  BuildSettings s = BuildSettings::compiled();
  s.launcherSequence = "200";
  s.korrinEdition.clear();
  s.vhmThreeRoutes.clear();
  s.vhmCDNOnly.clear();
  s.vhmManaged = managed ? "1" : "";
  return s;
}

class RemoteControl : public ::testing::Test {
 protected:
  RemoteControl() : build_(singleRouteBuild(false)) {
    cfg_.ControlURL = ctl_.url();
    cfg_.ControlKey = base::hexEncode(signer_.publicKey());
    cfg_.UserDir = dir_.path();
  }

  // The normal policy was issued an hour ago and has 30 days left. The expired one was issued two
  // days ago and ended yesterday, so its dates are in order and only its age counts against it.
  static Document policy(uint64_t revision, bool expired = false) {
    Document d;
    d.Schema = 1;
    d.Revision = revision;
    d.IssuedAt = expired ? secondsFromNow(-2 * 86400) : secondsFromNow(-3600);
    d.ExpiresAt = expired ? secondsFromNow(-86400) : secondsFromNow(30 * 86400);
    d.Website = "https://site.example/";
    d.Mirrors =
        std::vector<std::string>{"https://m1.example/webroot", "https://m2.example/webroot"};
    return d;
  }

  // The sequence also goes into the file name, so updates with different sequences have different
  // URLs.
  static std::shared_ptr<const launchercontrol210::Update> update(uint64_t sequence) {
    launchercontrol210::Update u;
    u.Version = "2.1.0";
    u.Sequence = sequence;
    u.URL = "https://m1.example/launchers/launcher-" + std::to_string(sequence) + ".exe";
    u.SHA256 = std::string(64, 'a');
    u.Size = 4096;
    return std::make_shared<const launchercontrol210::Update>(u);
  }

  std::string sign(const Document& d) const { return testsupport::signedPolicy(signer_, d); }

  // The cache file for the configured URL and key text, named independently.
  std::string cacheFile(const launcherConfig& cfg) const {
    return cfg.UserDir + "/launcher-control210/" +
           base::sha256Hex(cfg.ControlURL + "\n" + cfg.ControlKey) + ".json";
  }
  std::string cacheFile() const { return cacheFile(cfg_); }

  void writeCache(const std::string& bytes) const {
    // Cuts the directory and its slash off the full name, since TempDir takes relative paths. This
    // works only while cfg_.UserDir is dir_; the test that swaps in its own directory per row
    // writes its files through that one.
    dir_.writeFile(cacheFile().substr(dir_.path().size() + 1), bytes);
  }
  std::string readCache() const {
    return dir_.readFile(cacheFile().substr(dir_.path().size() + 1));
  }

  base::Error run() {
    return applyRemoteControl210(base::Context::background(), cfg_, *ctl_.client, fast_);
  }

  // Declared first so that the build settings are in force before the other members are made and
  // until they are gone.
  ScopedBuildSettings build_;
  testsupport::LoopbackControlServer ctl_;
  testsupport::TempDir dir_;
  testsupport::TestSigner signer_;
  launcherConfig cfg_;
  // Short limits keep the failing cases quick. A held lock, for one, is given up after 100 ms with
  // a try about every 10 ms.
  RemoteControlOptions fast_{
      .lock = {.deadline = 100ms, .poll = 10ms},
      .fetch = {.primaryDeadline = 5s, .routesDeadline = 4s, .limits = {3s, 2s, 10ms}},
      .korrin = {},
      .side = {.deadline = 2s}};
};

// Both fields empty means that remote control is off: no error, no request, no cache directory and
// no field reset. Half a pair is an error instead, as the next test shows.
TEST_F(RemoteControl, WithoutControlPairNothingChanges) {
  cfg_.ControlURL.clear();
  cfg_.ControlKey.clear();
  cfg_.Website = "https://kept.example/";
  cfg_.controlStatus210 = "kept";
  EXPECT_FALSE(run());
  EXPECT_EQ(cfg_.Website, "https://kept.example/");
  EXPECT_EQ(cfg_.controlStatus210, "kept");
  EXPECT_FALSE(dir_.exists("launcher-control210"));
  EXPECT_EQ(ctl_.server.requests().size(), 0u);
}

TEST_F(RemoteControl, RefusesHalfSetOrMalformedPair) {
  const std::string key = cfg_.ControlKey;
  struct Case {
    const char* name;
    std::string url, key;
  } cases[] = {
      {"url only", ctl_.url(), ""},
      {"key only", "", key},
      {"short key", ctl_.url(), key.substr(2)},
      {"not hex", ctl_.url(), std::string(64, 'g')},
      {"plain http", "http://127.0.0.1/launcher/v1/policy", key},
      {"user information", "https://u@127.0.0.1/launcher/v1/policy", key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.ControlURL = c.url;
    cfg_.ControlKey = c.key;
    base::Error err = run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), kRemoteControlConfigInvalid);
  }
  // The pair is refused before anything is sent or any directory is made.
  EXPECT_EQ(ctl_.server.requests().size(), 0u);
  EXPECT_FALSE(dir_.exists("launcher-control210"));
}

TEST_F(RemoteControl, FirstStartAppliesAndCachesPolicy) {
  Document d = policy(3);
  d.Notice = "maintenance tonight";
  d.Launcher = update(201);
  const std::string bytes = sign(d);
  ctl_.server.serveFile(kPolicyPath, bytes);
  // Old status text must survive, because the run appends to it. The partner field is the opposite
  // case: its old value must be gone afterwards.
  cfg_.controlStatus210 = "earlier";
  cfg_.korrinOfficialPolicy = "stale";

  ASSERT_FALSE(run());
  EXPECT_EQ(cfg_.Website, "https://site.example/");
  EXPECT_EQ(cfg_.Mirrors,
            (std::vector<std::string>{"https://m1.example/webroot", "https://m2.example/webroot"}));
  EXPECT_EQ(cfg_.controlNotice210, "maintenance tonight");
  // The signed envelope is kept as received, byte for byte, and the cache holds the same text. A
  // later run can therefore check the signature again.
  EXPECT_EQ(cfg_.controlPolicy210, bytes);
  EXPECT_TRUE(cfg_.korrinOfficialPolicy.empty());
  ASSERT_TRUE(cfg_.controlUpdate210);
  EXPECT_EQ(*cfg_.controlUpdate210, *d.Launcher);
  EXPECT_EQ(cfg_.controlStatus210, "earlier\n發現新版登入器：2.1.0");
  EXPECT_EQ(readCache(), bytes);
  // The extras belong to managed builds only.
  EXPECT_EQ(ctl_.server.requests().size(), 1u);
  EXPECT_TRUE(cfg_.controlAnnouncements241.empty());
}

TEST_F(RemoteControl, OffersOnlyUpdatesAboveBuildSequence) {
  for (uint64_t sequence : {199u, 200u, 201u}) {
    SCOPED_TRACE(sequence);
    Document d = policy(sequence);  // a new revision each time
    d.Launcher = update(sequence);
    ctl_.server.serveFile(kPolicyPath, sign(d));
    // Cleared in each round so that the checks see what this run did and not what the last one
    // left.
    cfg_.controlStatus210.clear();
    cfg_.controlUpdate210.reset();
    ASSERT_FALSE(run());
    // Sequence 200 is the running build itself, so it is no update and no status line appears.
    if (sequence > 200) {
      ASSERT_TRUE(cfg_.controlUpdate210);
      EXPECT_EQ(cfg_.controlUpdate210->Sequence, sequence);
      EXPECT_EQ(cfg_.controlStatus210, "\n發現新版登入器：2.1.0");
    } else {
      EXPECT_FALSE(cfg_.controlUpdate210);
      EXPECT_EQ(cfg_.controlStatus210, "");
    }
  }
}

// The cached revision is a floor whether or not the copy has expired. Expired 7 refuses 6 and also
// a different 7, and as it can't be used itself the run fails. Valid 5 refuses 4 too, but then
// stands in for the fetched policy with the fallback status. A copy signed by another key is
// ignored, so its 9 does not stop a fetched 2.
TEST_F(RemoteControl, CachedRevisionIsRollbackFloor) {
  testsupport::TestSigner other;
  enum Outcome { accepted, fallback, refused };
  struct Case {
    const char* name;
    // nullopt means that no cache file is written for the row.
    std::optional<uint64_t> cachedRevision;
    bool cachedExpired, cachedByOtherKey;
    uint64_t fetchedRevision;
    bool fetchedIdentical, fetchedByOtherKey;
    Outcome want;
    std::string wantError;
  } cases[] = {
      {"expired 7, fetched 6", 7, true, false, 6, false, false, refused,
       kUnavailable + "遠端設定版本回退或衝突"},
      {"expired 7, fetched other 7", 7, true, false, 7, false, false, refused,
       kUnavailable + "遠端設定版本回退或衝突"},
      {"expired 7, fetched 8", 7, true, false, 8, false, false, accepted, ""},
      {"valid 5, fetched 4", 5, false, false, 4, false, false, fallback, ""},
      {"valid 5, fetched other 5", 5, false, false, 5, false, false, fallback, ""},
      {"valid 5, fetched identical", 5, false, false, 5, true, false, accepted, ""},
      {"unverified 9 sets no floor", 9, false, true, 2, false, false, accepted, ""},
      {"valid 5, fetched bad signature", 5, false, false, 6, false, true, fallback, ""},
      {"no cache, fetched bad signature", std::nullopt, false, false, 6, false, true, refused,
       kUnavailable + "invalid policy signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir user;
    // A fresh directory for each row, or the floor of one row would decide the next. cacheFile()
    // follows cfg_.UserDir, so the names below belong to this directory.
    cfg_.UserDir = user.path();
    cfg_.controlStatus210.clear();
    cfg_.controlPolicy210.clear();

    std::string cached;
    if (c.cachedRevision) {
      Document d = policy(*c.cachedRevision, c.cachedExpired);
      cached = testsupport::signedPolicy(c.cachedByOtherKey ? other : signer_, d);
      user.writeFile(cacheFile().substr(user.path().size() + 1), cached);
    }
    Document f = policy(c.fetchedRevision);
    // Makes the fetched bytes differ from the cached ones even at the same revision, and leaves a
    // trace by which the fallback case can tell that nothing of the fetched policy was applied.
    f.Notice = "fetched";
    const std::string fetched =
        c.fetchedIdentical ? cached
                           : testsupport::signedPolicy(c.fetchedByOtherKey ? other : signer_, f);
    ctl_.server.serveFile(kPolicyPath, fetched);

    base::Error err = run();
    const std::string rel = cacheFile().substr(user.path().size() + 1);
    // A missing file reads as "", so the comparisons below report it as a failed expectation.
    const std::string inCache = user.exists(rel) ? user.readFile(rel) : "";
    switch (c.want) {
      case accepted:
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(cfg_.controlPolicy210, fetched);
        EXPECT_EQ(inCache, fetched);
        EXPECT_EQ(cfg_.controlStatus210, "");
        break;
      case fallback:
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(cfg_.controlPolicy210, cached);
        EXPECT_EQ(inCache, cached);
        EXPECT_EQ(cfg_.controlStatus210, kFallback);
        // The cached policy has no notice, so "fetched" here would mean that the refused policy
        // had leaked in.
        EXPECT_EQ(cfg_.controlNotice210, "");
        break;
      case refused:
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), c.wantError);
        // A refused policy must not touch the earlier copy, since that copy still holds the floor
        // for the next run.
        if (c.cachedRevision) {
          EXPECT_EQ(inCache, cached);
        }
        break;
    }
  }
}

TEST_F(RemoteControl, UnreachableServerFallsBackToUnexpiredCache) {
  uint16_t deadPort;
  {
    // Opens a server just to learn a port number. At the end of the block it is gone, and nothing
    // of this test listens there any more.
    testsupport::HttpsTestServer gone;
    deadPort = gone.port();
  }
  // Set before the cache is written, because the file name is a hash over URL and key.
  cfg_.ControlURL = "https://127.0.0.1:" + std::to_string(deadPort) + kPolicyPath;

  Document d = policy(4);
  d.Launcher = update(201);
  const std::string cached = sign(d);
  writeCache(cached);
  cfg_.controlStatus210 = "earlier";
  ASSERT_FALSE(run());
  // The fallback text comes first and the update line follows. Here nothing of "earlier" is left,
  // whereas an ordinary run keeps it.
  EXPECT_EQ(cfg_.controlStatus210, kFallback + "\n發現新版登入器：2.1.0");
  EXPECT_EQ(cfg_.controlPolicy210, cached);
  EXPECT_EQ(cfg_.Website, "https://site.example/");
  // A cached policy can offer its update just like a fetched one.
  ASSERT_TRUE(cfg_.controlUpdate210);
  EXPECT_EQ(readCache(), cached);

  // An expired copy cannot stand in.
  writeCache(sign(policy(4, true)));
  cfg_.controlStatus210.clear();
  base::Error err = run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with(kUnavailable)) << err.message();
  // Longer than the bare prefix, so the message also carries a cause.
  EXPECT_GT(err.message().size(), kUnavailable.size());
  EXPECT_EQ(cfg_.controlStatus210, "");
}

TEST_F(RemoteControl, AnEndedContextStopsTheRunAndNoCacheStandsIn) {
  ctl_.server.script(kPolicyPath, {{.delayBeforeHeaders = 1h}});
  // All waits are an hour or ten minutes, so a run that ignored the ended context would hang
  // visibly instead of passing after a short timeout.
  fast_.fetch = {.primaryDeadline = 1h, .routesDeadline = 1h, .limits = {1h, 1h, 10min}};
  fast_.lock = {.deadline = 1h, .poll = 10min};
  const std::string cached = sign(policy(4));
  writeCache(cached);
  cfg_.controlStatus210 = "earlier";
  const base::Error stop = base::newError("interrupted");
  base::Context ctx = base::Context::background().withCancel();
  // Ended before the call, so the run has to notice it without waiting for anything.
  ctx.cancel(stop);

  base::Error err = applyRemoteControl210(ctx, cfg_, *ctl_.client, fast_);
  // The caller gets its own error back, not a message about remote control being unavailable.
  EXPECT_TRUE(base::is(err, stop)) << err.message();
  EXPECT_EQ(cfg_.controlStatus210, "earlier");
  // The cached policy is valid and would stand in for a dead server. A stop by the caller is no
  // such failure, so it must not be applied.
  EXPECT_EQ(cfg_.controlPolicy210, "");
  EXPECT_EQ(readCache(), cached);
  EXPECT_EQ(ctl_.server.requests().size(), 0u);

  // The same while another launcher holds the cache lock.
  auto held = lockControl210(base::Context::background(), cacheFile() + ".lock");
  ASSERT_TRUE(held) << held.error().message();
  // The lock would be waited for up to an hour. Getting the stop error and not ErrLauncherUpdating
  // shows that the wait heeds the context as well.
  err = applyRemoteControl210(ctx, cfg_, *ctl_.client, fast_);
  EXPECT_TRUE(base::is(err, stop)) << err.message();
}

TEST_F(RemoteControl, KeyTextAsWrittenNamesTheCache) {
  ctl_.server.serveFile(kPolicyPath, sign(policy(7)));
  ASSERT_FALSE(run());
  const std::string lowerCache = cacheFile();

  // The same key in upper case: a cache of its own, so revision 6 has no floor.
  for (char& ch : cfg_.ControlKey) ch = static_cast<char>(std::toupper(ch));
  // If both spellings named one file, revision 7 would refuse the 6 below, so there is no point in
  // going on. The key bytes are the same either way, and the signature still verifies.
  ASSERT_NE(cacheFile(), lowerCache);
  const std::string older = sign(policy(6));
  ctl_.server.serveFile(kPolicyPath, older);
  ASSERT_FALSE(run());
  EXPECT_EQ(cfg_.controlPolicy210, older);
  EXPECT_EQ(readCache(), older);
  EXPECT_TRUE(dir_.exists(lowerCache.substr(dir_.path().size() + 1)));
}

TEST_F(RemoteControl, HeldCacheLockEndsRun) {
  ctl_.server.serveFile(kPolicyPath, sign(policy(1)));
  // The lock file lies beside the cache file, and no run has made the directory yet.
  dir_.makeDir("launcher-control210");
  auto held = lockControl210(base::Context::background(), cacheFile() + ".lock");
  ASSERT_TRUE(held) << held.error().message();
  base::Error err = run();
  EXPECT_TRUE(base::is(err, ErrLauncherUpdating)) << err.message();
  // The lock is taken before the fetch, so a launcher that can't get it sends nothing.
  EXPECT_EQ(ctl_.server.requests().size(), 0u);

  (*held)();
  // The same call succeeds once the lock is released, so the lock alone had stopped it.
  EXPECT_FALSE(run());
}

TEST_F(RemoteControl, ManagedBuildTakesExtrasBesideConfiguredURL) {
  ScopedBuildSettings managed(singleRouteBuild(true));
  Document d = policy(3);
  // A managed build accepts just its own CDN route, so the two mirrors from policy() have to go.
  d.Mirrors = std::vector<std::string>{defaultCDNRoute()};
  d.Notice = "Title\nBody";
  ctl_.server.serveFile(kPolicyPath, sign(d));
  // The announcements carry the policy's revision, and their title and body match the two lines of
  // the notice.
  ctl_.server.serveFile("/launcher/v1/announcements",
                        R"({"revision":3,"announcements":[{"title":"Title","body":"Body"}]})");
  ctl_.server.serveFile(
      "/launcher/v1/links",
      R"({"revision":3,"website":"https://site.example/","forum":"https://forum.example/"})");

  ASSERT_FALSE(run());
  EXPECT_EQ(cfg_.Mirrors, std::vector<std::string>{defaultCDNRoute()});
  EXPECT_EQ(cfg_.controlAnnouncements241, (std::vector<nativeAnnouncement241>{{"Title", "Body"}}));
  EXPECT_EQ(cfg_.controlLinks,
            (launcherPlayerLinks{"https://site.example/", "https://forum.example/"}));

  // Extras that don't fit the policy in force are dropped without failing
  // the run, and an empty notice asks for no announcements at all.
  d.Revision = 4;
  d.Notice.clear();
  ctl_.server.serveFile(kPolicyPath, sign(d));
  // The counts below are then about the second run alone.
  ctl_.server.clearRequests();
  ASSERT_FALSE(run());
  EXPECT_TRUE(cfg_.controlAnnouncements241.empty());
  // The links were asked for, but the server still answers with revision 3 while the policy is now
  // at 4. The result is empty, so nothing is carried over from the first run either.
  EXPECT_EQ(cfg_.controlLinks, launcherPlayerLinks{});
  EXPECT_EQ(ctl_.server.requestCount("/launcher/v1/announcements"), 0u);
  EXPECT_EQ(ctl_.server.requestCount("/launcher/v1/links"), 1u);
}

TEST_F(RemoteControl, ManagedBuildRefusesUnmanagedMirrors) {
  ScopedBuildSettings managed(singleRouteBuild(true));
  ctl_.server.serveFile(kPolicyPath, sign(policy(3)));
  base::Error err = run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), kUnavailable + "遠端設定沒有提供有效的單一 CDN 下載線路");
  // A refused policy is not cached, so it can't become a floor for later runs.
  EXPECT_FALSE(dir_.exists(cacheFile().substr(dir_.path().size() + 1)));
}

// ---- three-route builds ------------------------------------------------------

const std::string kControlHost = "control.test";
// The configuration names v1, while a three-route build fetches v2. Both are needed because each
// URL has its own cache file.
const std::string kV1URL = "https://control.test/launcher/v1/policy";
const std::string kV2URL = "https://control.test/launcher/v2/policy";

// Official and partner builds differ in the edition flag alone. Sequence 254 makes the test
// policies' 255 an update.
BuildSettings threeRouteBuild(bool partner) {
  BuildSettings s = BuildSettings::compiled();
  s.launcherSequence = "254";
  s.vhmManaged = "1";
  s.vhmThreeRoutes = "1";
  s.vhmCDNOnly.clear();
  s.korrinEdition = partner ? "1" : "";
  return s;
}

// Reads the settings in force at the moment of the call, so in a fixture the scoped settings have
// to be installed first.
std::vector<std::string> routeHosts() {
  const BuildSettings& s = buildSettings();
  return {s.route1Host, s.route2Host, s.route3Host};
}

// One loopback server for the control host and the three route hosts.
class ThreeRouteControl : public ::testing::Test {
 protected:
  // build_ is set before server_, as the certificates are made for the hosts the build settings
  // name.
  explicit ThreeRouteControl(bool partner = false)
      : build_(threeRouteBuild(partner)),
        server_({.certs = testsupport::makeTestCertificates(allHosts(), {})}) {
    net::ClientOptions o = testsupport::trustingTestCa(server_.certs().caPem);
    // Sends port 443 of each host to the loopback server. The URLs keep their host names, and the
    // certificate covers those same names.
    for (const std::string& host : allHosts()) o.connectTo[host + ":443"] = server_.port();
    client_ = net::HttpsClient::create(std::move(o)).value();
    cfg_.ControlURL = kV1URL;
    cfg_.ControlKey = base::hexEncode(signer_.publicKey());
    cfg_.UserDir = dir_.path();
  }

  static std::vector<std::string> allHosts() {
    std::vector<std::string> hosts = routeHosts();
    hosts.push_back(kControlHost);
    return hosts;
  }

  // Answers "host target" pairs; everything else is a 404.
  void serve(std::map<std::string, std::string> bodies) {
    // Takes the map by value, because the handler runs long after serve() has returned.
    server_.setHandler([bodies](const testsupport::RecordedRequest& r) {
      // All hosts share one server, so the Host header is what tells a route from the control
      // host.
      auto it = bodies.find(r.header("Host") + " " + r.target);
      if (it == bodies.end()) return testsupport::ScriptedResponse{.status = 404};
      return testsupport::ScriptedResponse{.body = it->second};
    });
  }

  std::string cacheRel(const std::string& url) const {
    return "launcher-control210/" + base::sha256Hex(url + "\n" + cfg_.ControlKey) + ".json";
  }

  base::Error run() {
    return applyRemoteControl210(base::Context::background(), cfg_, *client_, fast_);
  }

  ScopedBuildSettings build_;
  testsupport::HttpsTestServer server_;
  testsupport::TempDir dir_;
  testsupport::TestSigner signer_;
  std::shared_ptr<net::HttpsClient> client_;
  launcherConfig cfg_;
  RemoteControlOptions fast_{
      .lock = {.deadline = 100ms, .poll = 10ms},
      .fetch = {.primaryDeadline = 4s, .routesDeadline = 3s, .limits = {3s, 2s, 10ms}},
      .korrin = {.deadline = 3s, .limits = {3s, 2s, 10ms}},
      .side = {.deadline = 2s}};
};

TEST_F(ThreeRouteControl, FetchesRewrittenURLAndCachesUnderIt) {
  const std::string bytes = testsupport::signedPolicy(signer_, testsupport::officialPolicy());
  serve({{kControlHost + " /launcher/v2/policy", bytes}});
  // Only the v2 address is served and v1 would be a 404, so success shows that the configured URL
  // was rewritten.
  ASSERT_FALSE(run());
  EXPECT_EQ(cfg_.controlPolicy210, bytes);
  EXPECT_EQ(cfg_.Mirrors, (std::vector<std::string>{routeRoot(1), routeRoot(2), routeRoot(3)}));
  ASSERT_TRUE(cfg_.controlUpdate210);
  EXPECT_EQ(cfg_.controlUpdate210->Sequence, 255u);
  EXPECT_EQ(cfg_.controlStatus210, "\n發現新版登入器：2.55.0");
  EXPECT_EQ(dir_.readFile(cacheRel(kV2URL)), bytes);
  // The cache is named after the rewritten URL, and nothing new is written under the old one.
  EXPECT_FALSE(dir_.exists(cacheRel(kV1URL)));
}

TEST_F(ThreeRouteControl, FloorsHoldAcrossExpiryAndFromTheOlderCache) {
  Document expired7 = testsupport::officialPolicy();
  expired7.Revision = 7;
  // Issued two days ago and ended yesterday, so the copy can't be used itself, but its revision 7
  // still stands above the fetched 6.
  expired7.IssuedAt = secondsFromNow(-2 * 86400);
  expired7.ExpiresAt = secondsFromNow(-86400);
  Document valid5 = testsupport::officialPolicy();
  valid5.Revision = 5;
  Document fetched6 = testsupport::officialPolicy();
  fetched6.Revision = 6;
  // A version-1 copy under the managed single-CDN rules.
  Document legacy9 = fetched6;
  legacy9.Revision = 9;
  // One CDN mirror and no update fit the older rules but not those for three routes. The copy
  // serves as a floor and not as a policy to fall back on.
  legacy9.Mirrors = std::vector<std::string>{defaultCDNRoute()};
  legacy9.Launcher.reset();

  struct Case {
    const char* name;
    const Document* v2Cache;
    bool legacyCache;
    bool served;
    bool wantFallback;
  } cases[] = {
      {"expired 7 refuses 6", &expired7, false, true, false},
      {"valid 5 stands in for no answer", &valid5, false, false, true},
      // 6 is below the older cache's 9, and so is the cached 5.
      {"legacy 9 voids valid 5", &valid5, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir user;
    // A new directory for each row, so no cache or floor is carried over.
    cfg_.UserDir = user.path();
    cfg_.controlStatus210.clear();
    const std::string cached = testsupport::signedPolicy(signer_, *c.v2Cache);
    user.writeFile(cacheRel(kV2URL), cached);
    if (c.legacyCache)
      user.writeFile(cacheRel(kV1URL), testsupport::signedPolicy(signer_, legacy9));
    // Drops the previous row's answers; a row that is not served gets a 404 from every host.
    serve({});
    if (c.served) {
      serve(
          {{kControlHost + " /launcher/v2/policy", testsupport::signedPolicy(signer_, fetched6)}});
    }

    base::Error err = run();
    if (c.wantFallback) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(cfg_.controlPolicy210, cached);
      // Only the start is compared, since the cached policy also carries an update and its status
      // line follows.
      EXPECT_TRUE(cfg_.controlStatus210.starts_with(kFallback)) << cfg_.controlStatus210;
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), kUnavailable + std::string(kNoThreeRoutePolicy));
    }
    // Accepted or refused, the version-2 copy must be left exactly as it was.
    EXPECT_EQ(user.readFile(cacheRel(kV2URL)), cached);
  }
}

// Runs the same setup as a partner build.
class PartnerControl : public ThreeRouteControl {
 protected:
  PartnerControl() : ThreeRouteControl(true) {}
};

TEST_F(PartnerControl, PairedPartnerPolicyBecomesPolicyInForce) {
  const Document official = testsupport::officialPolicy();
  const std::string officialBytes = testsupport::signedPolicy(signer_, official);
  const std::string partnerBytes =
      testsupport::signedPolicy(signer_, testsupport::partnerPolicy(official));
  std::map<std::string, std::string> bodies = {
      {kControlHost + " /launcher/v2/policy", officialBytes}};
  // Puts the partner policy on all route hosts, so the test does not depend on which of them is
  // asked. The file is named after the sequence of the official update, 255.
  for (const std::string& host : routeHosts())
    bodies[host + " /webroot/launcher/v2/korrin/255.json"] = partnerBytes;
  serve(bodies);

  ASSERT_FALSE(run());
  // Both envelopes are kept: the official one in its own field, the partner one as the policy in
  // force.
  EXPECT_EQ(cfg_.korrinOfficialPolicy, officialBytes);
  EXPECT_EQ(cfg_.controlPolicy210, partnerBytes);
  ASSERT_TRUE(cfg_.controlUpdate210);
  // The update on offer is the partner's file and not the official one.
  EXPECT_NE(cfg_.controlUpdate210->URL.find("/VHM-Korrin-255-"), std::string::npos);
  // An update is set, yet the line announcing a new version must not appear in a partner build.
  EXPECT_EQ(cfg_.controlStatus210.find("發現新版登入器："), std::string::npos)
      << cfg_.controlStatus210;
  // The official policy stays the cached one; the partner copy sits beside it.
  EXPECT_EQ(dir_.readFile(cacheRel(kV2URL)), officialBytes);
  // Kept under the official cache name plus ".korrin", so the two copies have separate files.
  EXPECT_EQ(dir_.readFile(cacheRel(kV2URL) + ".korrin"), partnerBytes);
}

}  // namespace
}  // namespace duskgate
