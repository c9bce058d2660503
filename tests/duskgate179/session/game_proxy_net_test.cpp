// The game relay between a game played by the test and devserver as a real
// process: the tunnels' bytes, the platform requests as the realm sees them,
// the refusals, the slot limit, the realm's failures, and the ports freed on
// every way the relay ends.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "duskgate179/session/game_proxy.h"
#include "duskgate179/session/realm_api.h"
#include "net/errors.h"
#include "publish/publisher.h"
#include "support/devserver_process.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using testsupport::DevServerLogEntry;
using testsupport::DevServerProcess;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Every wait of the game's side ends after this; none should come close.
constexpr auto kWait = 10s;

// Binds port 0 so that the kernel picks an unused port, reads the number back and releases it on
// return. The number is therefore no reservation: another program can take it before the relay
// binds, which is why startRelay tries again.
uint16_t freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// Tries the bind that a relay would need, never listens, and gives the port back on return.
bool portFree(uint16_t port) {
  asio::io_context ioc;
  tcp::acceptor a(ioc);
  error_code ec;
  a.open(tcp::v4(), ec);
  // Without this option, connections of a stopped relay still in TIME_WAIT would make a freed port
  // look taken. A listening socket still makes the bind fail on Linux, and two probes at the same
  // moment don't disturb each other, because neither listens.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

// The game's side of one connection to a relay port.
class GameConn {
 public:
  // An open socket that connects only when asked.
  GameConn() { socket_.open(tcp::v4()); }
  // An error_code is true on failure, so EXPECT_FALSE means connected. A constructor can't use
  // ASSERT, so after a failed connect the object still exists and the test goes on.
  explicit GameConn(uint16_t port) : GameConn() { EXPECT_FALSE(connect(port)) << port; }

  error_code connect(uint16_t port) {
    return run([&](auto done) {
      socket_.async_connect({asio::ip::address_v4::loopback(), port},
                            [done](error_code ec) { done(ec); });
    });
  }

  // The view has to stay valid until the write ends. It does even for a temporary, because run
  // doesn't return before the handler has been called.
  error_code write(std::string_view bytes) {
    return run([&](auto done) {
      asio::async_write(socket_, asio::buffer(bytes), [done](error_code ec, size_t) { done(ec); });
    });
  }

  // Exactly n bytes, or what came before an error or the time ran out.
  std::string read(size_t n) {
    // The string has its full size before the read, as async_read fills exactly the buffer it is
    // given. If 5 bytes are wanted and the connection ends after 3, have is 3 and the result is
    // cut to those 3.
    std::string got(n, '\0');
    size_t have = 0;
    run([&](auto done) {
      asio::async_read(socket_, asio::buffer(got), [&, done](error_code ec, size_t k) {
        have = k;
        done(ec);
      });
    });
    got.resize(have);
    return got;
  }

  // True when the relay ends the connection in time; what came first goes
  // to *before.
  bool endsWithin(std::string* before = nullptr) {
    // Reads until an error. End of stream and a reset both count as an end; only run's own
    // timed_out means that the connection stayed open. The time limit applies to each read, not to
    // their sum.
    std::string got;
    error_code last;
    for (;;) {
      char buf[4096];
      size_t n = 0;
      last = run([&](auto done) {
        socket_.async_read_some(asio::buffer(buf), [&, done](error_code ec, size_t k) {
          n = k;
          done(ec);
        });
      });
      // Appended before the error is looked at, so that bytes handed over together with an error
      // would still be kept.
      got.append(buf, n);
      if (last) break;
    }
    if (before) *before = got;
    return last != asio::error::timed_out;
  }

  // Writes bytes while reading as many back.
  std::string echo(std::string_view bytes) {
    // Write and read run at the same time. With a large payload, writing everything first could
    // block for good: the echoed bytes fill the buffers on the way back, and then nothing more is
    // taken in.
    std::string got(bytes.size(), '\0');
    size_t have = 0;
    // Counts the two operations still open. done is called only by the second to end, so that run
    // never reports a finish while the other still uses the buffers and locals of this function.
    int pending = 2;
    error_code failed;
    run([&](auto done) {
      auto one = [&, done](error_code ec) {
        if (ec && !failed) failed = ec;
        if (--pending == 0) done(failed);
      };
      asio::async_write(socket_, asio::buffer(bytes), [one](error_code ec, size_t) { one(ec); });
      asio::async_read(socket_, asio::buffer(got), [&, one](error_code ec, size_t k) {
        have = k;
        one(ec);
      });
    });
    got.resize(have);
    return got;
  }

  // Sends the text as given, so a test can send heads that an HTTP library would refuse to write.
  // Bytes read past one response stay in buffer_ for the next call, which lets one connection
  // carry several requests.
  http::response<http::string_body> request(std::string_view text) {
    http::response<http::string_body> res;
    // A failed write or read is recorded as a test failure here, because the response returned is
    // then only a default or partial one.
    if (error_code ec = write(text)) {
      ADD_FAILURE() << "write: " << ec.message();
      return res;
    }
    error_code ec = run([&](auto done) {
      http::async_read(socket_, buffer_, res, [done](error_code ec, size_t) { done(ec); });
    });
    if (ec) ADD_FAILURE() << "read response: " << ec.message();
    return res;
  }

  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  // Turns one asynchronous operation into a blocking call with a time limit. start receives the
  // completion handler, begins the operation with it and returns; run then drives the context
  // until the handler was called or kWait has passed. Connects, reads and writes of this class all
  // go through here.
  template <class Start>
  error_code run(Start start) {
    bool finished = false;
    error_code result;
    // A context that ran out of work is stopped, and without restart the next run would return at
    // once without doing anything.
    ioc_.restart();
    start([&](error_code ec) {
      finished = true;
      result = ec;
    });
    // Returns as soon as no work is left, so an operation that ends quickly doesn't cost the full
    // wait.
    ioc_.run_for(kWait);
    if (finished) return result;
    error_code ignored;
    // The pending handler refers to locals here and to buffers of the caller. Cancelling and then
    // running the context until that handler has been called makes it safe to return.
    socket_.cancel(ignored);
    ioc_.restart();
    ioc_.run();
    // The handler itself saw operation_aborted. Callers get timed_out instead, which endsWithin
    // relies on to tell a live connection from an ended one.
    return asio::error::timed_out;
  }

  // Declared before socket_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  tcp::socket socket_{ioc_};
  boost::beast::flat_buffer buffer_;
};

// With seed 1 the bytes begin 1, 8, 15. Neighbours always differ, and the values repeat only after
// 256 bytes, so a lost or shifted byte shows in a comparison.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xff);
  return s;
}

// Takes what follows the last colon, so a bracketed IPv6 host would work too. Without a colon,
// npos + 1 wraps to 0 and the whole string is read as the number; text that isn't a number makes
// stoi throw.
uint16_t portOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Keeps the order of the log, so a test can compare the steps of one tunnel even when the other
// tunnel's lines lie between them. Several connections to the same port end up in one list.
std::vector<std::string> stagesOf(const std::vector<relayEvent198>& events,
                                  std::string_view tunnel) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.Kind == "tunnel" && e.Tunnel == tunnel) out.push_back(e.Stage);
  return out;
}

// An empty tunnel name matches events of both tunnels and also those without a tunnel, such as the
// platform port's "upstream".
size_t countOf(const std::vector<relayEvent198>& events, std::string_view stage,
               std::string_view tunnel = "") {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
    return e.Stage == stage && (tunnel.empty() || e.Tunnel == tunnel);
  }));
}

// Holds what one test needs, built in stages. SetUp publishes a release and picks ports;
// startRealm starts devserver, logs in and makes the realm; startRelay opens the relay and fills
// stop. A test that needs no server skips startRealm, sets config.Server itself and calls
// makeRealm, since startRelay dereferences realm.
class GameProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.writeFile("src/game.exe", "game");
    // keygen returns an error value, so false means that both key files were written.
    ASSERT_FALSE(publish::keygen(dir.join("release.key"), dir.join("release.pub")));
    publish::ReleaseOptions o;
    o.seed = publish::readPrivateKey(dir.join("release.key")).value();
    o.source = dir.join("src");
    o.out = dir.join("tree");
    o.version = "1.0.0";
    o.entry = "game.exe";
    // startRealm sends this identity in the X-Realm-Release header of its login.
    release = publish::publishRelease(o).value().Identity;
    dir.makeDir("user");
    config.UserDir = dir.join("user");
    config.Platform = fmt::format("127.0.0.1:{}", freePort());
    config.Lobby = fmt::format("127.0.0.1:{}", freePort());
    config.World = fmt::format("127.0.0.1:{}", freePort());
  }

  void TearDown() override {
    // stop is empty when no relay was started, and calling an empty std::function throws. In tests
    // that already stopped the relay this is one more call, which has to do nothing.
    if (stop) stop();
  }

  // devserver with one account, the script given, and a token for it.
  void startRealm(std::string_view script = "{}") {
    dir.writeFile("script.json", script);
    server = std::make_unique<DevServerProcess>(
        std::vector<std::string>{"--tree", dir.join("tree"), "--account", "alice:secret1",
                                 "--script", dir.join("script.json")});
    net::Request req;
    req.method = "POST";
    req.url = server->info().Realm + "/realm/v1/login";
    req.headers = {{"Content-Type", "application/json"}, {"X-Realm-Release", release}};
    req.body = R"({"username":"alice","password":"secret1"})";
    auto r = server->client()->fetch(base::Context::background(), req);
    // An ASSERT in a helper ends only the helper. The test body goes on, with realm still null if
    // the login failed.
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    token = parseRealmToken(r->body).value();
    // Both fields have to be set before makeRealm, which builds the realm from config.
    config.Server = server->info().Realm;
    config.TrustedCA = server->info().CA;
    makeRealm();
  }

  // Uses config as it is at the time of the call. A test that changes config.Server afterwards has
  // to call this again before startRelay.
  void makeRealm(const RemoteOptions& o = {}) {
    auto made = remote(config, o);
    ASSERT_TRUE(made) << made.error().message();
    realm = *made;
  }

  void startRelay(const GameProxyOptions& o = {}) {
    auto started = startGameProxy(*realm, root, token, config, o);
    // A port picked as free may have been taken since by some other program.
    for (int again = 0; !started && again < 5 && isPortBusy(started.error()); ++again) {
      // The new ports go into config itself, because platformPort, lobbyPort and worldPort read
      // them from there. There are at most six starts in all, and an error other than a busy port
      // ends the loop at once.
      config.Platform = fmt::format("127.0.0.1:{}", freePort());
      config.Lobby = fmt::format("127.0.0.1:{}", freePort());
      config.World = fmt::format("127.0.0.1:{}", freePort());
      started = startGameProxy(*realm, root, token, config, o);
    }
    ASSERT_TRUE(started) << started.error().message();
    stop = *started;
  }

  // Each port has its own error value, so all three are checked. A setting that the relay refuses
  // gives the same errors as a port that is really taken.
  static bool isPortBusy(const base::Error& err) {
    return base::is(err, ErrPlatformPortBusy) || base::is(err, ErrLobbyPortBusy) ||
           base::is(err, ErrWorldPortBusy);
  }

  uint16_t platformPort() const { return portOf(config.Platform); }
  uint16_t lobbyPort() const { return portOf(config.Lobby); }
  uint16_t worldPort() const { return portOf(config.World); }

  std::vector<std::string> logFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(config.UserDir))
      if (e.path().filename().string().starts_with("launcher-relay198-"))
        out.push_back(e.path().string());
    return out;
  }

  // Reads the whole log afresh at each call, so a test can call it while the relay is still
  // writing.
  std::vector<relayEvent198> events() const {
    std::vector<relayEvent198> out;
    std::vector<std::string> files = logFiles();
    // No file means that no relay has begun a log. With several it would be unclear which one is
    // meant, so that gives an empty list too.
    if (files.size() != 1) return out;
    std::ifstream in(files[0]);
    for (std::string line; std::getline(in, line);) {
      auto e = base::json::decode<relayEvent198>(line);
      EXPECT_TRUE(e) << line;
      if (e) out.push_back(*e);
    }
    return out;
  }

  // The relay log once done(events) holds; tunnels log their last steps
  // after the game has seen its connection end.
  std::vector<relayEvent198> eventsOnce(
      const std::function<bool(const std::vector<relayEvent198>&)>& done) const {
    auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      std::vector<relayEvent198> got = events();
      // Looked at before the clock, so a condition that comes true during the last pause still
      // counts.
      if (done(got)) return got;
      if (std::chrono::steady_clock::now() > until) {
        // Records the failure but still returns the events, so that the checks which follow show
        // what was logged.
        ADD_FAILURE() << "the relay log never held what the test waits for";
        return got;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // Counts the closings of both tunnels together: 2 is reached by one lobby and one world tunnel
  // or by two of the same kind.
  std::vector<relayEvent198> eventsOnceClosed(size_t count) const {
    return eventsOnce([count](const auto& ev) { return countOf(ev, "closed") >= count; });
  }

  // Platform requests the realm received after the login.
  std::vector<DevServerLogEntry> platformEntries() const {
    // Filters by server and path, not by method. The tests that use this list open no tunnels.
    std::vector<DevServerLogEntry> out;
    for (auto& e : server->log())
      if (e.Server == "realm" && e.Path != "/realm/v1/login") out.push_back(e);
    return out;
  }

  // extra holds whole header lines, each with its own line end. The blank line that ends the head
  // is added here, so a body goes after the returned text.
  std::string request(std::string_view method, std::string_view target,
                      std::string_view extra = "") const {
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", method, target, config.Platform,
                       extra);
  }

  // Polls because a cancelled relay shuts down in its own time. The three ports have to be free in
  // the same pass.
  bool portsFreeWithin() const {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (portFree(platformPort()) && portFree(lobbyPort()) && portFree(worldPort())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared first and so destroyed last: the folder outlasts the devserver process that was
  // started with paths inside it.
  TempDir dir{"dg-game-proxy"};
  std::string release;
  std::unique_ptr<DevServerProcess> server;
  // For the tests that start a relay without startRealm and so never log in; startRealm replaces
  // it.
  std::string token = std::string(64, 'a');
  launcherConfig config;
  std::shared_ptr<remoteRealm> realm;
  // A cancellable context of the test's own, so that root.cancel() ends this relay and nothing
  // else.
  base::Context root = base::Context::background().withCancel();
  std::function<void()> stop;
};

TEST_F(GameProxyTest, TunnelsCarryBytesBothWaysWithTheBearerToken) {
  // The greeting comes in the same write as the 200: it must not be lost in
  // the buffer that read the answer.
  startRealm(R"({"rules":[{"path":"/realm/tunnel/world","greeting":"HELLO"}]})");
  startRelay();
  GameConn lobby(lobbyPort());
  GameConn world(worldPort());
  const std::string big = pattern(256 << 10, 1);
  // Compared inside EXPECT_TRUE so that a failure doesn't print two strings of 262144 bytes.
  EXPECT_TRUE(lobby.echo(big) == big);
  EXPECT_EQ(world.read(5), "HELLO");
  ASSERT_FALSE(world.write("ping"));
  EXPECT_EQ(world.read(4), "ping");
  // Both ends have to be closed first, since the calls below wait for two ended tunnels in the
  // server's log and in the relay's.
  lobby.close();
  world.close();

  std::vector<DevServerLogEntry> log = server->logOnceTunnelsClosed(2);
  std::vector<std::string> paths;
  for (const auto& e : log) {
    // A tunnel can have further entries in the log, so only its request entry is counted.
    if (e.Method != "CONNECT" || e.Event != "request") continue;
    paths.push_back(e.Path);
    EXPECT_EQ(e.Authorization, "Bearer " + token);
    EXPECT_EQ(e.Alpn, "http/1.1");
    EXPECT_EQ(e.Host, fmt::format("127.0.0.1:{}", server->info().RealmPort));
    EXPECT_EQ(e.Status, 200);
  }
  // The two tunnels connect side by side and may reach the server in either order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/realm/tunnel/lobby", "/realm/tunnel/world"}));

  std::vector<relayEvent198> ev = eventsOnceClosed(2);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].Kind, "lifecycle");
  EXPECT_EQ(ev[0].Stage, "proxy-ready");
  const std::vector<std::string> steps = {"accepted", "tls", "connect-response", "closed"};
  EXPECT_EQ(stagesOf(ev, "lobby"), steps);
  EXPECT_EQ(stagesOf(ev, "world"), steps);
  for (const auto& e : ev) {
    // Holds for "closed" too: a tunnel that ends because the game hung up carries no error.
    EXPECT_EQ(e.TransportError, "") << e.Stage;
    if (e.Stage == "connect-response") {
      EXPECT_EQ(e.UpstreamStatus, 200);
    }
  }
}

TEST_F(GameProxyTest, PlatformRequestsReachTheRealmWithItsHostAndTokenAndNoCookies) {
  startRealm();
  startRelay();
  GameConn game(platformPort());
  // The game sends a token and two cookies of its own. The checks below want the first replaced by
  // the realm's token and the cookies gone.
  auto first = game.request(request("GET", "/MobileAppConfigSdk/app/key?x=1&y",
                                    "Authorization: Bearer game-own\r\nCookie: a=1\r\n"
                                    "Cookie: b=2\r\nX-Game: yes\r\n"));
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_NE(first.body().find("/MobileAppConfigSdk/app/key"), std::string::npos) << first.body();
  // The same connection carries the next request, body and all.
  auto second = game.request(
      request("POST", "/account/me", "Content-Type: text/plain\r\nContent-Length: 5\r\n") +
      "hello");
  EXPECT_EQ(second.result_int(), 200);

  std::vector<DevServerLogEntry> seen = platformEntries();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& e : seen) {
    EXPECT_EQ(e.Host, fmt::format("127.0.0.1:{}", server->info().RealmPort));
    EXPECT_EQ(e.Authorization, "Bearer " + token);
    EXPECT_TRUE(e.Cookies.empty());
  }
  // The query has to arrive as it was sent: y has no equals sign and must not gain one.
  EXPECT_EQ(seen[0].Target, "/MobileAppConfigSdk/app/key?x=1&y");
  EXPECT_EQ(seen[1].Method, "POST");
  // The length of the body is looked up in the raw log text; 5 is the length of "hello".
  std::ifstream in(server->info().RequestLog);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"bodyBytes\":5"), std::string::npos);

  // The game can have its answer before the relay has logged it, hence the wait for both
  // "upstream" lines.
  std::vector<relayEvent198> ev =
      eventsOnce([](const auto& ev) { return countOf(ev, "upstream") == 2; });
  std::vector<std::tuple<std::string, std::string, std::string, std::string, int>> got;
  for (const auto& e : ev) {
    if (e.Kind == "platform")
      got.emplace_back(e.Stage, e.Route, e.SafePath, e.Method, e.UpstreamStatus);
  }
  using T = std::tuple<std::string, std::string, std::string, std::string, int>;
  // The status is 0 in "received", as no answer exists yet. The path is logged for the route
  // "other" but left empty for "key".
  EXPECT_EQ(got, (std::vector<T>{{"received", "key", "", "GET", 0},
                                 {"upstream", "key", "", "GET", 200},
                                 {"received", "other", "/account/me", "POST", 0},
                                 {"upstream", "other", "/account/me", "POST", 200}}));
}

TEST_F(GameProxyTest, RefusedPlatformRequestsGet404AndNeverReachTheRealm) {
  startRealm();
  startRelay();
  struct Case {
    std::string name, text;
    bool hostMismatch = false, originPresent = false, absoluteURL = false;
  };
  const std::string key = "/MobileAppConfigSdk/app/key";
  std::vector<Case> cases = {
      {"origin", request("GET", key, "Origin: https://page.example\r\n"), false, true},
      {"wrong host",
       fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", key, platformPort()), true},
      {"absolute form",
       fmt::format("GET http://{}{} HTTP/1.1\r\nHost: {}\r\n\r\n", config.Platform, key,
                   config.Platform),
       false, false, true},
      {"realm api", request("POST", "/realm/v1/login", "Content-Length: 2\r\n") + "{}"},
      {"realm tunnel path", request("GET", "/realm/tunnel/lobby")},
  };
  // Paths that only lead into the realm's API once decoded or resolved.
  for (const char* path : {"/x/../realm/v1/login", "/%72ealm/v1/x", "/%2e%2e/realm/v1/login",
                           "/x/%2E%2E/realm/v1/login", "/a%2Fb", "/a%2fb", "/a%5Cb", "/a%5cb",
                           "/./realm/v1/login", "/sessions/v1.0/..", "/sessions/.",
                           "//realm/v1/login", "/REALM/v1/login", "/realm;x/v1/login"}) {
    // As an example, %72 is the letter r, so /%72ealm/v1/x becomes /realm/v1/x once decoded. The
    // raw path also serves as the name of the case.
    cases.push_back({path, request("GET", path)});
  }
  // All cases share one connection, so a refusal must leave it usable. It also fixes the order of
  // the log lines, which are matched to the cases by index below.
  GameConn game(platformPort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = game.request(c.text);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body(), "404 page not found");
  }
  EXPECT_TRUE(platformEntries().empty());

  std::vector<relayEvent198> received;
  for (const auto& e : events())
    if (e.Stage == "received") received.push_back(e);
  // Has to be an ASSERT, since the loop indexes received by the number of cases.
  ASSERT_EQ(received.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(received[i].HostMismatch, cases[i].hostMismatch);
    EXPECT_EQ(received[i].OriginPresent, cases[i].originPresent);
    EXPECT_EQ(received[i].AbsoluteURL, cases[i].absoluteURL);
  }
  EXPECT_EQ(countOf(events(), "upstream"), 0u);

  // The port still forwards what it may.
  EXPECT_EQ(game.request(request("GET", key)).result_int(), 200);
  EXPECT_EQ(platformEntries().size(), 1u);
}

TEST_F(GameProxyTest, OversizedOrBrokenRequestsAreRefusedBeforeTheHandler) {
  startRealm();
  startRelay();
  // The relay closes the connection after these answers, so each case needs a new one. The third
  // case has two Host headers because request() already writes one, and in the first the 9000
  // letters alone exceed the limit.
  struct Case {
    std::string name, text;
    int status;
  } cases[] = {
      {"head over 8192 bytes",
       request("GET", "/MobileAppConfigSdk/app/key", "X-Big: " + std::string(9000, 'a') + "\r\n"),
       431},
      {"bad escape", request("GET", "/a%zz"), 400},
      {"two Host headers", request("GET", "/a", "Host: other.example\r\n"), 400},
      {"no HTTP", "hello there\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameConn game(platformPort());
    auto res = game.request(c.text);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_TRUE(game.endsWithin());
  }
  EXPECT_TRUE(platformEntries().empty());
  // These requests fail while they are being parsed, so not even "received" is logged, unlike the
  // 404 refusals, which do leave that line.
  EXPECT_EQ(countOf(events(), "received"), 0u);
}

TEST_F(GameProxyTest, AFifthTunnelIsRefusedWhileFourRunAndServedOnceOneEnds) {
  startRealm();
  startRelay();
  std::vector<std::unique_ptr<GameConn>> running;
  // The echoed "hi" proves that the tunnel is open all the way, so all four slots are surely held
  // before the fifth connection comes.
  for (int i = 0; i < 4; ++i) {
    running.push_back(std::make_unique<GameConn>(worldPort()));
    ASSERT_FALSE(running.back()->write("hi"));
    ASSERT_EQ(running.back()->read(2), "hi");
  }
  GameConn fifth(worldPort());
  std::string before;
  // Connecting succeeds even without a slot. The refusal shows only as a connection that ends
  // without a single byte.
  EXPECT_TRUE(fifth.endsWithin(&before));
  EXPECT_EQ(before, "");
  eventsOnce([](const auto& ev) { return countOf(ev, "capacity-rejected", "world") == 1; });
  // The lobby port has slots of its own.
  GameConn lobby(lobbyPort());
  ASSERT_FALSE(lobby.write("lo"));
  EXPECT_EQ(lobby.read(2), "lo");

  running[0]->close();
  eventsOnceClosed(1);
  // The slot comes free right after "closed" is written; a connection that
  // still finds it taken is refused and the next one tried.
  bool served = false;
  // A refused attempt ends quickly, because the relay closes it and the write or the read fails.
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    GameConn next(worldPort());
    if (!next.write("again") && next.read(5) == "again") served = true;
  }
  EXPECT_TRUE(served);
  // The three tunnels that kept running must have noticed neither the refusals nor the end of the
  // first.
  for (size_t i = 1; i < running.size(); ++i) EXPECT_EQ(running[i]->echo("still"), "still");
}

TEST_F(GameProxyTest, AConnectAnsweredWith403ClosesTheGamesConnection) {
  startRealm(R"({"rules":[{"path":"/realm/tunnel/lobby","status":403}]})");
  startRelay();
  GameConn game(lobbyPort());
  std::string before;
  EXPECT_TRUE(game.endsWithin(&before));
  EXPECT_EQ(before, "");
  // A refused tunnel logs "closed" as well, so the usual wait works and the list of steps is the
  // same as for a good one.
  std::vector<relayEvent198> ev = eventsOnceClosed(1);
  EXPECT_EQ(stagesOf(ev, "lobby"),
            (std::vector<std::string>{"accepted", "tls", "connect-response", "closed"}));
  for (const auto& e : ev)
    if (e.Stage == "connect-response") {
      EXPECT_EQ(e.UpstreamStatus, 403);
    }
}

TEST_F(GameProxyTest, ARealmThatStallsTheConnectAnswerEndsThatTunnelOnly) {
  startRealm(R"({"rules":[{"path":"/realm/tunnel/lobby","delayMs":5000,"times":1}]})");
  GameProxyOptions o;
  // Far shorter than the 5000 ms delay in the script, so the relay gives up first. The rule
  // applies once, which lets the later lobby connection through.
  o.tunnelConnectTimeout = 300ms;
  startRelay(o);
  GameConn world(worldPort());
  ASSERT_FALSE(world.write("w1"));
  ASSERT_EQ(world.read(2), "w1");

  GameConn stalled(lobbyPort());
  EXPECT_TRUE(stalled.endsWithin());
  // The world tunnel is still open, so the one "closed" can only be the lobby's.
  std::vector<relayEvent198> ev = eventsOnceClosed(1);
  EXPECT_EQ(stagesOf(ev, "lobby"),
            (std::vector<std::string>{"accepted", "tls", "connect-response", "closed"}));
  for (const auto& e : ev)
    if (e.Tunnel == "lobby" && e.Stage == "connect-response") {
      EXPECT_EQ(e.TransportError, "timeout");
      // 0 because no answer had come when the time ran out.
      EXPECT_EQ(e.UpstreamStatus, 0);
    }

  // The other tunnel went on, and the port serves the next connection.
  ASSERT_FALSE(world.write("w2"));
  EXPECT_EQ(world.read(2), "w2");
  GameConn lobby(lobbyPort());
  ASSERT_FALSE(lobby.write("lo"));
  EXPECT_EQ(lobby.read(2), "lo");
}

TEST_F(GameProxyTest, ARealmWithoutAPortIsDialledOn443AndNamedWithoutOne) {
  startRealm();
  config.Server = "https://localhost";
  RemoteOptions o;
  // Leads port 443 of localhost to the server's real port. The mapping matches only that host and
  // port, so a tunnel that works shows that 443 was taken as the default.
  o.connectTo = {{"localhost:443", server->info().RealmPort}};
  // Replaces the realm that startRealm made, whose address had a port.
  makeRealm(o);
  startRelay();
  GameConn lobby(lobbyPort());
  ASSERT_FALSE(lobby.write("lo"));
  EXPECT_EQ(lobby.read(2), "lo");
  GameConn platform(platformPort());
  EXPECT_EQ(platform.request(request("GET", "/MobileAppConfigSdk/app/key")).result_int(), 200);
  lobby.close();
  for (const auto& e : server->logOnceTunnelsClosed(1)) {
    // The login was sent by startRealm to the address with the port, so its Host is different.
    if (e.Path == "/realm/v1/login") continue;
    EXPECT_EQ(e.Host, "localhost") << e.Method << " " << e.Path;
  }
}

TEST_F(GameProxyTest, AnUnreachableRealmGives502AndEndsTunnelsAtTheirTlsStep) {
  // The port was free a moment ago and nothing listens on it, so connecting is refused instead of
  // running into a timeout.
  config.Server = fmt::format("https://127.0.0.1:{}", freePort());
  makeRealm();
  startRelay();
  GameConn platform(platformPort());
  auto res = platform.request(request("GET", "/MobileAppConfigSdk/app/key"));
  EXPECT_EQ(res.result_int(), 502);
  GameConn lobby(lobbyPort());
  EXPECT_TRUE(lobby.endsWithin());
  std::vector<relayEvent198> ev = eventsOnceClosed(1);
  // There is no "connect-response", as the CONNECT request is never sent without a connection.
  EXPECT_EQ(stagesOf(ev, "lobby"), (std::vector<std::string>{"accepted", "tls", "closed"}));
  for (const auto& e : ev) {
    if (e.Stage == "tls" || e.Stage == "upstream") {
      EXPECT_EQ(e.TransportError, "connect");
    }
  }
  EXPECT_EQ(countOf(ev, "upstream"), 1u);
}

TEST_F(GameProxyTest, PortsThatCannotBeOpenedGiveTheirTextAndLeaveNothingOpen) {
  // Nothing needs to answer at this name, because the starts below fail at their ports.
  config.Server = "https://realm.example";
  makeRealm();
  asio::io_context ioc;
  // The loopback address and its colon take up ten characters, so substr(10) leaves just the port
  // for the changed setting.
  struct Case {
    std::string name;
    std::function<void(launcherConfig&)> change;
    base::Error want;
  } cases[] = {
      {"platform elsewhere", [](auto& c) { c.Platform = "0.0.0.0:" + c.Platform.substr(10); },
       ErrPlatformPortBusy},
      {"lobby on localhost", [](auto& c) { c.Lobby = "localhost:" + c.Lobby.substr(10); },
       ErrLobbyPortBusy},
      {"lobby on ::1", [](auto& c) { c.Lobby = "[::1]:" + c.Lobby.substr(10); }, ErrLobbyPortBusy},
      {"world without a port", [](auto& c) { c.World = "127.0.0.1"; }, ErrWorldPortBusy},
  };
  // In the order of the cases; the lobby's text stands twice because two cases concern the lobby.
  const std::string texts[] = {"平台連接埠已被占用或設定錯誤", "大廳連接埠已被占用或設定錯誤",
                               "大廳連接埠已被占用或設定錯誤", "世界連接埠已被占用或設定錯誤"};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that config keeps the good settings for the port checks and for the next case.
    launcherConfig cfg = config;
    c.change(cfg);
    auto started = startGameProxy(*realm, root, token, cfg, {});
    ASSERT_FALSE(started);
    EXPECT_TRUE(base::is(started.error(), c.want));
    EXPECT_EQ(started.error().message(), texts[i++]);
    // Checked for all three, because a start that fails at a later port has to release those it
    // had already opened.
    EXPECT_TRUE(portFree(platformPort()));
    EXPECT_TRUE(portFree(lobbyPort()));
    EXPECT_TRUE(portFree(worldPort()));
  }
  // A port another program holds.
  for (auto busy : {&launcherConfig::Platform, &launcherConfig::Lobby, &launcherConfig::World}) {
    tcp::acceptor holder(ioc,
                         tcp::endpoint(asio::ip::address_v4::loopback(), portOf(config.*busy)));
    auto started = startGameProxy(*realm, root, token, config, {});
    ASSERT_FALSE(started);
    base::Error want = busy == &launcherConfig::Platform ? ErrPlatformPortBusy
                       : busy == &launcherConfig::Lobby  ? ErrLobbyPortBusy
                                                         : ErrWorldPortBusy;
    EXPECT_TRUE(base::is(started.error(), want)) << started.error().message();
    // Has to go before the check, or the held port would count as left open.
    holder.close();
    EXPECT_TRUE(portFree(platformPort()) && portFree(lobbyPort()) && portFree(worldPort()));
  }
  // No relay ran, so no log was begun.
  EXPECT_TRUE(logFiles().empty());
}

TEST_F(GameProxyTest, EndingTheRootContextClosesGameConnectionsAndFreesThePorts) {
  startRealm();
  startRelay();
  GameConn lobby(lobbyPort()), world(worldPort()), platform(platformPort());
  // Traffic on each port first makes sure that the relay has accepted the connections and isn't
  // just holding them in its backlog.
  ASSERT_FALSE(lobby.write("lo"));
  ASSERT_EQ(lobby.read(2), "lo");
  ASSERT_FALSE(world.write("wo"));
  ASSERT_EQ(world.read(2), "wo");
  EXPECT_EQ(platform.request(request("GET", "/MobileAppConfigSdk/app/key")).result_int(), 200);

  root.cancel();
  EXPECT_TRUE(lobby.endsWithin());
  EXPECT_TRUE(world.endsWithin());
  EXPECT_TRUE(platform.endsWithin());
  // cancel() doesn't wait for the relay, so this polls. After stop() has returned, the ports are
  // checked once, without waiting.
  EXPECT_TRUE(portsFreeWithin());
  stop();  // after the relay stopped itself: nothing left to do
  EXPECT_TRUE(portFree(platformPort()) && portFree(lobbyPort()) && portFree(worldPort()));
  // One for each tunnel; the platform connection writes no "closed" line.
  EXPECT_EQ(countOf(events(), "closed"), 2u);
}

TEST_F(GameProxyTest, StopRunsOnceFromManyThreadsAndEveryCallReturnsWithThePortsFree) {
  startRealm();
  startRelay();
  GameConn lobby(lobbyPort());
  ASSERT_FALSE(lobby.write("lo"));
  ASSERT_EQ(lobby.read(2), "lo");
  GameConn platform(platformPort());
  EXPECT_EQ(platform.request(request("GET", "/MobileAppConfigSdk/app/key")).result_int(), 200);

  // The threads only count, and the comparison is made after they have been joined.
  std::atomic<int> freeAfter{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      // Each thread looks at the ports as soon as its own call returns. A call that came back
      // early while another was still closing the relay would leave the count below 4.
      stop();
      if (portFree(platformPort()) && portFree(lobbyPort()) && portFree(worldPort())) ++freeAfter;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(freeAfter.load(), 4);
  EXPECT_TRUE(lobby.endsWithin());
  EXPECT_TRUE(platform.endsWithin());
  // The log is closed: a connection now (to whatever holds the port) adds
  // nothing, and the tunnel's end was recorded before it closed.
  std::vector<relayEvent198> ev = events();
  EXPECT_EQ(stagesOf(ev, "lobby"),
            (std::vector<std::string>{"accepted", "tls", "connect-response", "closed"}));
  // One more call after the end must neither fail nor write to the log.
  stop();
  EXPECT_EQ(events().size(), ev.size());
}

// Lowers the descriptor limit and takes every free descriptor below it, so
// that the next accept in this process fails with EMFILE; undone when it goes.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    // Opened first, as the loop below needs a descriptor to duplicate.
    int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int highest = spare;
    for (const auto& e : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // The limit is one past the highest number in use: with 41 as the highest it becomes 42, and
    // 41 is the last number allowed. Only the soft limit is lowered, so the destructor can raise
    // it again.
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ::setrlimit(RLIMIT_NOFILE, &low);
    taken_.push_back(spare);
    // Each call takes the lowest free number and so fills the gaps, among them the one left by the
    // directory listing. The loop ends when none is free.
    for (int fd; (fd = ::fcntl(spare, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same descriptors a second time.
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST_F(GameProxyTest, AFailedAcceptDoesNotEndThePort) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer build also checks dynamic types, and that check opens a
  // pipe: with every descriptor taken, another relay thread's check fails
  // and is reported as a bad object (seen about once in eight runs). The
  // test runs in the plain builds.
  GTEST_SKIP() << "needs every descriptor taken, which the sanitizers cannot bear";
#endif
  startRealm();
  // While descriptors are out, nothing but the failing accept may run: the
  // sanitizers' own checks need descriptors too. So the hook, which runs on
  // the accept loop's thread before the loop goes on, gives them back, and
  // the error it copies has been copied once before.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<DescriptorsExhausted> full;
    std::vector<base::Error> errors;
  } seen;
  base::Error warm = base::Error::make<net::IoError>(
      "accept", error_code(EMFILE, boost::system::system_category()));
  seen.errors.push_back(warm);
  // clear() keeps the capacity, so the push_back in the hook needs no new memory.
  seen.errors.clear();
  GameProxyOptions o;
  o.acceptFailed = [&seen](const base::Error& err) {
    std::lock_guard lock(seen.mu);
    seen.full.reset();
    seen.errors.push_back(err);
    seen.cv.notify_all();
  };
  startRelay(o);
  GameConn game;  // its socket exists before the descriptors run out
  {
    // The hook resets full on the relay's thread, so it is filled under the same mutex.
    std::unique_lock lock(seen.mu);
    seen.full.emplace();
  }
  ASSERT_FALSE(game.connect(lobbyPort()));  // the kernel completes it; accepting fails
  {
    std::unique_lock lock(seen.mu);
    // The condition is checked before waiting, so a hook that ran earlier isn't missed.
    seen.cv.wait_for(lock, kWait, [&] { return !seen.errors.empty(); });
    // Does nothing if the hook ran. If it never did, the descriptors have to come back before the
    // ASSERT leaves the test and the relay is stopped.
    seen.full.reset();
    ASSERT_FALSE(seen.errors.empty());
    // EMFILE has to be classed as a passing shortage, after which the loop pauses and accepts
    // again.
    EXPECT_EQ(net::acceptFailure(seen.errors[0]), net::AcceptFailure::retryAfterPause)
        << seen.errors[0].message();
  }
  // The connection that waited is taken once descriptors are free again.
  ASSERT_FALSE(game.write("ping"));
  // The echo comes over the first connection, without a new connect, so it was still waiting when
  // accepting resumed.
  EXPECT_EQ(game.read(4), "ping");
}

}  // namespace
}  // namespace duskgate
