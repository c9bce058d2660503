/*
 * Builds the HTTPS client for the configured server, derives a long-running download client from
 * it, and fetches documents under a size and time limit. remote() parses the server address, adds
 * the extra CA roots if a file is named, and only then copies the TLS settings into the transport
 * options. newDownloadClient starts from those stored options, so the header timeout, pool limits
 * and roots set there carry over.
 */
#include "duskgate179/startup/remote.h"

#include <vector>

#include "base/scope.h"
#include "platform/folder_open.h"

namespace duskgate {

namespace {

constexpr std::string_view kBadServer = "測試服位址須為 HTTPS 網域名稱和連接埠";
constexpr std::string_view kUnreadableCA = "無法讀取指定的測試憑證";
constexpr std::string_view kNoSystemPool =
    "無法讀取系統信任憑證，未載入專用測試憑證。請檢查目前 Windows 使用者的憑證環境。";
constexpr std::string_view kBadCA = "測試憑證格式錯誤";
constexpr std::string_view kBadDocument = "發行資訊不完整或超過大小限制";

// A CA bundle is a few hundred kilobytes; anything past this is not one.
constexpr size_t kTrustedCAMaxBytes = 16 << 20;

// Only an origin: https, a host, an optional port, and nothing after it but
// one optional "/".
base::Result<net::HttpsUrl> parseServer(std::string_view server) {
  auto u = net::parseHttpsUrl(server);
  if (!u) return base::withCause(std::string(kBadServer), u.error());
  if (u->query || u->fragment || (!u->writtenPath.empty() && u->writtenPath != "/"))
    return base::newError(std::string(kBadServer));
  return u;
}

base::Result<std::string> readTrustedCA(const std::string& path) {
  auto pem = platform::readFileFollowingLinks(path, kTrustedCAMaxBytes + 1);
  if (!pem) return base::withCause(std::string(kUnreadableCA), pem.error());
  if (pem->size() > kTrustedCAMaxBytes) return base::newError(std::string(kUnreadableCA));
  return pem;
}

// The TrustedCA roots on top of the system pool.
base::Error addTrustedCA(const std::string& path, net::TlsOptions& tls) {
  auto pem = readTrustedCA(path);
  if (!pem) return pem.error();
  // Checked before the certificates are decoded, so a missing system pool is reported even if the
  // file is damaged too.
  if (base::Error err = net::systemRootsAvailable())
    return base::withCause(std::string(kNoSystemPool), err);
  // A damaged block beside good certificates costs only itself.
  auto certs = net::pemCertificates(*pem);
  if (!certs) return base::withCause(std::string(kBadCA), certs.error());
  tls.systemRoots = true;
  tls.extraRootsPem.push_back(std::move(*certs));
  return {};
}

}  // namespace

std::string remoteRealm::endpoint(std::string_view path) const {
  return "https://" + url.hostHeader() + std::string(path);
}

base::Result<std::shared_ptr<remoteRealm>> remote(const launcherConfig& cfg,
                                                  const RemoteOptions& opts) {
  auto url = parseServer(cfg.Server);
  if (!url) return url.error();
  auto realm = std::make_shared<remoteRealm>();
  realm->url = std::move(*url);
  realm->tls.serverName = realm->url.host;
  if (!cfg.TrustedCA.empty()) {
    if (base::Error err = addTrustedCA(cfg.TrustedCA, realm->tls)) return err;
  }
  net::ClientOptions& o = realm->options;
  // This is a copy: changes made to realm->tls after this line would not reach the client.
  o.tls = realm->tls;
  o.headerTimeout = opts.headerTimeout;
  o.totalTimeout = opts.totalTimeout;
  o.maxIdleTotal = opts.maxIdleConns;
  o.maxIdlePerHost = opts.maxIdleConnsPerHost;
  o.idleTimeout = opts.idleConnTimeout;
  o.connectTo = opts.connectTo;
  auto client = net::HttpsClient::create(o);
  if (!client) return client.error();
  realm->client = std::move(*client);
  return realm;
}

base::Result<std::string> getReleaseDocumentWithin(const base::Context& ctx,
                                                   net::HttpsClient& client, std::string_view url,
                                                   size_t limit,
                                                   std::chrono::milliseconds timeout) {
  base::Context request = ctx.withTimeout(timeout);
  // Cancels the child context on each way out, early errors included, rather than leaving it to
  // the time-out.
  base::ScopeExit cancelRequest([&request] { request.cancel(); });
  net::Request req;
  req.url = std::string(url);
  auto stream = client.open(request, req);
  if (!stream) return stream.error();
  if (int status = (*stream)->status(); status != 200) return base::errorf("HTTP {}", status);
  std::string body;
  std::vector<char> buf(64 << 10);
  // Reads at most limit + 1 bytes in total. With limit 10 and 10 bytes held, want is 1: an end of
  // body then returns the 10 bytes, while an eleventh byte ends the loop and gives the error.
  while (body.size() <= limit) {
    size_t want = std::min(buf.size(), limit + 1 - body.size());
    auto n = (*stream)->read(std::span<char>(buf.data(), want));
    if (!n) return base::withCause(std::string(kBadDocument), n.error());
    // An end on the first read returns an empty string as success, so callers must judge an empty
    // document themselves.
    if (*n == 0) return body;
    body.append(buf.data(), *n);
  }
  return base::newError(std::string(kBadDocument));
}

base::Result<std::string> getReleaseDocument(const base::Context& ctx, net::HttpsClient& client,
                                             std::string_view url, size_t limit) {
  return getReleaseDocumentWithin(ctx, client, url, limit, kReleaseDocumentTimeout);
}

base::Result<std::shared_ptr<net::HttpsClient>> newDownloadClient(
    const remoteRealm& realm, std::chrono::milliseconds totalTimeout) {
  // Works on a copy, so the realm's own client keeps its fixed server name and short limit.
  net::ClientOptions o = realm.options;
  o.tls.serverName.clear();
  o.totalTimeout = totalTimeout;
  // With no redirect error set, a redirect comes back as an ordinary answer;
  // getReleaseDocumentWithin then turns a 302 into the error "HTTP 302".
  o.redirectError = {};
  return net::HttpsClient::create(std::move(o));
}

}  // namespace duskgate
