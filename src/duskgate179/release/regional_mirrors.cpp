// Putting a region's own mirror in front of the single managed CDN route.
// Every failure here only means that no regional mirror is used, so nothing
// is reported: the download goes on from the configured route alone.

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/time.h"
#include "clientdist/manifest.h"
#include "duskgate179/launcher.h"
#include "duskgate179/selfupdate/vhm_policy241.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "launchercontrol210/control210.h"
#include "regionalcdn/policy.h"

namespace duskgate {

namespace {

// The whole regional decision, so that it cannot hold up a download long.
constexpr std::chrono::seconds kRegionalDecisionLimit{6};
constexpr size_t kRegionReplyLimit = 256;

struct RegionReply247 {
  std::string Region;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("region", &RegionReply247::Region)};
  }
};

bool jsonMediaType(std::string_view contentType) {
  // Without a semicolon find gives npos and the whole value is kept. "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON" and matches regardless of case.
  std::string_view type = contentType.substr(0, contentType.find(';'));
  return base::equalFold(base::trimSpace(type), "application/json");
}

// Every Cache-Control value taken together, split at commas.
bool noStore(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!base::equalFold(name, "Cache-Control")) continue;
    std::string_view rest = value;
    // For "max-age=0, No-Store" the first turn compares "max-age=0", the second "No-Store", which
    // matches. The last part has no comma and ends the loop.
    for (;;) {
      size_t comma = rest.find(',');
      if (base::equalFold(base::trimSpace(rest.substr(0, comma)), "no-store")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Codes are compared exactly, in upper case. Another region, or the empty text of a failed lookup,
// gives no mirror.
std::string chooseMirror(const std::string& region, const regionalcdn::Policy& policy) {
  if (region == "CN") return policy.Mainland;
  if (region == "HK" || region == "MO" || region == "TW") return policy.Overseas;
  return {};
}

}  // namespace

// Returns the region code from a small JSON reply, or empty text on failure, which
// regionalGameMirrors takes as no regional mirror.
std::string launcher::downloadRegion247(const base::Context& ctx,
                                        const std::string& regionURL) const {
  std::shared_ptr<net::HttpsClient> client;
  {
    std::lock_guard lock(mu);
    // Copying the pointer keeps the client alive for the request without holding mu during network
    // work.
    client = downloadClient;
  }
  if (!client) return {};
  net::Request req;
  req.url = regionURL;
  req.headers.emplace_back("Accept", "application/json");
  auto body = client->open(ctx, req);
  if (!body) return {};
  if ((*body)->status() != 200 || !jsonMediaType((*body)->header("Content-Type")) ||
      !noStore((*body)->headers())) {
    return {};
  }
  std::string data;
  char buf[kRegionReplyLimit + 1];
  while (data.size() <= kRegionReplyLimit) {
    // Each read asks for what is left of 257 bytes: after 200 bytes at most 57 more. The extra
    // byte tells a reply of exactly 256 bytes, which passes, from a longer one.
    auto n = (*body)->read(std::span<char>(buf, kRegionReplyLimit + 1 - data.size()));
    if (!n) return {};
    if (*n == 0) break;
    data.append(buf, *n);
  }
  if (data.size() > kRegionReplyLimit) return {};
  RegionReply247 reply;
  if (launchercontrol210::strict(data, reply)) return {};
  return reply.Region;
}

std::vector<std::string> launcher::regionalGameMirrors(
    const base::Context& ctx, const std::string& identity,
    const std::vector<std::string>& mirrors) const {
  // Steps in only for a managed build with exactly one route, so a list of several mirrors comes
  // back unchanged. These tests and the key check precede the network requests.
  if (!switchOn(buildSettings().vhmManaged) || mirrors.size() != 1 ||
      !vhmCDNURL241(mirrors[0], false) || !vhmCDNURL241(cfg.RegionalCDNPolicyURL, false) ||
      !clientdist::IsDigest(identity)) {
    return mirrors;
  }
  auto key = base::hexDecode(cfg.ControlKey);
  if (!key || key->size() != 32) return mirrors;

  // One limit spans the policy, region and manifest requests together: if the policy takes 4 of
  // the 6 seconds, 2 remain for the rest.
  base::Context limited = ctx.withTimeout(kRegionalDecisionLimit);
  base::ScopeExit cancelLimited([&limited] { limited.cancel(); });
  std::shared_ptr<net::HttpsClient> client;
  {
    std::lock_guard lock(mu);
    client = downloadClient;
  }
  if (!client) return mirrors;
  auto data = getReleaseDocumentWithin(limited, *client, cfg.RegionalCDNPolicyURL,
                                       regionalcdn::kMaxPolicyBytes, kReleaseDocumentTimeout);
  if (!data) return mirrors;
  auto policy =
      regionalcdn::Verify(*data, *key, base::Time::fromSystem(std::chrono::system_clock::now()));
  // The region address comes from the policy, so it must pass the same address check as the
  // configured ones before it is requested.
  if (!policy || !vhmCDNURL241(policy->RegionURL, false)) return mirrors;

  std::string chosen = chooseMirror(downloadRegion247(limited, policy->RegionURL), *policy);
  if (chosen.empty() || chosen == mirrors[0]) return mirrors;
  // The manifest itself is discarded; fetching it shows that the chosen mirror already serves this
  // very release. One that lacks it or answers too late is not used.
  if (!fetchManifest(limited, identity, {chosen})) return mirrors;
  // The configured route stays second, so the download can still fall back to it.
  return {chosen, mirrors[0]};
}

}  // namespace duskgate
