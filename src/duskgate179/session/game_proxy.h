// The local game relay of one game session: three ports on 127.0.0.1 that
// carry the game's traffic to the realm with the session token. The platform
// port is an HTTP reverse proxy to the realm; on the lobby and world ports
// every connection becomes a tunnel opened by CONNECT over TLS. Each step is
// written to the session's relay log. Failures inside the relay end only the
// connection they hit and are never shown to the player.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "duskgate179/session/relay_log.h"
#include "duskgate179/startup/config.h"
#include "duskgate179/startup/remote.h"

namespace duskgate {

// Start failures, by identity; the listener's own error is not shown.
inline const base::Error ErrProxyLoopbackOnly = base::newError("遊戲代理只允許 127.0.0.1");
inline const base::Error ErrPlatformPortBusy = base::newError("平台連接埠已被占用或設定錯誤");
inline const base::Error ErrLobbyPortBusy = base::newError("大廳連接埠已被占用或設定錯誤");
inline const base::Error ErrWorldPortBusy = base::newError("世界連接埠已被占用或設定錯誤");

inline constexpr std::string_view kLobbyTunnelPath = "/realm/tunnel/lobby";
inline constexpr std::string_view kWorldTunnelPath = "/realm/tunnel/world";

// Limits of one relay; the defaults are the ones the launcher runs with.
struct GameProxyOptions {
  // Dialling the realm and the TLS handshake of a tunnel, together.
  std::chrono::milliseconds tunnelDialTimeout{5000};
  // Writing a tunnel's CONNECT request and reading the answer, together.
  std::chrono::milliseconds tunnelConnectTimeout{8000};
  // Tunnels served at once per port; a connection past them is closed.
  size_t tunnelSlots = 4;
  // Platform requests: the head within headerReadTimeout and the whole
  // request within requestReadTimeout of the first byte; the answer written
  // within responseWriteTimeout of the head's end (the realm's exchange
  // included); the next request on a kept-alive connection awaited for
  // idleTimeout.
  std::chrono::milliseconds headerReadTimeout{3000};
  std::chrono::milliseconds requestReadTimeout{6000};
  std::chrono::milliseconds responseWriteTimeout{10000};
  std::chrono::milliseconds idleTimeout{6000};
  size_t maxHeaderBytes = 8192;
  // The body is held whole before it goes on; a longer one gets 413.
  size_t maxBodyBytes = 8 << 20;
  // How long a refused request's connection takes in what the game still
  // sends before it is closed, so that the game reads the refusal.
  std::chrono::milliseconds refusalLinger{500};
  // Platform connections served at once; one past them is closed.
  size_t maxPlatformConnections = 64;
  // How long an accept loop waits before accepting again after descriptors
  // or memory ran out (or after a failure nobody classified).
  std::chrono::milliseconds acceptPause{100};
  // Called on the accept loop's thread after every failed accept, before
  // the loop decides how to go on; for tests that watch the retries.
  std::function<void(const base::Error&)> acceptFailed{};
};

// A TCP listener on 127.0.0.1 whose accept blocks its caller and ends with
// the caller's Context. Safe to use from several threads, never from the
// shared I/O loop's.
class LoopbackListener : public std::enable_shared_from_this<LoopbackListener> {
 public:
  struct Token {};
  LoopbackListener(Token, boost::asio::ip::tcp::acceptor acceptor);

  // The next connection; ctx.cause() when ctx ends first; IoError "accept"
  // when accepting fails (closing the listener ends a waiting accept so).
  base::Result<boost::asio::ip::tcp::socket> accept(const base::Context& ctx);
  // Returns once the listening socket is closed and its port free again.
  // Idempotent.
  void close();
  uint16_t port() const { return port_; }

 private:
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
};

// Listens on address ("host:port") when its host is exactly "127.0.0.1";
// otherwise ErrProxyLoopbackOnly. A bad port or a failed bind or listen
// gives the system's error.
base::Result<std::shared_ptr<LoopbackListener>> loopbackListener(std::string_view address);

// Where and how the tunnels of one relay reach the realm.
struct TunnelRealm {
  std::string dialHost;  // the realm's host, or 127.0.0.1 under a connectTo override
  uint16_t port = 443;   // the URL's port, else 443
  std::string verifyHost;
  // Host of the CONNECT request: the URL's host, with its port only when
  // the URL names one.
  std::string hostHeader;
  // The realm's TLS settings offering only "http/1.1"; null, with tlsError,
  // when they could not be loaded (then every tunnel fails at its TLS step).
  std::shared_ptr<boost::asio::ssl::context> tls;
  base::Error tlsError;

  // The dial address as "host:port", an IPv6 host in brackets.
  std::string address() const;
};

// Built once per relay, from the realm's URL, TLS settings and test-only
// connectTo override.
TunnelRealm tunnelRealm(const remoteRealm& realm);

// The CONNECT request of a tunnel, byte for byte.
std::string connectRequest(std::string_view path, std::string_view hostHeader,
                           std::string_view token);

// Serves one accepted connection through a tunnel to path on the realm until
// either direction ends or ctx ends; blocks. The local connection is always
// closed, and every step is logged. Never call it from the shared I/O loop.
void tunnel(const TunnelRealm& realm, const base::Context& ctx, const std::string& token,
            const std::string& path, boost::asio::ip::tcp::socket local,
            const relayDiagnostics198& log, const GameProxyOptions& options = {});

// Whether a platform request's path may go on to the realm at all: no
// escaped "/", "\" or ".", no "\" and no "." or ".." segment in rawPath (as
// the request line carries it), and decodedPath does not lead into the
// realm's own API (its first segment is "realm" in any case).
bool platformPathAllowed(std::string_view rawPath, std::string_view decodedPath);

// gameProxy with options: listens on config.Platform, Lobby and World (in
// that order; the first that fails gives its Err*PortBusy and closes the
// others), opens the session's relay log in config.UserDir and serves until
// the stop function runs or ctx ends. The stop function runs once however
// often and from however many threads it is called; when any call returns,
// the three ports are free, every game connection is closed and the log is
// closed. It blocks, so never call it from the shared I/O loop.
base::Result<std::function<void()>> startGameProxy(const remoteRealm& realm,
                                                   const base::Context& ctx,
                                                   const std::string& token,
                                                   const launcherConfig& config,
                                                   const GameProxyOptions& options);

}  // namespace duskgate
