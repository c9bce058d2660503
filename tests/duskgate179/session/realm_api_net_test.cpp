/*
 * Drives the realm client against a scripted HTTPS server on loopback and checks both what it
 * sends and how it turns answers into results. The fixture issues a certificate for realm.test,
 * and makeRealm() redirects that name to the server's port, so real TLS checks run without name
 * resolution. Tests script a path, make a request, then compare the returned token or the fixed
 * error text, often with the server's request log as well. A path must be scripted before the
 * request that uses it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "duskgate179/session/realm_api.h"
#include "duskgate179/startup/errors.h"
#include "support/https_test_server.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpsTestServer;
using testsupport::ScriptedResponse;

const std::string kPassword = "hunter2-secret";
// Forty characters lie within the accepted token length of 32 to 128, so a refusal in these tests
// has another reason than length.
const std::string kToken(40, 't');

// A realm reached as https://realm.test on the loopback server.
class RealmApiTest : public ::testing::Test {
 protected:
  // The CA is written to a file because the launcher configuration takes its trusted CA as a path.
  RealmApiTest() : server({.certs = testsupport::makeTestCertificates({"realm.test"}, {})}) {
    dir.writeFile("ca.pem", server.certs().caPem);
  }

  // Returns null after recording a failure, so callers must assert the pointer before using it.
  // With trustCA false the CA path stays unset and the server's certificate cannot be verified.
  std::shared_ptr<remoteRealm> makeRealm(RemoteOptions opts = {}, bool trustCA = true) {
    launcherConfig cfg;
    cfg.Server = "https://realm.test/";
    if (trustCA) cfg.TrustedCA = dir.join("ca.pem");
    // Replaces any connectTo the caller passed. Only the connection target changes; the URL, Host
    // header and TLS server name remain realm.test.
    opts.connectTo = {{"realm.test:443", server.port()}};
    auto r = remote(cfg, opts);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }

  base::Result<std::string> login(const remoteRealm& r,
                                  const base::Context& ctx = base::Context::background()) {
    return r.request(ctx, kRealmLoginPath, "", {.Username = "player", .Password = kPassword});
  }

  testsupport::TempDir dir;
  HttpsTestServer server;
};

// Error texts may be shown or logged, so neither the password nor the token may appear in them,
// whatever the realm answered.
void expectNoSecret(const base::Error& err) {
  EXPECT_EQ(err.message().find(kPassword), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find(kToken), std::string::npos) << err.message();
}

TEST_F(RealmApiTest, StatusesBecomeFixedTexts) {
  auto realm = makeRealm();
  ASSERT_TRUE(realm);
  // A redirect would lead to an answer with a token if it were followed.
  server.script("/elsewhere", {{.status = 200, .body = R"({"Token":")" + kToken + R"("})"}});
  // Success statuses other than 200 yield an empty string: 201 succeeds although its body is not
  // JSON. Failures map to fixed texts, and statuses without a text of their own, redirects
  // included, share kRealmCannotHandle.
  struct Case {
    int status;
    std::string text;  // empty: success without a token
  } cases[] = {
      {201, ""},
      {204, ""},
      {400, std::string(kRealmBadInput)},
      {401, std::string(kRealmBadCredentials)},
      {409, std::string(kRealmConflict)},
      {413, std::string(kRealmTooLarge)},
      {426, errVersionSwitched.message()},
      {429, std::string(kRealmTooFrequent)},
      {503, std::string(kRealmUnavailable)},
      {500, std::string(kRealmCannotHandle)},
      {404, std::string(kRealmCannotHandle)},
      {302, std::string(kRealmCannotHandle)},
      {307, std::string(kRealmCannotHandle)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    // The Location header goes out with every status but matters for 302 and 307, where a client
    // that follows redirects would reach the scripted token.
    ScriptedResponse answer{.status = tc.status,
                            .headers = {{"Location", "https://realm.test/elsewhere"}}};
    // The realm's own words never reach the player.
    if (tc.status != 204) answer.body = "realm says: try later " + kToken;
    server.script(std::string(kRealmRegisterPath), {answer});
    auto got = realm->request(base::Context::background(), kRealmRegisterPath, "",
                              {.Username = "player", .Password = kPassword});
    if (tc.text.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), tc.text);
    expectNoSecret(got.error());
    // Callers can recognise this error by identity, so matching its text is not enough.
    if (tc.status == 426) {
      EXPECT_TRUE(base::is(got.error(), errVersionSwitched));
    }
  }
  // Following a 307 would send the POST body, password included, a second time. A count of zero
  // shows that no redirect was followed.
  EXPECT_EQ(server.requestCount("/elsewhere"), 0u);
}

TEST_F(RealmApiTest, OnlyAWellFormedTokenOfTheRightLengthIsAccepted) {
  auto realm = makeRealm();
  ASSERT_TRUE(realm);
  auto tokenBody = [](const std::string& token) { return R"({"Token":")" + token + R"("})"; };
  // Pads a body with a leading member to exactly n bytes.
  auto paddedTo = [](size_t n, const std::string& token) {
    // The filler length is n minus head and tail: for 4096 bytes and a 32-byte token that is 4096
    // - 8 - 45 = 4043. n must be at least head plus tail, or the unsigned subtraction wraps
    // around.
    std::string head = R"({"pad":")", tail = R"(","Token":")" + token + R"("})";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  const std::string t32(32, 'a'), t128(128, 'b');
  // Each refused case is meant to break one rule. The numeric token has 35 digits, so its type and
  // not its length is at fault. The control characters are written as JSON escapes, so the body
  // still parses and the check has to look at the decoded token. The characters '!' and '~' are
  // the first and last visible ones in ASCII.
  struct Case {
    std::string name, body;
    std::optional<std::string> token;  // absent: kRealmBadAnswer
    std::optional<size_t> truncateAfter{};
  } cases[] = {
      {"31 bytes", tokenBody(std::string(31, 'a')), std::nullopt},
      {"32 bytes", tokenBody(t32), t32},
      {"128 bytes", tokenBody(t128), t128},
      {"129 bytes", tokenBody(std::string(129, 'b')), std::nullopt},
      {"lower-case key", R"({"token":")" + t32 + R"("})", t32},
      {"other members ignored", R"({"user":{"id":7},"TOKEN":")" + t32 + R"(","x":[1]})", t32},
      {"body of 4096 bytes", paddedTo(4096, t32), t32},
      {"body of 4097 bytes", paddedTo(4097, t32), std::nullopt},
      {"no token member", R"({"session":")" + t32 + R"("})", std::nullopt},
      {"token not a string", R"({"Token":12345678901234567890123456789012345})", std::nullopt},
      {"not an object", "[\"" + t32 + "\"]", std::nullopt},
      {"null", "null", std::nullopt},
      {"empty body", "", std::nullopt},
      {"plain text", t32, std::nullopt},
      {"trailing data", tokenBody(t32) + "{}", std::nullopt},
      {"unfinished object", R"({"Token":")" + t32 + R"(")", std::nullopt},
      {"body cut short", tokenBody(t32), std::nullopt, 10},
      // The token becomes a header value: only visible ASCII may pass.
      {"visible ASCII edges", tokenBody(std::string(16, '!') + std::string(16, '~')),
       std::string(16, '!') + std::string(16, '~')},
      {"header injected", tokenBody(t32 + "\\r\\nX-Injected: 1"), std::nullopt},
      {"space", tokenBody(std::string(16, 'a') + " " + std::string(16, 'a')), std::nullopt},
      {"tab", tokenBody(t32 + "\\t"), std::nullopt},
      {"DEL", tokenBody(t32 + "\\u007f"), std::nullopt},
      {"NUL", tokenBody(t32 + "\\u0000"), std::nullopt},
      {"non-ASCII", tokenBody(t32 + "\xc3\xa9"), std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedResponse answer{.status = 200, .body = tc.body};
    // The same body is accepted when complete. Here the connection breaks after 10 bytes, so a
    // partial answer must count as a bad one.
    if (tc.truncateAfter) {
      answer.truncateAfter = tc.truncateAfter;
      answer.abruptClose = true;
    }
    server.script(std::string(kRealmLoginPath), {answer});
    auto got = login(*realm);
    if (tc.token) {
      ASSERT_TRUE(got) << got.error().message();
      // The token must come back unchanged, including its letter case and punctuation.
      EXPECT_EQ(*got, *tc.token);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), kRealmBadAnswer);
    }
  }
}

TEST_F(RealmApiTest, SendsEachCallAsTheRealmExpects) {
  auto realm = makeRealm();
  ASSERT_TRUE(realm);
  const std::string release(64, 'e');
  struct Case {
    std::string_view path;
    std::string token;
    loginInput input;
    std::string body;
  } cases[] = {
      {kRealmLoginPath,
       "",
       {.Username = "a<b>&c",
        .Password = "p\xff"
                    "w",
        .Release = release},
       R"({"username":"a\u003cb\u003e\u0026c","password":"p\ufffdw"})"},
      {kRealmRegisterPath,
       "",
       {.Username = "newbie", .Password = "pw1", .Invite = "INV-1"},
       R"({"username":"newbie","password":"pw1","invite":"INV-1"})"},
      {kRealmRegisterPath,
       "",
       {.Username = "newbie", .Password = "pw1"},
       R"({"username":"newbie","password":"pw1"})"},
      {kRealmLogoutPath, kToken, {}, R"({"username":"","password":""})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.path) + " " + tc.body);
    // Clears the log of earlier cases, so a size of 1 below proves that this call sent exactly one
    // request.
    server.clearRequests();
    server.script(std::string(tc.path), {{.status = 204}});
    auto got = realm->request(base::Context::background(), tc.path, tc.token, tc.input);
    ASSERT_TRUE(got) << got.error().message();
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, tc.path);
    EXPECT_EQ(sent[0].header("Host"), "realm.test");
    EXPECT_EQ(sent[0].serverName, "realm.test");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].body, tc.body);
    // An empty release or token must leave its header out entirely, not send it with an empty
    // value.
    EXPECT_EQ(sent[0].hasHeader("X-Realm-Release"), !tc.input.Release.empty());
    EXPECT_EQ(sent[0].header("X-Realm-Release"), tc.input.Release);
    EXPECT_EQ(sent[0].hasHeader("Authorization"), !tc.token.empty());
    if (!tc.token.empty()) {
      EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + tc.token);
    }
    EXPECT_FALSE(sent[0].hasHeader("Cookie"));
  }
}

TEST_F(RealmApiTest, FailedSendsGiveTheConnectionText) {
  // Both paths are scripted to answer 200, so a request that slips through would be answered and
  // counted instead of failing for lack of a script.
  server.script(std::string(kRealmLoginPath),
                {{.status = 200, .body = R"({"Token":")" + kToken + R"("})"}});
  server.script(std::string(kRealmLogoutPath), {{.status = 200}});
  {
    SCOPED_TRACE("certificate not trusted");
    // The handshake fails before any HTTP data is sent, so the password does not leave the client.
    auto realm = makeRealm({}, false);
    ASSERT_TRUE(realm);
    auto got = login(*realm);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kRealmUnreachable);
  }
  auto realm = makeRealm();
  ASSERT_TRUE(realm);
  {
    SCOPED_TRACE("cancelled by the caller");
    base::Context ctx = base::Context::background().withCancel();
    // Cancelled before the call starts, so nothing may be sent. The player's text is the general
    // one, but the cause stays reachable through base::is.
    ctx.cancel();
    auto got = login(*realm, ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kRealmUnreachable);
    EXPECT_TRUE(base::is(got.error(), base::ErrCanceled));
  }
  {
    SCOPED_TRACE("token the client refuses as a header");
    // These are real CR and LF bytes. Placed in the Authorization header they would start a second
    // header, so the request has to be refused before it is sent; the request count below confirms
    // that.
    std::string bad = kToken + "\r\nX-Injected: 1";
    auto got =
        realm->request(base::Context::background(), kRealmLogoutPath, bad, {.Password = kPassword});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kRealmUnreachable);
    expectNoSecret(got.error());
    EXPECT_EQ(server.requestCount(std::string(kRealmLogoutPath)), 0u);
  }
  {
    SCOPED_TRACE("realm without a client");
    // Works on a copy, so clearing the client leaves the shared realm intact.
    remoteRealm bare = *realm;
    bare.client = nullptr;
    auto got = login(bare);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kRealmUnreachable);
    EXPECT_TRUE(base::is(got.error(), ErrRealmWithoutClient));
  }
  // Covers all the login attempts above: the untrusted, cancelled and clientless ones must not
  // have reached the server.
  EXPECT_EQ(server.requestCount(std::string(kRealmLoginPath)), 0u);
}

TEST_F(RealmApiTest, SlowRealmRunsIntoTheClientTimeOut) {
  auto realm = makeRealm({.headerTimeout = 150ms, .totalTimeout = 300ms});
  ASSERT_TRUE(realm);
  // The 5 s delay is far beyond both limits, so a slow test machine cannot let the answer arrive
  // in time. The scripted token is valid, which leaves the delay as the only reason to fail.
  server.script(
      std::string(kRealmLoginPath),
      {{.status = 200, .body = R"({"Token":")" + kToken + R"("})", .delayBeforeHeaders = 5s}});
  auto got = login(*realm);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kRealmUnreachable);
}

}  // namespace
}  // namespace duskgate
