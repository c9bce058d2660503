// The lobby and world tunnels: one TLS connection to the realm per game
// connection, opened by CONNECT with the session token, then bytes copied
// both ways unchanged.
#include <fmt/format.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "base/scope.h"
#include "duskgate179/session/game_proxy.h"
#include "net/errors.h"
#include "net/io_pool.h"
#include "net/tls.h"
#include "net/tls_conn.h"

namespace duskgate {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The answer to CONNECT is read through a buffer of this size; whatever the
// realm sent right behind the answer stays in it and reaches the game first.
constexpr size_t kConnectReadBuffer = 4096;
// One TLS record's worth per read, each way.
constexpr size_t kCopyBuffer = 16 * 1024;

// One tunnel's two connections and buffers. Both sockets live on the TLS
// connection's strand, so every copy handler runs there and the handlers
// keep the pipe alive until the last of them has drained.
struct Pipe : std::enable_shared_from_this<Pipe> {
  Pipe(std::shared_ptr<net::TlsConn> c, tcp::socket accepted)
      : conn(std::move(c)), local(conn->strand()) {
    error_code ec;
    tcp::endpoint at = accepted.local_endpoint(ec);
    if (ec) return;
    tcp::socket::native_handle_type fd = accepted.release(ec);
    if (!ec) local.assign(at.protocol(), fd, ec);
    // What the realm sends reaches the game at once, not after the game's
    // delayed acknowledgement of the last piece.
    if (!ec) local.set_option(tcp::no_delay(true), ec);
  }

  // Ends both copies and any step under way; the game sees its connection
  // closed.
  void closeBoth() {
    asio::post(conn->strand(), [self = shared_from_this()] {
      error_code ignored;
      self->local.close(ignored);
    });
    conn->close();
  }

  void start() {
    asio::post(conn->strand(), [self = shared_from_this()] {
      self->readLocal();
      self->sendHead();
    });
  }

  // Waits until one copy has ended or ctx has.
  void wait(const base::Context& ctx) {
    base::CancelRegistration wake = ctx.onCancel([this] {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended > 0 || ctx.done(); });
  }

  std::shared_ptr<net::TlsConn> conn;
  tcp::socket local;
  boost::beast::flat_buffer head{kConnectReadBuffer};

 private:
  void end() {
    {
      std::lock_guard lock(mu);
      ++ended;
    }
    cv.notify_all();
  }

  // Game to realm.
  void readLocal() {
    local.async_read_some(asio::buffer(up), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->end();
      asio::async_write(self->conn->stream(), asio::buffer(self->up.data(), n),
                        [self](error_code ec, size_t) {
                          if (ec) return self->end();
                          self->readLocal();
                        });
    });
  }

  // Realm to game: first what came in behind the CONNECT answer.
  void sendHead() {
    if (head.size() == 0) return readRealm();
    asio::async_write(local, head.data(), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->end();
      self->head.consume(n);
      self->readRealm();
    });
  }

  void readRealm() {
    conn->stream().async_read_some(
        asio::buffer(down), [self = shared_from_this()](error_code ec, size_t n) {
          if (ec) return self->end();
          asio::async_write(self->local, asio::buffer(self->down.data(), n),
                            [self](error_code ec, size_t) {
                              if (ec) return self->end();
                              self->readRealm();
                            });
        });
  }

  std::array<char, kCopyBuffer> up{};
  std::array<char, kCopyBuffer> down{};
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
};

}  // namespace

std::string TunnelRealm::address() const {
  bool v6 = net::isIpLiteral(dialHost) && dialHost.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", dialHost, port) : fmt::format("{}:{}", dialHost, port);
}

TunnelRealm tunnelRealm(const remoteRealm& realm) {
  TunnelRealm t;
  t.dialHost = realm.url.host;
  t.port = realm.url.port;
  if (auto it = realm.options.connectTo.find(realm.url.authority());
      it != realm.options.connectTo.end()) {
    t.dialHost = "127.0.0.1";
    t.port = it->second;
  }
  t.verifyHost = realm.tls.serverName.empty() ? realm.url.host : realm.tls.serverName;
  t.hostHeader = realm.url.hostHeader();
  net::TlsOptions tls = realm.tls;
  tls.alpn = {"http/1.1"};
  auto made = net::makeTlsContext(tls);
  if (made) {
    t.tls = std::move(*made);
  } else {
    t.tlsError = made.error();
  }
  return t;
}

std::string connectRequest(std::string_view path, std::string_view hostHeader,
                           std::string_view token) {
  return fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n", path,
                     hostHeader, token);
}

void tunnel(const TunnelRealm& realm, const base::Context& ctx, const std::string& token,
            const std::string& path, tcp::socket local, const relayDiagnostics198& log,
            const GameProxyOptions& options) {
  const std::string alias = relayTunnelAlias198(path);
  auto note = [&](std::string stage, const base::Error& err = {}, int status = 0) {
    relayEvent198 e;
    e.Kind = "tunnel";
    e.Stage = std::move(stage);
    e.Tunnel = alias;
    e.TransportError = relayErrorClass198(err);
    e.UpstreamStatus = status;
    log.event(e);
  };

  // 1. Whichever way this ends, the game's connection is closed and logged.
  std::shared_ptr<Pipe> pipe;
  base::Error setup = realm.tlsError;
  if (realm.tls) {
    try {
      pipe = std::make_shared<Pipe>(
          std::make_shared<net::TlsConn>(net::sharedIoContext(), *realm.tls), std::move(local));
    } catch (const std::exception& e) {
      setup = base::errorf("set up TLS connection: {}", e.what());
    }
  }
  if (!pipe) {
    error_code ignored;
    local.close(ignored);
    note("tls", setup ? setup : base::newError("no TLS settings"));
    note("closed");
    return;
  }
  base::ScopeExit closed([&] {
    pipe->closeBoth();
    note("closed");
  });

  // 2, 3. Dial the realm and shake hands, offering only http/1.1.
  net::Deadline dial{Clock::now() + options.tunnelDialTimeout, net::ErrConnectTimeout};
  base::Error err = pipe->conn->connect(ctx, dial, realm.dialHost, realm.port, realm.verifyHost);
  note("tls", err);
  if (err) return;

  // 4. The CONNECT exchange runs under one deadline; a relay that already
  // ended has nothing left to set it on.
  if (ctx.done()) return note("deadline", ctx.cause());
  net::Deadline exchange{Clock::now() + options.tunnelConnectTimeout, net::ErrHeaderTimeout};

  // 5. The end of the relay breaks off whatever this tunnel is doing.
  base::CancelRegistration onEnd = ctx.onCancel([&pipe] { pipe->closeBoth(); });

  // 6. The request, byte for byte.
  err = pipe->conn->write(ctx, exchange, connectRequest(path, realm.hostHeader, token));
  if (err) return note("connect-write", err);

  // 7. Its answer, through the tunnel's read buffer.
  auto parser = std::make_shared<http::response_parser<http::empty_body>>();
  auto read = pipe->conn->run(
      ctx, exchange, "read connect response", [p = pipe, parser](net::TlsConn::Done done) {
        http::async_read_header(p->conn->stream(), p->head, *parser,
                                [p, parser, done](error_code ec, size_t n) { done(ec, n); });
      });
  if (!read) return note("connect-response", read.error());
  const int status = static_cast<int>(parser->get().result_int());
  note("connect-response", {}, status);
  if (status != 200) return;

  // 8, 9. No deadline from here on: copy both ways until one side ends.
  pipe->start();
  pipe->wait(ctx);
}

}  // namespace duskgate
