// The stand-in game and devserver, both real processes, with small relays in
// between that do what the launcher's relays will: a plain loopback port for
// the game, a TLS connection to the realm offering only "http/1.1", and for
// the tunnels a CONNECT with the player's token before the bytes flow.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "duskgate179/session/realm_api.h"
#include "net/tls.h"
#include "platform/process.h"
#include "publish/publisher.h"
#include "support/devserver_process.h"
#include "support/fakeshell_process.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testsupport::DevServerLogEntry;
using testsupport::DevServerProcess;
using testsupport::TempDir;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One relay port on 127.0.0.1. Each connection the game makes gets its own
// TLS connection to the realm; with a tunnel path it CONNECTs there first
// and ends the game's connection unless the answer is 200. Then bytes go
// both ways until either side ends, which ends both.
class TestRelay {
 public:
  TestRelay(uint16_t realmPort, const std::string& caPem, std::string tunnelPath, std::string token)
      : realmPort_(realmPort), tunnelPath_(std::move(tunnelPath)), token_(std::move(token)) {
    net::TlsOptions o;
    o.systemRoots = false;
    o.extraRootsPem = {caPem};
    o.alpn = {"http/1.1"};
    tls_ = net::makeTlsContext(o).value();
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TestRelay() {
    ioc_.stop();
    thread_.join();
  }
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::string address() const {
    return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
  }

 private:
  struct Pipe {
    explicit Pipe(tcp::socket g, asio::ssl::context& tls)
        : game(std::move(g)), realm(game.get_executor(), tls) {}
    // The game's side is only shut for sending: closing it while the game's
    // unread bytes sit in our buffer would reset the connection and could
    // drop what the realm sent last before the game read it.
    void close() {
      boost::system::error_code ignored;
      game.shutdown(tcp::socket::shutdown_send, ignored);
      realm.next_layer().close(ignored);
    }
    tcp::socket game;
    asio::ssl::stream<tcp::socket> realm;
  };

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, game] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(ioc_, serve(std::make_shared<Pipe>(std::move(game), *tls_)), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Pipe> p) {
    if (net::prepareTlsConnection(p->realm.native_handle(), "127.0.0.1")) co_return p->close();
    auto [connectErr] = co_await p->realm.next_layer().async_connect(
        {asio::ip::address_v4::loopback(), realmPort_}, kAwait);
    if (connectErr) co_return p->close();
    auto [handshakeErr] = co_await p->realm.async_handshake(asio::ssl::stream_base::client, kAwait);
    if (handshakeErr) co_return p->close();
    if (!tunnelPath_.empty()) {
      const std::string head = fmt::format(
          "CONNECT {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
          tunnelPath_, realmPort_, token_);
      auto [writeErr, w] = co_await asio::async_write(p->realm, asio::buffer(head), kAwait);
      std::string answer;
      auto [readErr, headSize] = co_await asio::async_read_until(
          p->realm, asio::dynamic_buffer(answer), "\r\n\r\n", kAwait);
      if (writeErr || readErr || !answer.starts_with("HTTP/1.1 200 ")) co_return p->close();
      // What came with the answer is the realm's first bytes for the game.
      const std::string early = answer.substr(headSize);
      auto [earlyErr, e] = co_await asio::async_write(p->game, asio::buffer(early), kAwait);
      if (earlyErr) co_return p->close();
    }
    asio::co_spawn(ioc_, pump(p, p->game, p->realm), asio::detached);
    asio::co_spawn(ioc_, pump(p, p->realm, p->game), asio::detached);
  }

  template <class From, class To>
  static asio::awaitable<void> pump(std::shared_ptr<Pipe> p, From& from, To& to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [readErr, n] = co_await from.async_read_some(asio::buffer(buf), kAwait);
      if (readErr) break;
      auto [writeErr, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAwait);
      if (writeErr) break;
    }
    p->close();
  }

  uint16_t realmPort_;
  std::string tunnelPath_, token_;
  // Before the loop, so the connections still parked on it go first.
  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

// A published release (for the realm's release identity) and an account.
struct RealmWorld {
  TempDir dir{"dg-fakegame-realm"};
  std::string release;
  std::string token;

  RealmWorld() {
    dir.writeFile("src/game.exe", "game");
    EXPECT_FALSE(publish::keygen(dir.join("release.key"), dir.join("release.pub")));
    publish::ReleaseOptions o;
    o.seed = publish::readPrivateKey(dir.join("release.key")).value();
    o.source = dir.join("src");
    o.out = dir.join("tree");
    o.version = "1.0.0";
    o.entry = "game.exe";
    release = publish::publishRelease(o).value().Identity;
  }

  std::vector<std::string> args(const std::string& script) const {
    dir.writeFile("script.json", script);
    return {"--tree",        dir.join("tree"), "--account",
            "alice:secret1", "--script",       dir.join("script.json")};
  }

  std::string logIn(const DevServerProcess& server) {
    net::Request req;
    req.method = "POST";
    req.url = server.info().Realm + "/realm/v1/login";
    req.headers = {{"Content-Type", "application/json"}, {"X-Realm-Release", release}};
    req.body = R"({"username":"alice","password":"secret1"})";
    base::Result<net::Response> r = server.client()->fetch(base::Context::background(), req);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    base::Result<std::string> token =
        r ? duskgate::parseRealmToken(r->body) : base::Result<std::string>(r.error());
    return token ? *token : "";
  }
};

// The report lines fakegame writes after its start block, which ends with
// the two signal sets.
std::vector<std::string> relayLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string l = text.substr(at, nl - at);
    if (l.starts_with("SigIgn:") || l.starts_with("SigBlk:"))
      lines.clear();
    else
      lines.push_back(std::move(l));
  }
  return lines;
}

TEST(FakeGameThroughDevServer, PatternsGoThroughTheRealmsTunnels) {
  using ::testing::AllOf;
  using ::testing::EndsWith;
  using ::testing::Eq;
  using ::testing::HasSubstr;
  using ::testing::Matcher;
  using ::testing::StartsWith;
  struct Case {
    std::string name, script;
    // The lines after the platform's two: each tunnel's outcome and head, then the end.
    std::vector<Matcher<std::string>> tunnelLines;
    // What the realm's peer sent back on each tunnel; none when the game may
    // leave before the last bytes are out.
    std::optional<uint64_t> lobbyOut, worldOut;
  };
  const std::vector<Case> cases = {
      {"echo peers",
       "{}",
       {Eq("lobby=echoed sent=65536 got=65536"), StartsWith("lobby-head="),
        Eq("world=echoed sent=65536 got=65536"), StartsWith("world-head="), Eq("relays=done")},
       65536,
       65536},
      // The game's bytes are judged by the realm's peer, not by the relay.
      {"a lobby cut by the realm and a world that greets first",
       R"({"rules":[{"path":"/realm/tunnel/lobby","cutAfterBytes":1000},
                    {"path":"/realm/tunnel/world","greeting":"HELLO"}]})",
       {AllOf(StartsWith("lobby=closed sent="), EndsWith(" got=1000")), StartsWith("lobby-head="),
        // The game reads until it has at least as many bytes as it sent.
        StartsWith("world=differs sent=65536 got="), StartsWith("world-head=48454c4c4f"),
        Eq("relays=done")},
       1000,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealmWorld world;
    DevServerProcess server(world.args(c.script));
    const std::string token = world.logIn(server);
    ASSERT_EQ(token.size(), 64u);
    const uint16_t realmPort = server.info().RealmPort;
    TestRelay platformRelay(realmPort, server.caPem(), "", "");
    TestRelay lobbyRelay(realmPort, server.caPem(), "/realm/tunnel/lobby", token);
    TestRelay worldRelay(realmPort, server.caPem(), "/realm/tunnel/world", token);

    TempDir run{"dg-fakegame-run"};
    const std::string exe = DG_FAKEGAME_BINARY;
    auto child =
        platform::startProcess(exe, "\"" + exe + "\" -execTest:True", run.path(),
                               testsupport::environmentWith(
                                   {"FAKEGAME_REPORT=" + run.join("report.txt"),
                                    "FAKEGAME_PLATFORM=" + platformRelay.address(),
                                    "FAKEGAME_LOBBY=" + lobbyRelay.address(),
                                    "FAKEGAME_WORLD=" + worldRelay.address(), "FAKEGAME_EXIT=3"}));
    ASSERT_TRUE(child) << child.error().message();
    base::Result<int> code = platform::waitProcess(*child);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);

    const std::string report = run.readFile("report.txt");
    const std::vector<std::string> lines = relayLines(report);
    ASSERT_EQ(lines.size(), 2 + c.tunnelLines.size()) << report;
    EXPECT_EQ(lines[0], "platform=200");
    // The realm's catch-all answered with the Host the game sent.
    EXPECT_THAT(lines[1], HasSubstr("\"host\":\"" + platformRelay.address() + "\""));
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.end()),
                ::testing::ElementsAreArray(c.tunnelLines))
        << report;

    std::vector<DevServerLogEntry> log = server.logOnceTunnelsClosed(2);
    for (const DevServerLogEntry& e : log) {
      if (e.Event != "tunnel-closed") continue;
      EXPECT_EQ(e.Authorization, "Bearer " + token);
      EXPECT_EQ(e.Alpn, "http/1.1");
      const std::optional<uint64_t>& out =
          e.Path == "/realm/tunnel/lobby" ? c.lobbyOut : c.worldOut;
      if (out) {
        EXPECT_EQ(e.BytesOut, *out) << e.Path;
      }
    }
  }
}

}  // namespace
