// The HTTPS client of the test server (the realm) and the size-capped GET
// used for every release document.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "duskgate179/startup/config.h"
#include "net/https_client.h"
#include "net/url.h"

namespace duskgate {

struct loginInput;  // duskgate179/session/realm_api.h

// Limits of the realm client; the defaults are the ones the launcher runs with.
struct RemoteOptions {
  // Awaiting the response headers once the request is written.
  std::chrono::milliseconds headerTimeout{8000};
  // The whole exchange, body included.
  std::chrono::milliseconds totalTimeout{12000};
  size_t maxIdleConns = 32;
  size_t maxIdleConnsPerHost = 16;
  std::chrono::milliseconds idleConnTimeout{30000};
  // Test only: see net::ClientOptions::connectTo.
  std::map<std::string, uint16_t> connectTo{};
};

// One per current realm; a realm switch replaces it whole. The client and
// its pool are safe for concurrent use.
struct remoteRealm {
  net::HttpsUrl url;           // the parsed Server
  net::TlsOptions tls;         // TLS settings, serverName = the Server host
  net::ClientOptions options;  // the transport the client was made with
  std::shared_ptr<net::HttpsClient> client;

  // "https://" + host[:port] + path, path starting with "/".
  std::string endpoint(std::string_view path) const;

  // One account call: POST input as JSON to path on this realm, with the
  // bearer token when one is given. Gives the token of a 200, an empty
  // token for 201 and 204, else a player text: one of the ErrRealm* answers,
  // errVersionSwitched on 426, and without a client the unreachable text
  // with ErrRealmWithoutClient as its cause. Never retried; blocks. Defined in
  // duskgate179/session/realm_api.cpp.
  base::Result<std::string> request(const base::Context& ctx, std::string_view path,
                                    std::string_view token, const loginInput& input) const;

  // Starts the game session's relay under ctx (the launcher's root context)
  // and gives its stop function. Defined in duskgate179/session/game_proxy.cpp.
  base::Result<std::function<void()>> gameProxy(const base::Context& ctx, const std::string& token,
                                                const launcherConfig& config) const;
};

// Builds the realm client from cfg.Server and cfg.TrustedCA (already
// absolute). Errors are the player-facing texts: a bad address, an unreadable
// TrustedCA file or one without a single certificate that decodes (damaged
// blocks beside good ones are passed over), or no system certificate pool.
base::Result<std::shared_ptr<remoteRealm>> remote(const launcherConfig& cfg,
                                                  const RemoteOptions& opts = {});

// GET url with client under a child of ctx limited to timeout. Request and
// transport errors (redirect refusals included) come back unchanged; a status
// other than 200 gives "HTTP <status>"; a body that fails to read or is over
// limit gives "發行資訊不完整或超過大小限制". Blocks.
base::Result<std::string> getReleaseDocumentWithin(const base::Context& ctx,
                                                   net::HttpsClient& client, std::string_view url,
                                                   size_t limit, std::chrono::milliseconds timeout);

inline constexpr std::chrono::milliseconds kReleaseDocumentTimeout{15000};

// getReleaseDocumentWithin with the 15 s time-out.
base::Result<std::string> getReleaseDocument(const base::Context& ctx, net::HttpsClient& client,
                                             std::string_view url, size_t limit);

inline constexpr std::chrono::seconds kDownloadClientTimeout{5400};

// Start-up's download client: the realm transport with the fixed TLS server
// name cleared (each URL's own host is verified), an overall limit of
// totalTimeout, and redirects returned as they came.
base::Result<std::shared_ptr<net::HttpsClient>> newDownloadClient(
    const remoteRealm& realm, std::chrono::milliseconds totalTimeout = kDownloadClientTimeout);

}  // namespace duskgate
