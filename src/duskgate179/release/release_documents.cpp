/*
 * Fetches the status of a realm's release and the signed manifest that belongs to one identity.
 * The status comes over the realm's own client, manifests over the launcher's download client.
 * fetchManifest tries the routes in the order given and returns the first manifest that verifies
 * and carries the asked identity; a route that fails is passed over, so the caller sees one common
 * message when none delivers.
 */
#include "duskgate179/release/release_documents.h"

#include <mutex>

#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"

namespace duskgate {

namespace {

constexpr std::string_view kNoRealmStatus = "無法取得開服狀態，請稍後重試";
constexpr std::string_view kNoManifest = "下載線路暫未提供本期簽名清單，請稍後重新整理。";

// One route's manifest, verified and of the asked release; any failure is
// the route's own and is not reported.
std::optional<releaseEnvelope229> manifestFromRoute(
    const base::Context& ctx, net::HttpsClient& client, const std::string& route,
    const std::string& identity, const std::string& releaseKey, std::chrono::milliseconds timeout) {
  auto body = getReleaseDocumentWithin(ctx, client, route + "/manifests/" + identity + ".json",
                                       kManifestLimit, timeout);
  if (!body) return std::nullopt;
  auto m = clientdist::Verify(*body, releaseKey);
  // A correctly signed manifest of another release is not this one.
  if (!m || m->Identity != identity) return std::nullopt;
  return releaseEnvelope229{std::make_shared<const clientdist::Manifest>(std::move(*m)),
                            std::move(*body)};
}

}  // namespace

base::Result<clientdist::Status> realmReleaseStatus(const base::Context& ctx,
                                                    const remoteRealm& realm) {
  if (!realm.client) return base::newError(std::string(kNoRealmStatus));
  auto body = getReleaseDocument(ctx, *realm.client, realm.endpoint("/realm/v1/release"),
                                 kRealmStatusLimit);
  if (!body) return base::newError(std::string(kNoRealmStatus));
  return clientdist::ParseStatus(*body);
}

std::chrono::milliseconds manifestFetchTimeout(size_t routes) {
  // With two routes in a three-route build, a dead first route costs 6 s instead of 15 before the
  // second is tried; a lone route has no successor and keeps the long wait.
  if (vhmThreeRoutesEnabled() && routes > 1) return std::chrono::seconds(6);
  return std::chrono::seconds(15);
}

base::Result<releaseEnvelope229> launcher::fetchManifest(
    const base::Context& ctx, const std::string& identity,
    const std::vector<std::string>& routes) const {
  // The identity becomes part of each URL's path: only a digest may.
  if (!clientdist::IsDigest(identity)) return base::newError(std::string(kNoManifest));
  std::shared_ptr<net::HttpsClient> client;
  {
    // Only the pointer is copied under mu. The requests run after the lock is gone, and the copy
    // keeps the client alive should the member be replaced meanwhile.
    std::lock_guard lock(mu);
    client = downloadClient;
  }
  if (!client) return base::newError(std::string(kNoManifest));
  auto timeout = manifestFetchTimeout(routes.size());
  for (const std::string& route : routes) {
    if (ctx.done()) break;
    if (auto env = manifestFromRoute(ctx, *client, route, identity, cfg.releaseKey, timeout))
      return std::move(*env);
  }
  return base::newError(std::string(kNoManifest));
}

}  // namespace duskgate
