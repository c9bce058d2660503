/*
 * Checks how a server address and an optional CA file become a realm with its own HTTPS client,
 * and how that client and the download client made from it behave. The first tests need no server,
 * since building a realm contacts nothing. The later ones send connections for realm.test and
 * cdn.test to a local HTTPS server while the URLs keep those names, so the certificate check works
 * on them as usual. Derived fixtures change just the names in the server's certificate.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "duskgate179/startup/remote.h"
#include "net/errors.h"
#include "support/https_test_server.h"
#include "support/launcher_config_fixture.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpsTestServer;
using testsupport::ScriptedResponse;

const std::string kBadServer = "測試服位址須為 HTTPS 網域名稱和連接埠";
// One text covers a body over the limit, one that breaks off early and one that runs out of time.
const std::string kBadDocument = "發行資訊不完整或超過大小限制";

launcherConfig configFor(std::string server, std::string trustedCA = "") {
  launcherConfig cfg;
  cfg.Server = std::move(server);
  cfg.TrustedCA = std::move(trustedCA);
  return cfg;
}

TEST(Remote, AcceptsOnlyAnHttpsOrigin) {
  struct Case {
    std::string server;
    std::string endpoint;  // of "/p"; empty when refused
  } cases[] = {
      {"https://realm.test:8443", "https://realm.test:8443/p"},
      {"https://realm.test:8443/", "https://realm.test:8443/p"},
      {"HTTPS://Realm.Test", "https://realm.test/p"},
      {"https://203.0.113.7:9443", "https://203.0.113.7:9443/p"},
      {"https://203.0.113.7.sslip.io:9443/", "https://203.0.113.7.sslip.io:9443/p"},
      {"https://realm.test:8443abc", ""},
      {"https://realm.test:abc", ""},
      {"https://realm.test:1:2", ""},
      {"https://realm.test/api", ""},
      {"https://realm.test//", ""},
      {"http://realm.test:8443", ""},
      {"https://user@realm.test", ""},
      {"https://realm.test/?a=1", ""},
      {"https://realm.test?", ""},
      {"https://realm.test/#top", ""},
      {"https://:8443", ""},
      {"realm.test:8443", ""},
      {"", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.server);
    auto realm = remote(configFor(tc.server));
    if (tc.endpoint.empty()) {
      ASSERT_FALSE(realm);
      EXPECT_EQ(realm.error().message(), kBadServer);
      continue;
    }
    ASSERT_TRUE(realm) << realm.error().message();
    EXPECT_EQ((*realm)->endpoint("/p"), tc.endpoint);
    // The name expected in the certificate is taken from the configured address.
    EXPECT_EQ((*realm)->tls.serverName, (*realm)->url.host);
  }
}

TEST(Remote, ClientRunsWithTheRealmLimits) {
  auto realm = remote(configFor("https://realm.test"));
  ASSERT_TRUE(realm) << realm.error().message();
  const net::ClientOptions& o = (*realm)->client->options();
  EXPECT_EQ(o.headerTimeout, 8s);
  EXPECT_EQ(o.totalTimeout, 12s);
  EXPECT_EQ(o.maxIdleTotal, 32u);
  EXPECT_EQ(o.maxIdlePerHost, 16u);
  EXPECT_EQ(o.idleTimeout, 30s);
  EXPECT_FALSE(o.redirectError) << "redirects come back as responses";
  EXPECT_EQ(o.tls.serverName, "realm.test");
}

// A certificate block whose base64 body is damaged.
std::string damagedBlock() {
  std::string pem = testsupport::makeTestCertificates().caPem;
  // "!" is no base64 character. The middle of the text lies in the body, so the BEGIN and END
  // lines survive and the block is still recognised as one.
  pem[pem.size() / 2] = '!';
  return pem;
}

// A certificate block cut off before its end line.
std::string cutBlock() {
  std::string pem = testsupport::makeTestCertificates().caPem;
  return pem.substr(0, pem.size() / 2);
}

TEST(Remote, TrustedCAFailuresHaveTheirOwnTexts) {
  testsupport::TempDir dir;
  dir.writeFile("empty.pem", "no certificate here\n");
  // Two blocks that are both unusable count the same as a file without a certificate.
  dir.writeFile("damaged.pem", damagedBlock() + cutBlock());
  EXPECT_EQ(remote(configFor("https://realm.test", dir.join("damaged.pem"))).error().message(),
            "測試憑證格式錯誤");
  dir.writeFile("ca.pem", testsupport::makeTestCertificates().caPem);
  EXPECT_EQ(remote(configFor("https://realm.test", dir.join("missing.pem"))).error().message(),
            "無法讀取指定的測試憑證");
  EXPECT_EQ(remote(configFor("https://realm.test", dir.join("empty.pem"))).error().message(),
            "測試憑證格式錯誤");
  {
    // OpenSSL's default roots pointed at nothing.
    testsupport::ScopedEnv noFile("SSL_CERT_FILE", "/nonexistent/roots.pem");
    // OpenSSL looks in both the file and the folder, so both have to lead nowhere. Without system
    // roots the call fails although ca.pem itself is good; the same file is accepted once this
    // block has restored the variables.
    testsupport::ScopedEnv noDir("SSL_CERT_DIR", "/nonexistent/certs");
    EXPECT_EQ(remote(configFor("https://realm.test", dir.join("ca.pem"))).error().message(),
              "無法讀取系統信任憑證，未載入專用測試憑證。請檢查目前 Windows 使用者的憑證環境。");
  }
  EXPECT_TRUE(remote(configFor("https://realm.test", dir.join("ca.pem"))));
  // A link into a certificate folder is how CA files are often installed.
  ASSERT_EQ(symlink(dir.join("ca.pem").c_str(), dir.join("link.pem").c_str()), 0);
  EXPECT_TRUE(remote(configFor("https://realm.test", dir.join("link.pem"))));
  dir.makeDir("folder.pem");
  EXPECT_EQ(remote(configFor("https://realm.test", dir.join("folder.pem"))).error().message(),
            "無法讀取指定的測試憑證");
}

// A realm reached as https://realm.test through the test-only connect
// override, so the certificate name matters.
class RealmTest : public ::testing::Test {
 protected:
  // The names go into the server's certificate. A derived fixture passes another name to get a
  // certificate from a trusted authority that does not fit realm.test.
  explicit RealmTest(std::vector<std::string> names = {"realm.test"})
      : server({.certs = testsupport::makeTestCertificates(std::move(names), {})}) {
    dir.writeFile("ca.pem", server.certs().caPem);
  }

  std::shared_ptr<remoteRealm> realm(std::string trustedCA, RemoteOptions opts = {}) {
    // This changes only where the connection goes. The URL, the server name sent and the name
    // checked in the certificate stay as they are. Limits the caller set in opts are kept, but its
    // connectTo is replaced.
    opts.connectTo = {{"realm.test:443", server.port()}, {"cdn.test:443", server.port()}};
    auto r = remote(configFor("https://realm.test", std::move(trustedCA)), opts);
    EXPECT_TRUE(r) << r.error().message();
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // above and a null pointer tells the caller to stop.
    return r ? *r : nullptr;
  }

  // The default of 15 s is longer than the realm client's usual 12 s in total, so the client's own
  // limits act first unless a test passes a shorter time.
  base::Result<std::string> get(const remoteRealm& r, const std::string& path, size_t limit,
                                std::chrono::milliseconds timeout = 15s) {
    return getReleaseDocumentWithin(base::Context::background(), *r.client, r.endpoint(path), limit,
                                    timeout);
  }

  testsupport::TempDir dir;
  HttpsTestServer server;
};

TEST_F(RealmTest, TrustsTheRealmOnlyThroughTrustedCA) {
  server.serveFile("/doc", "ok");
  testsupport::TempDir other;
  // A well-formed authority that did not sign this server's certificate.
  other.writeFile("ca.pem", testsupport::makeTestCertificates().caPem);
  // Only the blocks that decode are added, and one is enough.
  dir.writeFile("damaged-first.pem", damagedBlock() + server.certs().caPem);
  dir.writeFile("cut-last.pem", server.certs().caPem + cutBlock());
  struct Case {
    const char* name;
    std::string trustedCA;
    bool ok;
  } cases[] = {
      {"TrustedCA names the realm's authority", dir.join("ca.pem"), true},
      {"a damaged block before it", dir.join("damaged-first.pem"), true},
      {"a cut-off block after it", dir.join("cut-last.pem"), true},
      {"no TrustedCA", "", false},
      {"another authority", other.join("ca.pem"), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Earlier cases fetched the same path, and the checks below expect exactly one request or
    // none.
    server.clearRequests();
    auto r = realm(tc.trustedCA);
    ASSERT_TRUE(r);
    auto body = get(*r, "/doc", 100);
    if (!tc.ok) {
      ASSERT_FALSE(body);
      EXPECT_NE(base::as<net::TlsVerifyError>(body.error()), nullptr) << body.error().message();
      // The handshake is refused before the request is sent, so an untrusted server never learns
      // the path.
      EXPECT_TRUE(server.requests().empty());
      continue;
    }
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].serverName, "realm.test");
    EXPECT_EQ(server.requests()[0].target, "/doc");
  }
}

class WrongNameRealmTest : public RealmTest {
 protected:
  WrongNameRealmTest() : RealmTest({"other.test"}) {}
};

// The authority is trusted here, so the name in the certificate is the one thing that does not
// match.
TEST_F(WrongNameRealmTest, RefusesACertificateForAnotherName) {
  server.serveFile("/doc", "ok");
  auto r = realm(dir.join("ca.pem"));
  ASSERT_TRUE(r);
  auto body = get(*r, "/doc", 100);
  ASSERT_FALSE(body);
  EXPECT_NE(base::as<net::TlsVerifyError>(body.error()), nullptr) << body.error().message();
}

TEST_F(RealmTest, ReleaseDocumentNeeds200AndAtMostTheLimit) {
  const size_t limit = 1000;
  // These two bodies mark the edge: 1000 bytes are returned whole, while 1001 are refused rather
  // than cut down to the limit.
  server.serveFile("/exact", std::string(limit, 'a'));
  server.serveFile("/over", std::string(limit + 1, 'a'));
  server.serveFile("/empty", "");
  server.script("/moved", {{.status = 302, .headers = {{"Location", "/exact"}}}});
  server.script("/busy", {{.status = 503, .body = "later"}});
  // The body stops after 10 of its 1000 bytes. It must come back as an error, not as a short
  // document.
  server.script("/cut", {{.body = std::string(limit, 'a'), .truncateAfter = 10}});
  auto r = realm(dir.join("ca.pem"));
  ASSERT_TRUE(r);
  struct Case {
    const char* path;
    std::string body;   // when ok
    std::string error;  // else
  } cases[] = {
      {"/exact", std::string(limit, 'a'), ""},
      {"/empty", "", ""},
      {"/over", "", kBadDocument},
      {"/cut", "", kBadDocument},
      {"/moved", "", "HTTP 302"},
      {"/busy", "", "HTTP 503"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto body = get(*r, tc.path, limit);
    if (!tc.error.empty()) {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, tc.body);
  }
  // "/moved" points at "/exact", so following the redirect would make this count 2.
  EXPECT_EQ(server.requestCount("/exact"), 1u) << "the redirect was followed";
}

TEST_F(RealmTest, HeaderBodyAndCallerLimitsEachEndAFetch) {
  server.script("/slow-headers", {{.body = "x", .delayBeforeHeaders = 1500ms}});
  // Six bytes sent one at a time with 400 ms between them take about 2000 ms. The headers meet
  // their 300 ms limit, but the body runs past the 1000 ms for the whole exchange.
  server.script("/slow-body",
                {{.body = "abcdef", .delayBetweenBodyBytes = 400ms, .bodyPieceSize = 1}});
  RemoteOptions opts;
  opts.headerTimeout = 300ms;
  opts.totalTimeout = 1000ms;
  auto r = realm(dir.join("ca.pem"), opts);
  ASSERT_TRUE(r);
  // Headers late although the whole-exchange limit still had time.
  auto late = get(*r, "/slow-headers", 100);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::is(late.error(), net::ErrHeaderTimeout)) << late.error().message();
  // Headers on time, the body past the whole-exchange limit.
  auto slow = get(*r, "/slow-body", 100);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), kBadDocument);
  // The fixed text does not hide the cause: base::is still finds the time-out inside the same
  // error.
  EXPECT_TRUE(base::is(slow.error(), net::ErrTotalTimeout)) << slow.error().message();
  // The caller's own time-out.
  opts.headerTimeout = 5s;
  // With both client limits at 5 s, well above the 1500 ms header delay, the 200 ms passed to get
  // is the only limit that can end this fetch.
  opts.totalTimeout = 5s;
  auto patient = realm(dir.join("ca.pem"), opts);
  auto mine = get(*patient, "/slow-headers", 100, 200ms);
  ASSERT_FALSE(mine);
  EXPECT_TRUE(base::is(mine.error(), base::ErrDeadlineExceeded)) << mine.error().message();
}

class DownloadClientTest : public RealmTest {
 protected:
  // The certificate fits cdn.test and not realm.test, so the two clients must give opposite
  // results for the same URL.
  DownloadClientTest() : RealmTest({"cdn.test"}) {}
};

TEST_F(DownloadClientTest, VerifiesEachURLsOwnHostAndReturnsRedirects) {
  server.serveFile("/chunk", "data");
  server.script("/moved", {{.status = 302, .headers = {{"Location", "https://elsewhere.test/"}}}});
  auto r = realm(dir.join("ca.pem"));
  ASSERT_TRUE(r);
  // The server, the authority and the URL are all in order. The fetch fails because this client
  // expects realm.test in the certificate whatever host the URL names.
  auto pinned = r->client->fetch(base::Context::background(), {.url = "https://cdn.test/chunk"});
  ASSERT_FALSE(pinned) << "the realm client checks the realm's name";
  EXPECT_NE(base::as<net::TlsVerifyError>(pinned.error()), nullptr) << pinned.error().message();

  // The download client takes over the realm's trusted authority and its connect override, without
  // which the fetch from cdn.test below could not succeed.
  auto dl = newDownloadClient(*r);
  ASSERT_TRUE(dl) << dl.error().message();
  // 5400 s is 90 minutes, against 12 s for the realm client, which leaves time for large files.
  EXPECT_EQ((*dl)->options().totalTimeout, std::chrono::seconds(5400));
  auto got = (*dl)->fetch(base::Context::background(), {.url = "https://cdn.test/chunk"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "data");
  EXPECT_EQ(server.requests().back().serverName, "cdn.test");
  auto moved = (*dl)->fetch(base::Context::background(), {.url = "https://cdn.test/moved"});
  ASSERT_TRUE(moved) << moved.error().message();
  // The redirect is handed back as a response; elsewhere.test has no connect override and is not
  // contacted.
  EXPECT_EQ(moved->status, 302);
  // The download client has to work on its own copy of the TLS settings: clearing the name in the
  // realm's would end the realm's fixed check.
  EXPECT_EQ(r->tls.serverName, "realm.test") << "the realm keeps its fixed name";
}

}  // namespace
}  // namespace duskgate
