/*
 * Tests how a configured realm URL becomes a dial address, a Host header and a name to verify,
 * which paths may be passed on to the platform, and which listen addresses are accepted. Realm
 * cases run through a helper that builds the realm from a launcher config, then compare the fields
 * of the tunnel made from it. Paths and listen addresses are tables of single inputs, so a new
 * rule is covered by adding a row. The listener test ends by binding a real port.
 */
#include "duskgate179/session/game_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "duskgate179/startup/config.h"

namespace duskgate {
namespace {

// A config that remote() rejects is recorded as a test failure and yields a default realm, so the
// caller's remaining checks still run instead of dereferencing an error.
remoteRealm realmAt(const std::string& server, std::map<std::string, uint16_t> connectTo = {}) {
  launcherConfig cfg;
  cfg.Server = server;
  RemoteOptions o;
  o.connectTo = std::move(connectTo);
  auto realm = remote(cfg, o);
  EXPECT_TRUE(realm) << realm.error().message();
  return realm ? **realm : remoteRealm{};
}

TEST(TunnelRealm, DialsTheUrlsPortOr443AndNamesThePortInHostOnlyWhenGiven) {
  struct Case {
    std::string server;
    std::map<std::string, uint16_t> connectTo;
    std::string address, hostHeader, verifyHost;
  } cases[] = {
      {"https://realm.example", {}, "realm.example:443", "realm.example", "realm.example"},
      {"https://realm.example/", {}, "realm.example:443", "realm.example", "realm.example"},
      {"https://realm.example:8443",
       {},
       "realm.example:8443",
       "realm.example:8443",
       "realm.example"},
      {"https://10.1.2.3", {}, "10.1.2.3:443", "10.1.2.3", "10.1.2.3"},
      {"https://[2001:db8::1]", {}, "[2001:db8::1]:443", "[2001:db8::1]", "2001:db8::1"},
      {"https://[2001:db8::1]:9000", {}, "[2001:db8::1]:9000", "[2001:db8::1]:9000", "2001:db8::1"},
      // The test override changes where it dials, never what it asks for.
      {"https://realm.example",
       {{"realm.example:443", 4000}},
       "127.0.0.1:4000",
       "realm.example",
       "realm.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    TunnelRealm t = tunnelRealm(realmAt(c.server, c.connectTo));
    EXPECT_EQ(t.address(), c.address);
    EXPECT_EQ(t.hostHeader, c.hostHeader);
    EXPECT_EQ(t.verifyHost, c.verifyHost);
    EXPECT_TRUE(t.tls) << t.tlsError.message();
  }
}

TEST(TunnelRealm, ConnectRequestIsExact) {
  EXPECT_EQ(connectRequest("/realm/tunnel/lobby", "realm.example", "tok"),
            "CONNECT /realm/tunnel/lobby HTTP/1.1\r\nHost: realm.example\r\n"
            "Authorization: Bearer tok\r\n\r\n");
}

// Each form reveals what the other hides. /a%2Fb decodes to an ordinary /a/b, so only the raw text
// shows the escaped separator, while /%72ealm/v1/x is recognisable as the realm's path only after
// decoding.
TEST(PlatformPath, RefusesEscapedSeparatorsDotSegmentsAndTheRealmsOwnPaths) {
  struct Case {
    std::string raw, decoded;
    bool allowed;
  } cases[] = {
      {"/MobileAppConfigSdk/app/key", "/MobileAppConfigSdk/app/key", true},
      {"/", "/", true},
      {"/p/account/me", "/p/account/me", true},
      {"/realmish/x", "/realmish/x", true},
      {"/a/realm/v1/login", "/a/realm/v1/login", true},
      {"/a%20b", "/a b", true},
      {"/v1.0/x.json", "/v1.0/x.json", true},
      {"/realm/v1/login", "/realm/v1/login", false},
      {"/realm", "/realm", false},
      {"/REALM/v1/login", "/REALM/v1/login", false},
      {"//realm/v1/login", "//realm/v1/login", false},
      {"/realm;x/v1/login", "/realm;x/v1/login", false},
      {"/%72ealm/v1/x", "/realm/v1/x", false},
      {"/x/../realm/v1/login", "/x/../realm/v1/login", false},
      {"/x/./y", "/x/./y", false},
      {"/x/.", "/x/.", false},
      {"/x/..", "/x/..", false},
      {"/a%2Fb", "/a/b", false},
      {"/a%2fb", "/a/b", false},
      {"/a%5Cb", "/a\\b", false},
      {"/a%5cb", "/a\\b", false},
      {"/a%2e%2e/b", "/a../b", false},
      {"/%2E/b", "/./b", false},
      {"/a\\b", "/a\\b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platformPathAllowed(c.raw, c.decoded), c.allowed) << c.raw;
  }
}

TEST(LoopbackListener, ListensOnlyOn127001) {
  for (const char* refused : {"localhost:0", "[::1]:0", "0.0.0.0:0", "127.0.0.2:0", "127.0.0.1",
                              ":0", "127.0.0.1.nip.example:0"}) {
    auto l = loopbackListener(refused);
    ASSERT_FALSE(l) << refused;
    EXPECT_TRUE(base::is(l.error(), ErrProxyLoopbackOnly)) << refused;
    EXPECT_EQ(l.error().message(), "遊戲代理只允許 127.0.0.1");
  }
  // A right host with a bad port is a different error, so callers can tell the two apart; 70000 is
  // above the highest port, 65535.
  for (const char* bad : {"127.0.0.1:", "127.0.0.1:x", "127.0.0.1:70000", "127.0.0.1:-1"}) {
    auto l = loopbackListener(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_FALSE(base::is(l.error(), ErrProxyLoopbackOnly)) << bad;
  }
  // Port 0 asks the system for any free port, so port() must report the one actually bound.
  auto l = loopbackListener("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_NE((*l)->port(), 0);
  (*l)->close();
}

}  // namespace
}  // namespace duskgate
