// relay_bench: the game relay's cost, in one run against devserver's echo
// peer. A game-like client sends through the lobby tunnel (plain TCP to the
// relay, TLS from there) and, for comparison, talks TLS and CONNECT straight
// to the same peer:
//   - throughput of a stream echoed back, each path, and their ratio;
//   - round-trip time of a 64-byte ping, each path, at p50 and p99, and what
//     the relay adds;
//   - resident memory of this process (relay and client) at start and after
//     a stretch of traffic with four tunnels per port, reopened now and then,
//     and platform requests beside them.
//
//   relay_bench [--seconds N] [--megabytes M] [--pings K]
//
// Defaults: 20 s of traffic, 256 MiB per throughput run, 5000 pings. Prints
// the figures; it passes or fails nothing. Exit codes: 0 done, 2 usage
// error, 1 any other failure.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "duskgate179/session/game_proxy.h"
#include "duskgate179/session/realm_api.h"
#include "net/tls.h"
#include "publish/publisher.h"
#include "self_stats.h"
#include "support/devserver_process.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr std::string_view kUsage =
    "usage: relay_bench [--seconds N] [--megabytes M] [--pings K]\n";

// parseFlags lets only values above zero into these fields. percentile() relies on that, since it
// needs at least one ping in its list, and so do the rates, which divide by elapsed time.
struct Flags {
  int seconds = 20;
  int megabytes = 256;
  int pings = 5000;
};

int fail(std::string_view what) {
  fmt::print(stderr, "relay_bench: {}\n", what);
  return 1;
}

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, which
// leaves the number for the relay to bind later.
uint16_t freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// The realm: devserver with one account, and its token.
struct Realm {
  // Members are destroyed in reverse order, so the server goes before the folder whose tree it was
  // started on.
  testsupport::TempDir dir{"dg-relay-bench"};
  std::unique_ptr<testsupport::DevServerProcess> server;
  std::string token;
  std::shared_ptr<asio::ssl::context> tls;

  // Builds what the two tunnels need, each step feeding the next: a key pair, a release signed
  // with it, a devserver on that release, a login for the token, and a TLS context for
  // DirectTunnel. The first error ends it, so server, token and tls may be used only after it
  // returned no error.
  base::Error start() {
    dir.writeFile("src/game.exe", "game");
    if (base::Error err = publish::keygen(dir.join("release.key"), dir.join("release.pub")))
      return err;
    publish::ReleaseOptions o;
    auto seed = publish::readPrivateKey(dir.join("release.key"));
    if (!seed) return seed.error();
    o.seed = *seed;
    o.source = dir.join("src");
    o.out = dir.join("tree");
    o.version = "1.0.0";
    o.entry = "game.exe";
    auto published = publish::publishRelease(o);
    if (!published) return published.error();
    server = std::make_unique<testsupport::DevServerProcess>(
        std::vector<std::string>{"--tree", dir.join("tree"), "--account", "alice:secret1"});
    net::Request req;
    req.method = "POST";
    req.url = server->info().Realm + "/realm/v1/login";
    // The login names the identity of the release published just above, which is why publishing
    // has to come first.
    req.headers = {{"Content-Type", "application/json"}, {"X-Realm-Release", published->Identity}};
    req.body = R"({"username":"alice","password":"secret1"})";
    auto r = server->client()->fetch(base::Context::background(), req);
    if (!r) return r.error();
    auto t = duskgate::parseRealmToken(r->body);
    if (!t) return t.error();
    token = *t;
    net::TlsOptions to;
    // Only the devserver's own CA is accepted, so the system's root store plays no part in the
    // handshake.
    to.systemRoots = false;
    to.extraRootsPem = {server->caPem()};
    // DirectTunnel writes its CONNECT as HTTP/1.1 text, so no other protocol may be negotiated.
    to.alpn = {"http/1.1"};
    auto made = net::makeTlsContext(to);
    if (!made) return made.error();
    tls = *made;
    return {};
  }
};

// One tunnel as the game holds it: through the relay (plain) or straight to
// the realm (TLS, CONNECT written by the client itself).
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Both calls block until exactly n bytes have moved and throw on any error, a closed connection
  // included.
  virtual void write(const char* p, size_t n) = 0;
  virtual void read(char* p, size_t n) = 0;
  // Echoes total bytes in pieces of chunk, writing and reading at once.
  virtual void stream(size_t total, size_t chunk) = 0;
};

// Runs two chains of callbacks on one thread: each finished write starts the next, and so does
// each read. Sending everything before reading could stall both ends once the socket buffers are
// full of unread echo. The callbacks hold references to these locals, which is sound because run()
// returns normally only when both chains have reached total.
template <class S>
void streamEcho(asio::io_context& ioc, S& s, size_t total, size_t chunk) {
  std::vector<char> out(chunk, 'x'), in(chunk);
  size_t sent = 0, got = 0;
  std::function<void()> writeMore = [&] {
    if (sent >= total) return;
    size_t n = std::min(chunk, total - sent);
    // n is copied because it belongs to the writeMore call, which has returned by the time the
    // write completes; the rest is captured by reference.
    asio::async_write(s, asio::buffer(out.data(), n), [&, n](error_code ec, size_t) {
      // An exception thrown in a handler leaves through ioc.run(), so it reaches the caller of
      // stream().
      if (ec) throw boost::system::system_error(ec);
      sent += n;
      writeMore();
    });
  };
  std::function<void()> readMore = [&] {
    if (got >= total) return;
    // A read may return any part of a chunk, so progress is counted in bytes received rather than
    // in chunks.
    s.async_read_some(asio::buffer(in), [&](error_code ec, size_t n) {
      if (ec) throw boost::system::system_error(ec);
      got += n;
      readMore();
    });
  };
  writeMore();
  readMore();
  // A context that has run out of work stays stopped, and a further run() would return at once;
  // restart() lets stream() be called again on the same tunnel.
  ioc.restart();
  ioc.run();
}

class RelayTunnel final : public Tunnel {
 public:
  explicit RelayTunnel(uint16_t port) {
    s_.connect({asio::ip::address_v4::loopback(), port});
    // Without this, Nagle's algorithm could hold back small writes and distort the ping times.
    s_.set_option(tcp::no_delay(true));
  }
  void write(const char* p, size_t n) override { asio::write(s_, asio::buffer(p, n)); }
  void read(char* p, size_t n) override { asio::read(s_, asio::buffer(p, n)); }
  void stream(size_t total, size_t chunk) override { streamEcho(ioc_, s_, total, chunk); }

 private:
  // The socket is built on the context, so the context must be declared first; it is then also
  // destroyed last.
  asio::io_context ioc_;
  tcp::socket s_{ioc_};
};

class DirectTunnel final : public Tunnel {
 public:
  // Opens the tunnel in the order the protocol demands: TCP connect, TLS settings, handshake, then
  // CONNECT with the realm's token. When the constructor returns, the stream carries only tunnel
  // bytes; any failure throws.
  DirectTunnel(const Realm& realm, std::string_view path) : s_(ioc_, *realm.tls) {
    uint16_t port = realm.server->info().RealmPort;
    s_.next_layer().connect({asio::ip::address_v4::loopback(), port});
    s_.next_layer().set_option(tcp::no_delay(true));
    // The call yields an error value, so a true result means failure. It has to precede the
    // handshake, which uses the settings.
    if (net::prepareTlsConnection(s_.native_handle(), "127.0.0.1"))
      throw std::runtime_error("prepare TLS");
    s_.handshake(asio::ssl::stream_base::client);
    asio::write(s_, asio::buffer(duskgate::connectRequest(path, fmt::format("127.0.0.1:{}", port),
                                                          realm.token)));
    std::string head;
    // read_until may take in more than the head. Bytes past n would stay in this local string and
    // be missing from later reads, so an answer with anything after the blank line is refused too.
    size_t n = asio::read_until(s_, asio::dynamic_buffer(head), "\r\n\r\n");
    if (!head.starts_with("HTTP/1.1 200") || head.size() != n)
      throw std::runtime_error("CONNECT refused: " + head.substr(0, head.find('\r')));
  }
  void write(const char* p, size_t n) override { asio::write(s_, asio::buffer(p, n)); }
  void read(char* p, size_t n) override { asio::read(s_, asio::buffer(p, n)); }
  void stream(size_t total, size_t chunk) override { streamEcho(ioc_, s_, total, chunk); }

 private:
  asio::io_context ioc_;
  TlsStream s_;
};

// Counts the payload once although it travels out and back: 256 MiB echoed in 2 s gives 128 MiB/s.
double mibPerSecond(Tunnel& t, size_t total) {
  auto begun = Clock::now();
  t.stream(total, 64 << 10);
  double s = std::chrono::duration<double>(Clock::now() - begun).count();
  return double(total) / (1 << 20) / s;
}

// Round trips of one 64-byte ping, in microseconds, sorted.
std::vector<double> pingTimes(Tunnel& t, int count) {
  char ping[64], pong[64];
  std::fill(std::begin(ping), std::end(ping), 'p');
  std::vector<double> us;
  us.reserve(count);
  // Runs 100 extra rounds that are not recorded, so the result holds exactly count times.
  for (int i = 0; i < count + 100; ++i) {
    auto begun = Clock::now();
    t.write(ping, sizeof ping);
    t.read(pong, sizeof pong);
    if (i >= 100)  // the first ones warm caches and the TCP window
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
  }
  std::sort(us.begin(), us.end());
  return us;
}

// Picks the element at p times the size, rounded down: of 5000 sorted values, p50 is index 2500
// and p99 index 4950. The clamp keeps p = 1 in range. The list must not be empty, as size() - 1
// would wrap around.
double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
}

// Traffic for the memory figure: per tunnel port four workers, each holding
// one tunnel for 500 round trips of 1 KiB before opening the next; and one
// platform connection asking the realm again and again.
struct Traffic {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> roundTrips{0}, tunnels{0}, requests{0}, failures{0};
  std::vector<std::jthread> workers;

  // Starts nine threads: four for each of the two tunnel ports and one for the platform port. They
  // keep a pointer to this object, so it must neither move nor die before finish().
  void start(const duskgate::launcherConfig& cfg) {
    auto portOf = [](const std::string& a) {
      return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    };
    for (uint16_t port : {portOf(cfg.Lobby), portOf(cfg.World)}) {
      for (int i = 0; i < 4; ++i) workers.emplace_back([this, port] { tunnelWorker(port); });
    }
    workers.emplace_back(
        [this, port = portOf(cfg.Platform), host = cfg.Platform] { platformWorker(port, host); });
  }

  void finish() {
    // The flag must be set before the vector is cleared: clearing joins the threads, and their
    // loops end only when they see it.
    stop = true;
    workers.clear();
  }

  void tunnelWorker(uint16_t port) {
    std::vector<char> msg(1024, 'm'), back(1024);
    while (!stop) {
      try {
        RelayTunnel t(port);
        // Counted once the TCP connection stands, so a tunnel that breaks later adds to both
        // tunnels and failures.
        ++tunnels;
        for (int i = 0; i < 500 && !stop; ++i) {
          t.write(msg.data(), msg.size());
          t.read(back.data(), back.size());
          ++roundTrips;
        }
      } catch (const std::exception&) {
        ++failures;
        // The pause keeps a port that refuses connections from turning this loop into a busy spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  void platformWorker(uint16_t port, const std::string& host) {
    const std::string req =
        fmt::format("GET /MobileAppConfigSdk/app/key HTTP/1.1\r\nHost: {}\r\n\r\n", host);
    while (!stop) {
      try {
        asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect({asio::ip::address_v4::loopback(), port});
        for (int i = 0; i < 100 && !stop; ++i) {
          asio::write(s, asio::buffer(req));
          std::string answer;
          // head counts the bytes up to and including the blank line; answer may already hold part
          // of the body after it.
          size_t head = asio::read_until(s, asio::dynamic_buffer(answer), "\r\n\r\n");
          size_t at = answer.find("Content-Length: ");
          // The header name with its colon and space is 16 characters long. A missing header gives
          // npos, which is not below head, so the body then counts as empty.
          size_t length = at < head ? std::stoul(answer.substr(at + 16)) : 0;
          // Reads just the rest of the body, so the next answer starts clean on this connection.
          // With a head of 120 bytes, a length of 500 and 300 bytes in hand, 320 remain. The test
          // also keeps the unsigned subtraction from wrapping.
          if (answer.size() < head + length)
            asio::read(s, asio::dynamic_buffer(answer),
                       asio::transfer_exactly(head + length - answer.size()));
          ++requests;
        }
      } catch (const std::exception&) {
        ++failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
};

bool parseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Every flag takes a value, so a flag in last place is a usage error.
    if (i + 1 >= argc) return false;
    int* target = a == "--seconds"     ? &f.seconds
                  : a == "--megabytes" ? &f.megabytes
                  : a == "--pings"     ? &f.pings
                                       : nullptr;
    if (!target) return false;
    try {
      *target = std::stoi(argv[++i]);
    } catch (const std::exception&) {
      return false;
    }
    if (*target <= 0) return false;
  }
  return true;
}

// Starts the realm and the relay, then measures throughput, ping and memory in turn. The relay
// runs inside this process, which is why its memory shows up in the process's own figures.
int run(const Flags& flags) {
  Realm realm;
  if (base::Error err = realm.start()) return fail(err.message());

  duskgate::launcherConfig cfg;
  cfg.Server = realm.server->info().Realm;
  cfg.TrustedCA = realm.server->info().CA;
  realm.dir.makeDir("user");
  cfg.UserDir = realm.dir.join("user");
  cfg.Platform = fmt::format("127.0.0.1:{}", freePort());
  cfg.Lobby = fmt::format("127.0.0.1:{}", freePort());
  cfg.World = fmt::format("127.0.0.1:{}", freePort());
  auto remoteRealm = duskgate::remote(cfg);
  if (!remoteRealm) return fail(remoteRealm.error().message());
  base::Context root = base::Context::background().withCancel();
  auto stop = (*remoteRealm)->gameProxy(root, realm.token, cfg);
  if (!stop) return fail(stop.error().message());
  const uint16_t lobby = static_cast<uint16_t>(std::stoi(cfg.Lobby.substr(10)));
  const long rssStart = bench::statusKiB("VmRSS");

  // Widened before the shift, because 2048 MiB would already overflow an int.
  const size_t total = size_t(flags.megabytes) << 20;
  double relayRate = 0, directRate = 0;
  for (int round = 0; round < 3; ++round) {  // best of three, paths taking turns
    RelayTunnel r(lobby);
    relayRate = std::max(relayRate, mibPerSecond(r, total));
    DirectTunnel d(realm, duskgate::kLobbyTunnelPath);
    directRate = std::max(directRate, mibPerSecond(d, total));
  }
  fmt::print("throughput, {} MiB echoed, best of 3:\n", flags.megabytes);
  fmt::print("  relay   {:8.1f} MiB/s\n  direct  {:8.1f} MiB/s\n  ratio   {:8.3f}  (goal >= 0.8)\n",
             relayRate, directRate, relayRate / directRate);

  std::vector<double> relayPing, directPing;
  {
    // Both tunnels live only in this block, so they are closed before the memory traffic opens its
    // own.
    RelayTunnel r(lobby);
    DirectTunnel d(realm, duskgate::kLobbyTunnelPath);
    relayPing = pingTimes(r, flags.pings);
    directPing = pingTimes(d, flags.pings);
  }
  fmt::print("64-byte ping round trip, {} each, microseconds:\n", flags.pings);
  fmt::print("          p50      p99\n");
  fmt::print("  relay   {:7.1f}  {:7.1f}\n", percentile(relayPing, 0.5),
             percentile(relayPing, 0.99));
  fmt::print("  direct  {:7.1f}  {:7.1f}\n", percentile(directPing, 0.5),
             percentile(directPing, 0.99));
  // This is the difference of the two percentiles, not a percentile of paired differences, so
  // noise can make it negative.
  fmt::print("  added   {:7.1f}  {:7.1f}  (goal p99 < 1000)\n",
             percentile(relayPing, 0.5) - percentile(directPing, 0.5),
             percentile(relayPing, 0.99) - percentile(directPing, 0.99));

  Traffic traffic;
  traffic.start(cfg);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rssLoaded = bench::statusKiB("VmRSS");
  long rssMax = rssLoaded;
  // Ten samples over the stretch show a trend that a start and an end hide.
  std::vector<long> samples;
  const auto begun = Clock::now();
  const auto length = std::chrono::seconds(flags.seconds);
  while (Clock::now() - begun < length) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    long now = bench::statusKiB("VmRSS");
    rssMax = std::max(rssMax, now);
    // The division is in whole seconds: for 25 s the first sample is due at 25 * 1 / 10 = 2 s, the
    // second at 5 s. Each poll adds at most one sample, so a stretch of 1 s yields about four
    // instead of ten.
    if (Clock::now() - begun >= length * (samples.size() + 1) / 10) samples.push_back(now);
  }
  // Taken before finish(), so the end figure still includes the running workers and can be
  // compared with rssLoaded.
  const long rssEnd = bench::statusKiB("VmRSS");
  traffic.finish();
  fmt::print(
      "memory (relay and bench client in one process), {} s of traffic, 4 tunnels per port:\n",
      flags.seconds);
  fmt::print(
      "  RSS at start {} KiB, with traffic after 1 s {} KiB, at the end {} KiB, "
      "highest {} KiB\n",
      rssStart, rssLoaded, rssEnd, rssMax);
  fmt::print("  RSS every tenth of the stretch, KiB: {}\n", fmt::join(samples, " "));
  fmt::print(
      "  {} tunnels opened, {} round trips of 1 KiB, {} platform requests; {} connections "
      "refused or failed (a reopened tunnel may find its slot not yet free)\n",
      traffic.tunnels.load(), traffic.roundTrips.load(), traffic.requests.load(),
      traffic.failures.load());
  (*stop)();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!parseFlags(argc, argv, flags)) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  // The tunnels report connection and TLS trouble by throwing; here that becomes a message and
  // exit code 1.
  try {
    return run(flags);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
