/*
 * Checks the two documents a launcher reads about a release: the realm's status, and the signed
 * manifest fetched from a list of download routes. Status tests script one reply at a time and
 * compare either the parsed fields or the error text. Manifest tests serve different envelopes
 * under the same path on routes r1 and r2, and expect the launcher to move on until one verifies
 * for the identity asked for. A table test between them pins how long a single manifest fetch may
 * take.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "duskgate179/launcher.h"
#include "duskgate179/release/release_documents.h"
#include "duskgate179/startup/build_settings.h"
#include "support/https_test_server.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpsTestServer;
using testsupport::ManifestBuilder;

const std::string kNoRealmStatus = "無法取得開服狀態，請稍後重試";
const std::string kNoManifest = "下載線路暫未提供本期簽名清單，請稍後重新整理。";

std::shared_ptr<remoteRealm> realmOn(const HttpsTestServer& server,
                                     const testsupport::TempDir& dir) {
  // The configuration takes the CA as a file path, so the certificate has to be on disk before
  // remote() is called.
  dir.writeFile("ca.pem", server.certs().caPem);
  launcherConfig cfg;
  cfg.Server = server.baseURL();
  cfg.TrustedCA = dir.join("ca.pem");
  auto r = remote(cfg);
  EXPECT_TRUE(r) << r.error().message();
  // A helper that returns a value can't use ASSERT, so a failure is recorded above and null is
  // returned; the caller must check for it before using the realm.
  return r ? *r : nullptr;
}

TEST(RealmReleaseStatus, ParsesTheRealmsDocumentAndHidesTransportFailures) {
  HttpsTestServer server;
  testsupport::TempDir dir;
  auto realm = realmOn(server, dir);
  ASSERT_TRUE(realm);
  const std::string release(64, 'a');
  const std::string good =
      R"({"release":")" + release + R"(","preDownload":true,"login":true,"notice":"hi"})";
  // A status of 503, a redirect and an oversized body share one general text, while a body that
  // arrives but holds a bad release identity gets its own message. The 4097-byte body is the valid
  // document padded with spaces, so only its length can cause the refusal.
  struct Case {
    const char* name;
    testsupport::ScriptedResponse answer;
    std::string error;  // empty: good
  } cases[] = {
      {"valid", {.body = good}, ""},
      {"4097 bytes", {.body = good + std::string(4097 - good.size(), ' ')}, kNoRealmStatus},
      {"unavailable", {.status = 503}, kNoRealmStatus},
      {"redirect", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, kNoRealmStatus},
      {"malformed release", {.body = R"({"release":"ABC"})"}, "invalid release identity or notice"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.script("/realm/v1/release", {tc.answer});
    auto status = realmReleaseStatus(base::Context::background(), *realm);
    if (!tc.error.empty()) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->Release, release);
    EXPECT_TRUE(status->PreDownload);
    EXPECT_TRUE(status->Login);
    EXPECT_EQ(status->Notice, "hi");
  }
}

TEST(ManifestFetchTimeout, ShortensOnlyWhenThreeRoutesHaveSeveralToTry) {
  // Both conditions are needed for the short limit. Three routes without the build flags still get
  // 15s, and so does a flagged build with a single route; from two routes on, the flagged build
  // gets 6s for each fetch.
  struct Case {
    bool threeRoutes;
    size_t routes;
    std::chrono::milliseconds want;
  } cases[] = {{false, 3, 15s}, {true, 1, 15s}, {true, 2, 6s}, {true, 3, 6s}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.threeRoutes << " " << tc.routes);
    BuildSettings s = BuildSettings::compiled();
    s.vhmManaged = tc.threeRoutes ? "1" : "";
    s.vhmThreeRoutes = tc.threeRoutes ? "1" : "";
    ScopedBuildSettings scoped(s);
    EXPECT_EQ(manifestFetchTimeout(tc.routes), tc.want);
  }
}

class FetchManifestTest : public ::testing::Test {
 protected:
  FetchManifestTest() {
    l.cfg.releaseKey = signer.publicKey();
    net::ClientOptions o = testsupport::trustingTestCa(server.certs().caPem);
    o.headerTimeout = 5s;
    l.downloadClient = *net::HttpsClient::create(o);
    // The two manifests differ in version and file content, so a mix-up between them shows in the
    // result.
    wanted.version("2.0.0").entry("game.exe").addFile("game.exe", "new");
    other.version("1.0.0").entry("game.exe").addFile("game.exe", "old");
  }

  std::string route(const std::string& name) const { return server.baseURL() + "/" + name; }
  // Built from the identity of wanted, even when a test serves other there; that is how a route
  // offers the wrong release under the right name.
  std::string path(const std::string& name) const {
    return "/" + name + "/manifests/" + wanted.identity() + ".json";
  }

  HttpsTestServer server;
  testsupport::TestSigner signer;
  ManifestBuilder wanted, other;
  launcher l;
};

TEST_F(FetchManifestTest, TakesTheFirstRouteWithTheVerifiedManifestOfThatRelease) {
  testsupport::TestSigner stranger;
  const std::string envelope = wanted.envelope(signer);
  struct Case {
    const char* name;
    std::string first;  // served by route r1 ("" = 404); r2 serves envelope
  } cases[] = {
      {"another release under the asked name", other.envelope(signer)},
      {"signed by another key", wanted.envelope(stranger)},
      {"missing", ""},
  };
  // Set once, as r2 stays good for every row and only r1 changes.
  server.serveFile(path("r2"), envelope);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears the log so the counts at the end of the loop belong to this row alone.
    server.clearRequests();
    if (!tc.first.empty()) {
      server.serveFile(path("r1"), tc.first);
    } else {
      server.script(path("r1"), {{.status = 404}});
    }
    auto got =
        l.fetchManifest(base::Context::background(), wanted.identity(), {route("r1"), route("r2")});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->manifest->Identity, wanted.identity());
    EXPECT_EQ(got->manifest->Version, "2.0.0");
    // The raw text must be the served envelope byte for byte, signature included, not a new
    // encoding of the parsed manifest.
    EXPECT_EQ(got->raw, envelope);
    // One request on each route shows that r1 was really tried first and was not retried before r2
    // took over.
    EXPECT_EQ(server.requestCount(path("r1")), 1u);
    EXPECT_EQ(server.requestCount(path("r2")), 1u);
  }
}

TEST_F(FetchManifestTest, FailsWithOneTextWhenNoRouteHasIt) {
  // The only envelope served is correctly signed but belongs to the other release, so the
  // signature alone must not be enough.
  server.serveFile(path("r1"), other.envelope(signer));
  auto got =
      l.fetchManifest(base::Context::background(), wanted.identity(), {route("r1"), route("r2")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kNoManifest);

  // An identity that is not a digest never reaches a URL.
  server.clearRequests();
  auto odd = l.fetchManifest(base::Context::background(), "../../x", {route("r1")});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), kNoManifest);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace duskgate
