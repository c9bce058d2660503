// The event log of one game session's relay: a JSON-lines file in the user
// data folder recording when the relay is ready, each platform request and
// its upstream outcome, and each tunnel's steps. Paths are reduced to route
// aliases or to safe paths made of known path words, errors to classes;
// nothing of a header, token, query, body or address reaches the file.
//
// Logging never fails the relay: a log that cannot be opened is an empty
// handle, and every operation on an empty handle does nothing. The
// classifier functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "net/https_client.h"

namespace duskgate {

// Events kept per session; later ones are dropped silently.
inline constexpr int kRelayLogMaxEvents = 128;
// Older logs kept beside the newest one.
inline constexpr int kRelayLogKeep = 15;

// One line of the log. Fill the texts only from the classifiers below so
// that no outside text reaches the file.
struct relayEvent198 {
  std::string Kind{};   // "lifecycle", "platform", "tunnel"
  std::string Stage{};  // "proxy-ready", "received", "upstream", "accepted", ...
  std::string Route{};
  std::string SafePath{};
  std::string Method{};
  bool HostMismatch = false;
  bool OriginPresent = false;
  bool AbsoluteURL = false;
  std::string Tunnel{};
  int UpstreamStatus = 0;
  std::string TransportError{};
  std::string ContentTypeClass{};
  std::optional<int64_t> ContentLength{};

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::omitEmpty;
    using E = relayEvent198;
    return std::tuple{field("kind", &E::Kind),
                      field("stage", &E::Stage),
                      field("route", &E::Route, omitEmpty),
                      field("safePath", &E::SafePath, omitEmpty),
                      field("method", &E::Method, omitEmpty),
                      field("hostMismatch", &E::HostMismatch, omitEmpty),
                      field("originPresent", &E::OriginPresent, omitEmpty),
                      field("absoluteURL", &E::AbsoluteURL, omitEmpty),
                      field("tunnel", &E::Tunnel, omitEmpty),
                      field("upstreamStatus", &E::UpstreamStatus, omitEmpty),
                      field("transportError", &E::TransportError, omitEmpty),
                      field("contentTypeClass", &E::ContentTypeClass, omitEmpty),
                      field("contentLength", &E::ContentLength)};
  }
};

struct RelayLogOptions {
  // Names the file by its creation time (UTC).
  const base::Clock* clock = &base::systemClock();
  // The 8 random bytes of the file name; a failure means no log.
  std::function<base::Result<std::string>(size_t)> random = base::randomBytes;
};

// One session's open log, shared by the relay's handler, transport and
// tunnels (copies share the same file). Thread-safe: one mutex serialises
// writes, the event count and closing. An empty handle does nothing.
class relayDiagnostics198 {
 public:
  relayDiagnostics198() = default;

  // Writes e as one line with one write, unless the log is closed or
  // already holds kRelayLogMaxEvents events. A failed write closes the log
  // for good.
  void event(const relayEvent198& e) const;
  // Closes the file; later events are dropped. Safe to call more than once.
  void close() const;

  // False for the empty handle of a log that could not be opened.
  explicit operator bool() const { return state_ != nullptr; }
  // The file's absolute path; empty for the empty handle.
  std::string path() const;

  struct State;

 private:
  friend relayDiagnostics198 newRelayDiagnostics198(std::string_view userDir,
                                                    const RelayLogOptions& options);
  std::shared_ptr<State> state_;
};

// Prunes old logs in userDir, then creates
// "launcher-relay198-<yyyymmddThhmmss UTC>-<16 hex>.jsonl" there
// exclusively with mode 0600, through a handle on the folder that refuses
// links. The empty handle when userDir is empty, no random bytes can be had
// or the file cannot be made. Blocks on the file system.
relayDiagnostics198 newRelayDiagnostics198(std::string_view userDir,
                                           const RelayLogOptions& options = {});

// Keeps the kRelayLogKeep newest relay logs (by name) in userDir and deletes
// the other regular files named like relay logs; nothing else is touched.
// Every failure silently ends it.
void pruneRelayLogs213(std::string_view userDir);

// "authn", "key", "policy", "session" or "other" for a request path, after
// dropping a leading segment made only of the letter p.
std::string relayRouteAlias198(std::string_view path);
// "lobby", "world" or "other".
std::string relayTunnelAlias198(std::string_view path);
// GET, HEAD, POST, CONNECT and OPTIONS as they are, anything else "OTHER".
std::string relayMethod198(std::string_view method);
// The path rebuilt from known path words, with ":empty", ":sdkPrefix",
// ":opaque" and ":truncated" in place of everything else; at most 128
// characters and 8 segments.
std::string relaySafePath200(std::string_view path);
// relaySafePath200 when the route alias is "other", else empty.
std::string relayOtherSafePath200(std::string_view path);
// "json", "text" or "other".
std::string relayContentTypeClass200(std::string_view contentType);
// Empty for no error, else "canceled", "timeout", "tls-hostname",
// "tls-unknown-ca", "tls-certificate", "tls-record", "dns", "eof",
// "connect", "read", "write" or "transport-other", looking through wrapped
// errors.
std::string relayErrorClass198(const base::Error& err);

// One HTTP exchange with the realm, its body still to be read.
class RelayRoundTripper {
 public:
  virtual ~RelayRoundTripper() = default;
  virtual base::Result<std::unique_ptr<net::ResponseStream>> RoundTrip(const base::Context& ctx,
                                                                       const net::Request& req) = 0;
};

// The realm's pooled HTTPS client as a round tripper.
class RelayHttpsRoundTripper final : public RelayRoundTripper {
 public:
  explicit RelayHttpsRoundTripper(std::shared_ptr<net::HttpsClient> client)
      : client_(std::move(client)) {}
  base::Result<std::unique_ptr<net::ResponseStream>> RoundTrip(const base::Context& ctx,
                                                               const net::Request& req) override;

 private:
  std::shared_ptr<net::HttpsClient> client_;
};

// Performs each exchange through base, then logs "platform" / "upstream"
// for it. The answer and the error come back unchanged.
class relayDiagnosticTransport198 final : public RelayRoundTripper {
 public:
  relayDiagnosticTransport198(std::shared_ptr<RelayRoundTripper> base, relayDiagnostics198 log)
      : base_(std::move(base)), log_(std::move(log)) {}
  base::Result<std::unique_ptr<net::ResponseStream>> RoundTrip(const base::Context& ctx,
                                                               const net::Request& req) override;

 private:
  std::shared_ptr<RelayRoundTripper> base_;
  relayDiagnostics198 log_;
};

}  // namespace duskgate
