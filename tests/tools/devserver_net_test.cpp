// devserver as a real process, reached over HTTPS with the project's client
// and checked with the project's own verifiers.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time.h"
#include "clientdist/manifest.h"
#include "clientdist/release_status.h"
#include "duskgate179/control/announcements241.h"
#include "duskgate179/control/player_links.h"
#include "duskgate179/control/three_routes251.h"
#include "duskgate179/session/realm_api.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/errors.h"
#include "duskgate179/startup/remote.h"
#include "launchercontrol210/control210.h"
#include "launchercontrol210/realm_directory.h"
#include "publish/publisher.h"
#include "regionalcdn/policy.h"
#include "support/devserver_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::DevServerLogEntry;
using testsupport::DevServerProcess;
using testsupport::RawTlsConnection;
using testsupport::TempDir;

base::Time now() { return base::Time::fromSystem(std::chrono::system_clock::now()); }

// Works in whole seconds and drops the fraction; a negative argument gives a time in the past.
std::string rfc3339In(int64_t seconds) {
  base::Time t = now();
  t = base::Time::fromUnix(t.unixSeconds + seconds);
  return base::formatRFC3339(t);
}

// The notice and the announcements that re-form it.
const std::string kNotice = "維護公告\n今晚停機\n\n新活動";
// Joining a title and its body with a newline, and the two entries with an empty line, gives
// kNotice again. The second entry has an empty body and adds only its title.
const std::string kAnnouncements =
    R"({"revision":7,"announcements":[{"title":"維護公告","body":"今晚停機"},)"
    R"({"title":"新活動","body":""}]})";
// Revision 7 is also the revision of control.payload, and the test hands that document's revision
// to the code that reads these links.
const std::string kLinks =
    R"({"revision":7,"website":"https://www.example.test/","forum":"https://forum.example.test/"})";

// A published release, the operator's keys and payloads, and the flags that
// hand them to devserver: the control document signed beforehand by the
// publish binary, the others signed by devserver at start.
struct World {
  // Declared first, so the folder exists before the constructor body fills it and is removed after
  // the other members are gone. args holds paths into it, so a server started with them must end
  // before the World does.
  TempDir dir{"dg-world"};
  clientdist::Manifest manifest;
  std::string chunk;                              // the bytes of the first chunk of game.exe
  std::string releaseKey, controlKey, realmsKey;  // public keys
  std::vector<std::string> args;

  // The steps depend on each other: the keys come before the release that is signed with one, the
  // release before the copy of its status, and the control payload before the publish binary signs
  // it.
  World() {
    std::string game;
    // Whole numbered lines are added until the text has 10000 bytes: 10 of 7 bytes, 90 of 8, 900
    // of 9 and 111 of 10 make exactly that. At a chunk size of 4096 the file needs more than one
    // chunk, and the numbering keeps their contents different.
    for (int i = 0; game.size() < 10000; ++i) game += fmt::format("line {}\n", i);
    dir.writeFile("src/game.exe", game);
    dir.writeFile("src/data/a.bin", "payload");
    makeKeys("release");
    makeKeys("control");
    makeKeys("realms");
    publish::ReleaseOptions o;
    o.seed = *publish::readPrivateKey(dir.join("release.key"));
    o.source = dir.join("src");
    o.out = dir.join("tree");
    o.version = "1.0.0";
    o.entry = "game.exe";
    o.chunkSize = 4096;
    manifest = publish::publishRelease(o).value();
    chunk = game.substr(0, 4096);
    // v2.payload states the size and digest of these same 3000 bytes, so the two places must
    // change together. The range test fetches the end of this file.
    dir.writeFile("tree/launchers/VHM-Launcher-255.exe", std::string(3000, 'L'));
    // devserver gets this copy through --release-status. A test can rewrite it to change the login
    // state while tree/status.json keeps its published bytes.
    dir.writeFile("status.json", dir.readFile("tree/status.json"));
    releaseKey = *publish::readPublicKey(dir.join("release.pub"));
    controlKey = *publish::readPublicKey(dir.join("control.pub"));
    realmsKey = *publish::readPublicKey(dir.join("realms.pub"));

    // Doubled braces come out of fmt as single ones. json::encode supplies the quotes around the
    // notice and escapes its line breaks, which may not stand raw in a JSON string. The document
    // is valid from a minute ago until a day from now.
    dir.writeFile("control.payload",
                  fmt::format(R"({{
      "schema": 1, "revision": 7,
      "issuedAt": "{}", "expiresAt": "{}",
      "website": "https://www.example.test/", "notice": {},
      "mirrors": ["https://127.0.0.1/webroot"]
    }})",
                              rfc3339In(-60), rfc3339In(86400), base::json::encode(kNotice)));
    // Single quotes keep a temp path with spaces in one piece, and 2>&1 puts error messages in the
    // same stream as normal output.
    std::string cmd = fmt::format("'{}' sign-control --key '{}' --payload '{}' --out '{}' 2>&1",
                                  DG_PUBLISH_BINARY, dir.join("control.key"),
                                  dir.join("control.payload"), dir.join("control.json"));
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;

    using duskgate::routeRoot;
    // Four braces in the format string leave two in the file, so {{{{issuedAt}}}} is written as
    // {{issuedAt}}, a placeholder for devserver to fill in before it signs. The single {} pairs
    // are filled here, with three different route roots as mirrors and the first one again for the
    // package URL.
    dir.writeFile("v2.payload",
                  fmt::format(R"({{"schema":1,"revision":9,"issuedAt":"{{{{issuedAt}}}}",
      "expiresAt":"{{{{expiresAt}}}}","website":"","notice":"",
      "mirrors":["{}","{}","{}"],
      "launcher":{{"version":"2.55.0","sequence":255,"url":"{}/launchers/VHM-Launcher-255.exe",
        "sha256":"{}","size":3000,"required":false}}}})",
                              routeRoot(1), routeRoot(2), routeRoot(3), routeRoot(1),
                              base::sha256Hex(std::string(3000, 'L'))));
    // This text does not pass through fmt, so its placeholders are written as they will stand in
    // the file. The port has no quotes because it must become a JSON number.
    dir.writeFile("realms.payload", R"({"schema":1,"revision":2,"issuedAt":"{{issuedAt}}",
      "expiresAt":"{{expiresAt}}",
      "servers":[{"id":"main-1","name":"主服","ip":"{{realmIP}}","port":{{realmPort}}}]})");
    // Signed with the control key: the flags below give no separate key for it, and the test
    // verifies it with controlKey.
    dir.writeFile("regional.payload", R"({"schema":1,"expiresAt":"{{expiresAt}}",
      "regionURL":"https://cdn.veyrholm-qj.example/regional/region",
      "mainland":"https://cn-mirror.veyrholm-qj.example/webroot",
      "overseas":"https://tw-mirror.veyrholm-qj.example/webroot"})");
    dir.writeFile("links.json", kLinks);
    dir.writeFile("announcements.json", kAnnouncements);

    // A --document file is already finished, while a --payload is signed at start and needs the
    // matching key flag. The release key is not passed, since the tree was signed when it was
    // published. The lockout test spends its failed logins on dave, so alice can still log in
    // afterwards.
    args = {"--tree",           dir.join("tree"),
            "--release-status", dir.join("status.json"),
            "--account",        "alice:secret1",
            "--account",        "dave:secret2",
            "--control-key",    dir.join("control.key"),
            "--realms-key",     dir.join("realms.key"),
            "--document",       "control=" + dir.join("control.json"),
            "--document",       "links=" + dir.join("links.json"),
            "--document",       "announcements=" + dir.join("announcements.json"),
            "--payload",        "control-v2=" + dir.join("v2.payload"),
            "--payload",        "realms=" + dir.join("realms.payload"),
            "--payload",        "regional=" + dir.join("regional.payload")};
  }

  // keygen returns an error, so false means success. The check sits in a void method because the
  // ASSERT macros cannot be used in a constructor.
  void makeKeys(const std::string& name) {
    ASSERT_FALSE(publish::keygen(dir.join(name + ".key"), dir.join(name + ".pub")));
  }

  // The release's identity, used both as the value of the X-Realm-Release header and as the name
  // of its manifest file.
  std::string release() const { return manifest.Identity; }
};

class DevServerTest : public ::testing::Test {
 protected:
  // The order of these members matters: the server needs the world's args and the client needs the
  // server. They are destroyed in reverse, so the process is stopped before its files are removed.
  // Every test gets a new set, so accounts, tokens and log lines do not carry over.
  World world;
  DevServerProcess server{world.args};
  std::shared_ptr<net::HttpsClient> client = server.client();

  // A transport error is recorded as a test failure and gives an empty Response, so the caller can
  // go on to its own checks. An HTTP error status is an ordinary result here and is left to the
  // caller to judge.
  net::Response fetch(const std::string& url,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      const std::string& method = "GET", std::string body = "") {
    net::Request req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers);
    req.body = std::move(body);
    base::Result<net::Response> r = client->fetch(base::Context::background(), req);
    EXPECT_TRUE(r) << url << ": " << r.error().message();
    return r ? *r : net::Response{};
  }

  // Sends to the realm server; path starts with a slash and is appended to its base URL.
  net::Response post(const std::string& path, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return fetch(server.info().Realm + path, std::move(headers), "POST", body);
  }

  // The last member stays empty because the release travels in the X-Realm-Release header; one
  // refusal case shows that a "release" member in the body is answered with 400.
  static std::string credentials(std::string_view user, std::string_view pass,
                                 std::string_view invite = "") {
    duskgate::loginInput in{std::string(user), std::string(pass), std::string(invite), ""};
    return base::json::encode(in);
  }

  // Sends the current release along, without which the realm answers 426. Returns "" after
  // recording a failure, so a caller's later use of the token fails too.
  std::string login(std::string_view user, std::string_view pass) {
    net::Response r =
        post("/realm/v1/login", credentials(user, pass), {{"X-Realm-Release", world.release()}});
    EXPECT_EQ(r.status, 200) << r.body;
    base::Result<std::string> token = duskgate::parseRealmToken(r.body);
    EXPECT_TRUE(token) << r.body;
    return token ? *token : "";
  }
};

TEST_F(DevServerTest, AccountsRegisterLogInAndOut) {
  // The release answer must equal the published status byte for byte; the copy devserver reads
  // still has the same content in this test.
  net::Response release = fetch(server.info().Realm + "/realm/v1/release");
  EXPECT_EQ(release.status, 200);
  EXPECT_EQ(release.body, world.dir.readFile("tree/status.json"));

  // Registering needs no release header and answers 201, but the token comes only from the login
  // that follows.
  EXPECT_EQ(post("/realm/v1/register", credentials("bob", "hunter2")).status, 201);
  std::string token = login("bob", "hunter2");
  EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // A second login gets a token of its own instead of the first one again.
  EXPECT_NE(login("bob", "hunter2"), token);

  std::string bearer = "Bearer " + token;
  // Logout goes by the Authorization header, and the credentials in the body are empty. The first
  // call ends the token, so the same call again gets 401.
  EXPECT_EQ(post("/realm/v1/logout", credentials("", ""), {{"Authorization", bearer}}).status, 204);
  EXPECT_EQ(post("/realm/v1/logout", credentials("", ""), {{"Authorization", bearer}}).status, 401);
}

TEST_F(DevServerTest, EveryRefusalStatusIsReachable) {
  const std::string rel = world.release();
  // An empty release means that the header is left out. The limits are tested just past their edge
  // where that is practical: "ab" is one character short of 3, and "abcdefghijkl" has 12 where 11
  // are allowed. A taken name and an unknown invite both answer 409.
  struct Case {
    std::string name, path, body, release;
    int status;
  };
  // In order: the 429 needs the failures before it, the 503 comes last.
  const std::vector<Case> cases = {
      {"malformed body", "/realm/v1/login", "{\"username\":", rel, 400},
      {"member the realm does not know", "/realm/v1/login",
       R"({"username":"alice","password":"secret1","release":"x"})", rel, 400},
      {"password under 3 characters", "/realm/v1/login", credentials("alice", "ab"), rel, 400},
      {"wrong password", "/realm/v1/login", credentials("alice", "wrong1"), rel, 401},
      {"unknown user", "/realm/v1/login", credentials("nobody", "secret1"), rel, 401},
      {"no release header", "/realm/v1/login", credentials("alice", "secret1"), "", 426},
      {"another release", "/realm/v1/login", credentials("alice", "secret1"), std::string(64, 'f'),
       426},
      {"body over 4096 bytes", "/realm/v1/login", credentials("alice", std::string(5000, 'p')), rel,
       413},
      {"name taken", "/realm/v1/register", credentials("alice", "secret1"), "", 409},
      {"unknown invite", "/realm/v1/register", credentials("erin", "secret1", "NOPE"), "", 409},
      {"name over 11 characters", "/realm/v1/register", credentials("abcdefghijkl", "secret1"), "",
       400},
      {"registration naming another release", "/realm/v1/register", credentials("erin", "secret1"),
       std::string(64, 'f'), 426},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // Sending an empty header would be a different request from sending none, and the "no release
    // header" case needs none.
    if (!c.release.empty()) headers.emplace_back("X-Realm-Release", c.release);
    net::Response r = post(c.path, c.body, headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }

  // Five wrong passwords for one account are each answered with 401. The sixth attempt has the
  // right password and still gets 429, so the block goes by the earlier failures and not by what
  // is sent now.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(
        post("/realm/v1/login", credentials("dave", "wrong"), {{"X-Realm-Release", rel}}).status,
        401);
  }
  EXPECT_EQ(
      post("/realm/v1/login", credentials("dave", "secret2"), {{"X-Realm-Release", rel}}).status,
      429);

  // The release status is read on every request: closing login takes effect at once.
  clientdist::Status closed = clientdist::ParseStatus(world.dir.readFile("status.json")).value();
  // Only Login changes; the other members keep their published values, so the release header still
  // matches.
  closed.Login = false;
  world.dir.writeFile("status.json", base::json::encode(closed));
  // Account, password and release are all valid here, so the closed login is the one reason left
  // for a refusal.
  EXPECT_EQ(
      post("/realm/v1/login", credentials("alice", "secret1"), {{"X-Realm-Release", rel}}).status,
      503);

  std::vector<DevServerLogEntry> log = server.log();
  ASSERT_FALSE(log.empty());
  // The request just made is the newest entry, so nothing else may be sent between it and reading
  // the log.
  EXPECT_EQ(log.back().Status, 503);
  EXPECT_EQ(log.back().Note, "login is closed");
}

// The launcher's own realm client against devserver: a token it accepts,
// and devserver's refusals turned into the player's texts.
TEST_F(DevServerTest, LauncherRealmClientReadsAnswers) {
  duskgate::launcherConfig cfg;
  // The client is set up as the launcher would do it, with only the server address and the CA
  // taken from the running devserver.
  cfg.Server = server.info().Realm;
  cfg.TrustedCA = server.info().CA;
  base::Result<std::shared_ptr<duskgate::remoteRealm>> realm = duskgate::remote(cfg);
  ASSERT_TRUE(realm) << realm.error().message();
  auto ctx = base::Context::background();

  // The four values are user name, password, invite and release, in that order.
  base::Result<std::string> token = (*realm)->request(ctx, duskgate::kRealmLoginPath, "",
                                                      {"alice", "secret1", "", world.release()});
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->size(), 64u);
  // Logout passes the token and an empty input, the counterpart of the empty credentials in the
  // raw request test.
  EXPECT_TRUE((*realm)->request(ctx, duskgate::kRealmLogoutPath, *token, {}).has_value());

  // Good credentials with no release: devserver's 426 must come back as errVersionSwitched, not as
  // a login failure.
  base::Result<std::string> stale =
      (*realm)->request(ctx, duskgate::kRealmLoginPath, "", {"alice", "secret1", "", ""});
  EXPECT_TRUE(base::is(stale.error(), duskgate::errVersionSwitched));
  // "nope!" is long enough to pass the minimum of 3 characters, so the refusal is about the
  // credentials and not the form of the input.
  base::Result<std::string> wrong = (*realm)->request(ctx, duskgate::kRealmLoginPath, "",
                                                      {"alice", "nope!", "", world.release()});
  EXPECT_EQ(wrong.error().message(), duskgate::kRealmBadCredentials);
  // alice already exists through the --account flag, so the realm answers with a conflict.
  base::Result<std::string> taken =
      (*realm)->request(ctx, duskgate::kRealmRegisterPath, "", {"alice", "secret1", "", ""});
  EXPECT_EQ(taken.error().message(), duskgate::kRealmConflict);
  base::Result<std::string> created =
      (*realm)->request(ctx, duskgate::kRealmRegisterPath, "", {"frank", "secret3", "", ""});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, "");  // 201 carries no token
}

// The target is a path, not the host and port that CONNECT usually names, because the path selects
// the tunnel. The empty line at the end completes the head.
std::string connectHead(std::string_view path, std::string_view token) {
  return fmt::format("CONNECT {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n",
                     path, token);
}

TEST_F(DevServerTest, BytesGoBothWaysThroughBothTunnels) {
  // One token opens both tunnels; a tunnel does not use it up.
  std::string token = login("alice", "secret1");
  for (std::string path : {"/realm/tunnel/lobby", "/realm/tunnel/world"}) {
    // Each path gets its own connection, closed at the end of the loop pass, which is what later
    // produces its tunnel-closed entry.
    RawTlsConnection conn(server.info().RealmPort, server.caPem());
    ASSERT_FALSE(conn.write(connectHead(path, token)));
    base::Result<std::string> head = conn.readUntil("\r\n\r\n");
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_THAT(*head, StartsWith("HTTP/1.1 200 "));
    // Bytes sent before the echo of earlier ones came back, and a second round.
    for (std::string message : {path + " first", std::string(10000, 'x')}) {
      ASSERT_FALSE(conn.write(message));
      std::string echoed;
      // An echo may arrive in several pieces, above all the one of 10000 bytes, so reading goes on
      // until as many bytes are back as were sent.
      while (echoed.size() < message.size()) {
        base::Result<std::string> more = conn.readSome();
        ASSERT_TRUE(more) << more.error().message();
        echoed += *more;
      }
      EXPECT_EQ(echoed, message);
    }
  }
  // The server notices a closed connection in its own time, so the log is read only once both
  // tunnels are recorded as closed.
  std::vector<DevServerLogEntry> log = server.logOnceTunnelsClosed(2);
  for (const DevServerLogEntry& e : log) {
    if (e.Event != "tunnel-closed") continue;
    // An echo returns what it gets, so both byte counts must agree whatever the sizes were.
    EXPECT_EQ(e.BytesIn, e.BytesOut);
    EXPECT_EQ(e.Authorization, "Bearer " + token);
    EXPECT_EQ(e.Alpn, "http/1.1");
  }
}

TEST_F(DevServerTest, TunnelRefusals) {
  std::string token = login("alice", "secret1");
  // alpn lists the protocols offered in the TLS handshake; an empty list offers none. The status
  // line ends in a space so that the whole code is compared.
  struct Case {
    std::string name, request;
    std::vector<std::string> alpn;
    std::string statusLine;
  };
  // The ALPN cases and the unknown tunnel carry a valid token, so the fault they are named after
  // is the only one. The GET case has no token and still expects 405, so the method is judged
  // before the token.
  const std::vector<Case> cases = {
      {"no token",
       "CONNECT /realm/tunnel/lobby HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       {"http/1.1"},
       "HTTP/1.1 401 "},
      {"unknown token",
       connectHead("/realm/tunnel/lobby", std::string(64, 'a')),
       {"http/1.1"},
       "HTTP/1.1 401 "},
      {"no ALPN", connectHead("/realm/tunnel/world", token), {}, "HTTP/1.1 400 "},
      {"another protocol offered only",
       connectHead("/realm/tunnel/world", token),
       {"h2"},
       "HTTP/1.1 400 "},
      {"unknown tunnel", connectHead("/realm/tunnel/chat", token), {"http/1.1"}, "HTTP/1.1 404 "},
      {"tunnel path without CONNECT",
       "GET /realm/tunnel/lobby HTTP/1.1\r\nHost: x\r\n\r\n",
       {"http/1.1"},
       "HTTP/1.1 405 "},
  };
  for (const Case& c : cases) {
    // A new connection per case, since the protocol is settled in the handshake and cannot be
    // changed afterwards.
    RawTlsConnection conn(server.info().RealmPort, server.caPem(), c.alpn);
    ASSERT_FALSE(conn.write(c.request)) << c.name;
    base::Result<std::string> head = conn.readUntil("\r\n\r\n");
    ASSERT_TRUE(head) << c.name << ": " << head.error().message();
    EXPECT_THAT(*head, StartsWith(c.statusLine)) << c.name;
  }
}

TEST_F(DevServerTest, PlatformCallsAreAnsweredAndRecorded) {
  // A path outside /realm/ is answered by a general reply that names the path without its query,
  // while the log keeps the whole target.
  net::Response r = fetch(server.info().Realm + "/api/v2/profile?id=7",
                          {{"Authorization", "Bearer relay-token"}, {"Cookie", "sid=1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("\"path\":\"/api/v2/profile\""));
  std::vector<DevServerLogEntry> log = server.log();
  ASSERT_FALSE(log.empty());
  // Valid only until the next request: the two fetches further down add entries of their own.
  const DevServerLogEntry& e = log.back();
  EXPECT_EQ(e.Target, "/api/v2/profile?id=7");
  // The port belongs in the Host value because the server does not listen on the default HTTPS
  // port.
  EXPECT_EQ(e.Host, fmt::format("127.0.0.1:{}", server.info().RealmPort));
  EXPECT_EQ(e.Authorization, "Bearer relay-token");
  EXPECT_EQ(e.Cookies, std::vector<std::string>{"sid=1"});

  // Paths under /realm/ do not get the general reply: an unknown one is 404, and a known one asked
  // with the wrong method is 405.
  EXPECT_EQ(fetch(server.info().Realm + "/realm/v2/other").status, 404);
  EXPECT_EQ(fetch(server.info().Realm + "/realm/v1/login").status, 405);
}

TEST_F(DevServerTest, SignedDocumentsVerifyWithTheLaunchersVerifiers) {
  const testsupport::DevServerInfo& info = server.info();
  // Taken after the fixture has started the server, so a document signed at start does not appear
  // to be issued in the future. All verifications below use this one time.
  base::Time t = now();

  net::Response control = fetch(info.Control + "/launcher/v1/policy");
  ASSERT_EQ(control.status, 200);
  // A finished document must be served byte for byte; a change in its bytes could break the
  // signature made by the publish binary.
  EXPECT_EQ(control.body, world.dir.readFile("control.json"));
  base::Result<launchercontrol210::Document> doc =
      launchercontrol210::ParseAndVerify(control.body, world.controlKey, t);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Revision, 7u);
  EXPECT_EQ(doc->Notice, kNotice);

  net::Response v2 = fetch(info.Control + "/launcher/v2/policy");
  // The control server and the route tree offer the v2 policy under different paths, and both must
  // give the same bytes.
  EXPECT_EQ(fetch(info.Routes + "/launcher/v2/policy.json").body, v2.body);
  base::Result<launchercontrol210::Document> v2doc =
      launchercontrol210::ParseAndVerify(v2.body, world.controlKey, t);
  ASSERT_TRUE(v2doc) << v2doc.error().message();
  // The stricter check runs only in builds where threeUpdates251 holds. It returns an error, so
  // false means the policy is accepted.
  if (duskgate::threeUpdates251()) {
    EXPECT_FALSE(duskgate::validateActivePolicy251(*v2doc));
  }

  net::Response realms = fetch(info.Control + "/launcher/v1/realms");
  // The realm directory has its own key; the control key would not verify it.
  base::Result<launchercontrol210::RealmDirectory> dir =
      launchercontrol210::ParseAndVerifyRealmDirectory(realms.body, world.realmsKey, t);
  ASSERT_TRUE(dir) << dir.error().message();
  ASSERT_EQ(dir->Servers.size(), 1u);
  // Shows that {{realmIP}} and {{realmPort}} were replaced with the address the realm server
  // really listens on.
  EXPECT_EQ(dir->Servers[0].URL(), info.Realm);

  net::Response regional = fetch(info.Content + "/regional/policy.json");
  base::Result<regionalcdn::Policy> policy =
      regionalcdn::Verify(regional.body, world.controlKey, t);
  ASSERT_TRUE(policy) << policy.error().message();
  net::Response region = fetch(info.Content + "/regional/region");
  // The region answer is not signed. It must not be cached, since a client's region can change
  // between two requests.
  EXPECT_EQ(region.body, R"({"region":"TW"})");
  EXPECT_EQ(region.header("Cache-Control"), "no-store");
  EXPECT_EQ(region.header("Content-Type"), "application/json");

  // The unsigned extras, read by the launcher's own code against the policy.
  std::string controlURL = info.Control + "/launcher/v1/policy";
  // The links carry no signature, so the reader is also given the revision and body of the control
  // document that was verified above.
  duskgate::launcherPlayerLinks links = duskgate::fetchLauncherPlayerLinks(
      base::Context::background(), *client, controlURL, doc->Revision, control.body);
  EXPECT_EQ(links.Website, "https://www.example.test/");
  EXPECT_EQ(links.Forum, "https://forum.example.test/");
  std::vector<duskgate::nativeAnnouncement241> announcements =
      duskgate::fetchNativeAnnouncements241(base::Context::background(), *client, controlURL, *doc);
  // The two entries match the two blocks of the notice in the signed document.
  ASSERT_EQ(announcements.size(), 2u);
  EXPECT_EQ(announcements[1].Title, "新活動");
}

TEST_F(DevServerTest, RouteTreeServesChunksWithRanges) {
  const std::string routes = server.info().Routes;
  const clientdist::Chunk& first = world.manifest.Files[1].Chunks[0];  // game.exe sorts after data/
  ASSERT_EQ(world.manifest.Files[1].Path, "game.exe");
  // A chunk is addressed by the hex form of its digest, so its content can be checked against its
  // own name.
  const std::string url = routes + "/chunks/" + first.SHA256.hex();
  const std::string size = std::to_string(world.chunk.size());

  net::Response whole = fetch(url);
  EXPECT_EQ(whole.status, 200);
  // Compares with the digest from the signed manifest, not with a digest the server states.
  EXPECT_EQ(base::sha256Hex(whole.body), first.SHA256);
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

  struct Case {
    std::string range;
    int status;
    std::string contentRange, body;
  };
  // The chunk has 4096 bytes, numbered 0 to 4095. "4000-" gives the last 96 and "-3" gives 4093 to
  // 4095. An end past the chunk is cut back, so 4090-9999 gives 6 bytes. A start at 4096 is just
  // past the end and gets 416 with only the size. Two ranges at once, or a unit other than bytes,
  // are ignored and give the whole chunk with 200.
  const std::vector<Case> cases = {
      {"bytes=2-5", 206, "bytes 2-5/" + size, world.chunk.substr(2, 4)},
      {"bytes=4000-", 206, "bytes 4000-4095/" + size, world.chunk.substr(4000)},
      {"bytes=-3", 206, "bytes 4093-4095/" + size, world.chunk.substr(4093)},
      {"bytes=4090-9999", 206, "bytes 4090-4095/" + size, world.chunk.substr(4090)},
      {"bytes=4096-", 416, "bytes */" + size, ""},
      {"bytes=0-1,5-6", 200, "", world.chunk},
      {"pages=1-2", 200, "", world.chunk},
  };
  for (const Case& c : cases) {
    net::Response r = fetch(url, {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
    // For 416 only the status and Content-Range matter, so its body is not compared.
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
  }

  // HEAD must state the length that GET would send, yet send no body.
  net::Response head = fetch(url, {}, "HEAD");
  EXPECT_EQ(head.header("Content-Length"), size);
  EXPECT_EQ(head.body, "");

  net::Response manifest = fetch(routes + "/manifests/" + world.release() + ".json");
  // The manifest is verified with the release key, which devserver never received, so the
  // signature must be the one made when publishing.
  base::Result<clientdist::Manifest> verified = clientdist::Verify(manifest.body, world.releaseKey);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->Identity, world.release());
  // channel.json is another name for the tree's status, not for the copy given by
  // --release-status.
  EXPECT_EQ(fetch(routes + "/channel.json").body, world.dir.readFile("tree/status.json"));
  // The package has 3000 bytes, so a range from 1000 leaves 2000.
  net::Response package =
      fetch(routes + "/launchers/VHM-Launcher-255.exe", {{"Range", "bytes=1000-"}});
  EXPECT_EQ(package.status, 206);
  EXPECT_EQ(package.body, std::string(2000, 'L'));
}

TEST_F(DevServerTest, BadInputGetsAStatusAndNeverEscapesTheTree) {
  // A link inside the tree that points out of it; following it would give the content of a system
  // file.
  ASSERT_EQ(::symlink("/etc/passwd", world.dir.join("tree/escape").c_str()), 0);
  // This file lies beside the tree folder, just where "/webroot/../outside.txt" would lead if the
  // dots were followed.
  world.dir.writeFile("outside.txt", "secret");
  // Connection: close makes the server end the connection after its answer, so readToEnd returns.
  auto get = [](std::string target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  };
  struct Case {
    std::string name, request, statusLine;
  };
  // A target that is malformed or tries to climb out is refused with 400 before it is looked up; a
  // well-formed one that names no servable file gets 404. The head of over 20000 bytes passes
  // 16384, and the announced 2000000 bytes pass 1048576. No body follows that request, so the
  // refusal must come from Content-Length alone.
  const std::vector<Case> cases = {
      {"garbage", "\x16\x03garbage\r\n\r\n", "HTTP/1.1 400 "},
      {"no version", "GET /webroot/status.json\r\n\r\n", "HTTP/1.1 400 "},
      {"dot-dot", get("/webroot/../outside.txt"), "HTTP/1.1 400 "},
      {"encoded dot-dot", get("/webroot/%2e%2E/outside.txt"), "HTTP/1.1 400 "},
      {"encoded slash", get("/webroot/..%2Foutside.txt"), "HTTP/1.1 400 "},
      {"encoded backslash", get("/webroot/..%5Coutside.txt"), "HTTP/1.1 400 "},
      {"raw backslash", get("/webroot/..\\outside.txt"), "HTTP/1.1 400 "},
      {"encoded NUL", get("/webroot/status.json%00.txt"), "HTTP/1.1 400 "},
      {"bad escape", get("/webroot/%zz"), "HTTP/1.1 400 "},
      {"absolute form", get("https://127.0.0.1/webroot/status.json"), "HTTP/1.1 400 "},
      {"link inside the tree", get("/webroot/escape"), "HTTP/1.1 404 "},
      {"folder", get("/webroot/chunks"), "HTTP/1.1 404 "},
      {"empty segment", get("/webroot/chunks//x"), "HTTP/1.1 404 "},
      {"unknown path", get("/elsewhere"), "HTTP/1.1 404 "},
      {"unknown method",
       "BREW /webroot/status.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 "},
      {"head over 16 KiB",
       "GET /webroot/status.json HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"body over 1 MiB",
       "POST /webroot/status.json HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 "},
  };
  for (const Case& c : cases) {
    RawTlsConnection conn(server.info().ContentPort, server.caPem());
    ASSERT_FALSE(conn.write(c.request)) << c.name;
    std::string answer = conn.readToEnd();
    EXPECT_THAT(answer, StartsWith(c.statusLine)) << c.name;
    // "secret" is the content of outside.txt, and "root:" is how an entry of the linked system
    // file would begin; neither may show up in an answer, whatever its status.
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("secret"))) << c.name;
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("root:"))) << c.name;
  }
  // Every refusal left a line.
  std::vector<DevServerLogEntry> log = server.log();
  // One entry of 400 or above per case. The count has to be taken before the random requests
  // below, which would add more.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const DevServerLogEntry& e) { return e.Status >= 400; }),
            long(cases.size()));

  // Random bytes, as a request line or as a whole request, on every port:
  // each is refused or dropped and the server goes on (it must still exit
  // cleanly when the fixture stops it).
  std::mt19937 random(179);
  auto bytes = [&random](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(random() & 0xff);
    return s;
  };
  for (uint16_t port :
       {server.info().RealmPort, server.info().ContentPort, server.info().ControlPort}) {
    for (int i = 0; i < 10; ++i) {
      RawTlsConnection conn(port, server.caPem());
      // Even rounds send 1 to 300 raw bytes and an empty line; odd rounds put 1 to 40 random bytes
      // into the target of an otherwise proper request, which gets past the first parsing step
      // more often.
      std::string request = i % 2 == 0 ? bytes(1 + random() % 300) + "\r\n\r\n"
                                       : "GET /" + bytes(1 + random() % 40) +
                                             " HTTP/1.1\r\nConnection: close\r\n\r\n";
      ASSERT_FALSE(conn.write(request));
      std::string answer = conn.readToEnd();
      // An empty answer means the connection was dropped, which is allowed; an answer that is
      // given must be a 4xx and not a server error.
      if (!answer.empty()) {
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 4")) << i;
      }
    }
  }
  // Ordinary requests must still succeed after the random ones, on the content port and on the
  // realm port.
  EXPECT_EQ(fetch(server.info().Routes + "/status.json").status, 200);
  EXPECT_EQ(fetch(server.info().Realm + "/realm/v1/release").status, 200);
}

// A script file and flags together: a failure that happens once, a stalled
// and a cut body, a greeting and a cut in a tunnel, invites.
TEST(DevServerScriptTest, ScriptedFaults) {
  TempDir dir("dg-script");
  // The identity of 64 letters a is what the login requests below must send as their release.
  std::string status = base::json::encode(
      clientdist::Status{std::string(64, 'a'), true, true, true, "hello notice"});
  dir.writeFile("tree/status.json", status);
  dir.writeFile("tree/manifests/x.json", std::string(100, 'm'));
  // The login rule has "times" 1, so it fails one request and then steps aside; the other rules
  // have no such limit. The content rules name their server, while the realm rules do without.
  // ONCE-1 is the only invite, and registerStatus changes the usual 201 into 200.
  dir.writeFile("script.json", R"({
    "accounts": [{"username": "alice", "password": "secret1"}],
    "requireInvite": true, "invites": ["ONCE-1"], "registerStatus": 200,
    "rules": [
      {"path": "/realm/v1/login", "status": 500, "times": 1},
      {"server": "content", "path": "/webroot/status.json", "stallAfterBytes": 5, "stallMs": 30},
      {"server": "content", "prefix": "/webroot/manifests/", "cutAfterBytes": 10},
      {"path": "/realm/tunnel/world", "greeting": "HELLO", "cutAfterBytes": 4}
    ]})");
  // --fail adds another rule from the command line, so this also shows that a script and flags
  // work together.
  DevServerProcess server({"--tree", dir.join("tree"), "--script", dir.join("script.json"),
                           "--fail", "/launcher/v1/policy=503"});
  std::shared_ptr<net::HttpsClient> client = server.client();
  // An empty body means GET, otherwise POST. The result is returned unchecked because one of the
  // requests below is meant to fail.
  auto send = [&](const std::string& url, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request req{body.empty() ? "GET" : "POST", url, std::move(headers), body};
    return client->fetch(base::Context::background(), req);
  };
  const std::string realm = server.info().Realm;
  auto creds = [](std::string u, std::string p, std::string i) {
    return base::json::encode(duskgate::loginInput{u, p, i, ""});
  };
  std::vector<std::pair<std::string, std::string>> release = {
      {"X-Realm-Release", std::string(64, 'a')}};

  // The same request twice: the first uses up the scripted failure, the second reaches the real
  // login.
  EXPECT_EQ(send(realm + "/realm/v1/login", creds("alice", "secret1", ""), release)->status, 500);
  base::Result<net::Response> login =
      send(realm + "/realm/v1/login", creds("alice", "secret1", ""), release);
  ASSERT_EQ(login->status, 200);
  std::string token = duskgate::parseRealmToken(login->body).value();

  // Invites are required, so leaving the code out is a bad request with 400, unlike a wrong or
  // spent code, which is a conflict with 409.
  EXPECT_EQ(send(realm + "/realm/v1/register", creds("bob", "secret1", ""))->status, 400);
  base::Result<net::Response> reg =
      send(realm + "/realm/v1/register", creds("bob", "secret1", "ONCE-1"));
  EXPECT_EQ(reg->status, 200);
  // With status 200 a registration also hands out a token, which the 201 answer does not.
  EXPECT_TRUE(duskgate::parseRealmToken(reg->body));
  // bob used ONCE-1 up, so it no longer works for carl.
  EXPECT_EQ(send(realm + "/realm/v1/register", creds("carl", "secret1", "ONCE-1"))->status, 409);

  // The 30 ms pause after 5 bytes only delays the body; it must still arrive whole.
  base::Result<net::Response> stalled = send(server.info().Routes + "/status.json");
  ASSERT_TRUE(stalled) << stalled.error().message();
  EXPECT_EQ(stalled->body, status);
  // Only 10 of the 100 bytes arrive, and the client must report an error instead of a short body.
  base::Result<net::Response> cut = send(server.info().Routes + "/manifests/x.json");
  EXPECT_FALSE(cut) << "a body cut short of its length must fail the read";
  EXPECT_EQ(send(server.info().Control + "/launcher/v1/policy")->status, 503);

  RawTlsConnection conn(server.info().RealmPort, server.caPem());
  ASSERT_FALSE(conn.write(connectHead("/realm/tunnel/world", token)));
  base::Result<std::string> head = conn.readUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_THAT(*head, StartsWith("HTTP/1.1 200 "));
  ASSERT_FALSE(conn.write("abcdefgh"));
  // Of the 8 bytes sent, 4 come back before the cut. The greeting goes out first and does not
  // count towards the 4.
  EXPECT_EQ(conn.readToEnd(), "HELLOabcd");

  // The tunnel's entry may be written a little after the client sees the end, so the log is read
  // again until it is there.
  std::vector<DevServerLogEntry> log = server.logOnce([](const auto& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const DevServerLogEntry& e) { return e.Event == "tunnel-closed"; });
  });
  // The first entry belongs to the first login, which the script failed; the last one belongs to
  // the tunnel, which was used last.
  EXPECT_EQ(log.front().Note, "scripted failure");
  EXPECT_EQ(log.back().Note, "cut after 4 bytes");
}

TEST(DevServerStartTest, BadFlagsAndDocumentsAreRefusedAtStart) {
  TempDir dir("dg-start");
  ASSERT_FALSE(publish::keygen(dir.join("k.key"), dir.join("k.pub")));
  // The misspelt member is deliberate: an unknown name in a script must stop the start instead of
  // being skipped.
  dir.writeFile("typo.json", R"({"rules":[{"stauts":500}]})");
  // Issued two hours ago and expired one hour ago, so only its dates are out of order.
  dir.writeFile("expired.json", fmt::format(
                                    R"({{"schema":1,"revision":1,"issuedAt":"{}","expiresAt":"{}",
    "website":"","notice":"","mirrors":["https://a.example.test/webroot"]}})",
                                    rfc3339In(-7200), rfc3339In(-3600)));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // Mistakes in flags or in the script end with code 2, and problems with keys or documents with
  // code 1. Three cases use the expired payload, and two of them are refused over the key instead,
  // so the key is looked at before the dates.
  const std::vector<Case> cases = {
      {"unknown flag", {"--bogus", "1"}, 2, "unknown flag --bogus"},
      {"misspelt script member", {"--script", dir.join("typo.json")}, 2, "stauts"},
      {"payload without its key",
       {"--payload", "control=" + dir.join("expired.json")},
       1,
       "needs --control-key"},
      {"expired payload",
       {"--control-key", dir.join("k.key"), "--payload", "control=" + dir.join("expired.json")},
       1,
       "would be refused"},
      {"public key as the signing key",
       {"--control-key", dir.join("k.pub"), "--payload", "control=" + dir.join("expired.json")},
       1,
       "holds a public key"},
      {"unknown document",
       {"--document", "menu=" + dir.join("typo.json")},
       1,
       "unknown document menu"},
  };
  for (const Case& c : cases) {
    // Runs devserver until it ends by itself, as none of these starts may lead to a running
    // server.
    testsupport::DevServerExit out = DevServerProcess::runToExit(c.args);
    EXPECT_EQ(out.code, c.code) << c.name << ": " << out.stderrText;
    // Only part of the message is compared, enough to show that the refusal names the actual
    // cause.
    EXPECT_THAT(out.stderrText, HasSubstr(c.message)) << c.name;
  }
}

}  // namespace
