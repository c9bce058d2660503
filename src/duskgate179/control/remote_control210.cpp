#include "duskgate179/control/remote_control210.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"
#include "duskgate179/control/announcements241.h"
#include "duskgate179/selfupdate/launcher_transfer210.h"
#include "duskgate179/startup/build_settings.h"
#include "launchercontrol210/control210.h"
#include "platform/files.h"
#include "platform/folder_chain.h"
#include "platform/path.h"

namespace duskgate {
namespace {

using launchercontrol210::Document;

base::Time currentTime() { return base::Time::fromSystem(std::chrono::system_clock::now()); }

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The cached copy, read through the locked folder's handle so the file read
// is the one beside the lock. Any failure means no cached copy.
std::string readCachedCopy(const ControlUnlock& lock, const std::string& cachePath) {
  auto fd = platform::openBeneath(lock.pins().folderHandle(), baseName(cachePath),
                                  platform::kReadOnly | platform::kNonBlock);
  if (!fd) return {};
  auto st = platform::statFd(*fd);
  if (!st || !st->isRegular() || st->size > static_cast<int64_t>(kControlCacheMaxBytes)) return {};
  auto bytes = platform::readUpTo(*fd, kControlCacheMaxBytes + 1);
  // A file that grew past the limit while being read counts as none.
  if (!bytes || bytes->size() > kControlCacheMaxBytes) return {};
  return std::move(*bytes);
}

// The rollback floor: the revision of any copy whose signature verifies,
// expired or otherwise failing the rules included; 0 when there is none.
uint64_t floorRevision(std::string_view cached, std::string_view key) {
  if (cached.empty()) return 0;
  const base::json::ReadOptions lenient{base::json::Mode::lenient};
  auto envelope = base::json::decode<launchercontrol210::Envelope>(cached, lenient);
  if (!envelope) return 0;
  auto signature = base::base64Decode(envelope->Signature);
  if (!signature) return 0;
  if (!base::ed25519Verify(key, envelope->Payload.bytes, *signature)) return 0;
  auto d = base::json::decode<Document>(envelope->Payload.bytes, lenient);
  if (!d) return 0;
  return d->Revision;
}

// The fetched bytes as the policy to store; the cache file is written only
// once every check passed.
base::Result<Document> acceptFetched(std::string_view bytes, std::string_view key, uint64_t floor,
                                     std::string_view cached, const std::string& cachePath) {
  auto d = launchercontrol210::ParseAndVerify(bytes, key, currentTime());
  if (!d) return d.error();
  if (base::Error err = validateActivePolicy251(*d)) return err;
  if (floor != 0 && (d->Revision < floor || (d->Revision == floor && bytes != cached)))
    return base::newError(std::string(kRemoteControlRollback));
  if (base::Error err = saveControl210(cachePath, bytes)) return err;
  return d;
}

void applyPolicy(const base::Context& ctx, launcherConfig& cfg, const net::HttpsClient& client,
                 const Document& d, const std::string& envelope,
                 const RemoteControlOptions& options) {
  const BuildSettings& build = buildSettings();
  cfg.Website = d.Website;
  cfg.Mirrors = std::vector<std::string>(d.Mirrors.begin(), d.Mirrors.end());
  cfg.restrictVHMDownloadRoutes240();
  cfg.controlNotice210 = d.Notice;
  cfg.controlAnnouncements241.clear();
  cfg.controlLinks = {};
  // The unsigned extras live beside the configured control URL, never the
  // rewritten policy URL; a failure leaves them empty.
  if (switchOn(build.vhmManaged)) {
    if (!d.Notice.empty()) {
      cfg.controlAnnouncements241 =
          fetchNativeAnnouncements241(ctx, client, cfg.ControlURL, d, options.side);
    }
    cfg.controlLinks =
        fetchLauncherPlayerLinks(ctx, client, cfg.ControlURL, d.Revision, envelope, options.side);
  }
  cfg.korrinOfficialPolicy.clear();
  cfg.controlPolicy210 = envelope;
  cfg.controlUpdate210.reset();
}

}  // namespace

base::Error applyRemoteControl210(const base::Context& ctx, launcherConfig& cfg,
                                  const net::HttpsClient& client,
                                  const RemoteControlOptions& options) {
  if (cfg.ControlURL.empty() && cfg.ControlKey.empty()) return {};

  auto key = base::hexDecode(cfg.ControlKey);
  if (!key || key->size() != base::kEd25519PublicKeySize || !controlURLValid210(cfg.ControlURL))
    return base::newError(std::string(kRemoteControlConfigInvalid));

  const bool threeRoutes = threeUpdates251();
  std::string policyURL = cfg.ControlURL;
  if (threeRoutes) {
    auto rewritten = updateEndpoint251(cfg.ControlURL);
    if (!rewritten) return rewritten.error();
    policyURL = std::move(*rewritten);
  }

  const std::string cachePath = controlPolicyCachePath251(cfg, policyURL);
  if (base::Error err = securePath210(cachePath)) return err;
  const std::string folder = platform::joinPath(cfg.UserDir, kControlCacheFolder);
  if (auto dir = platform::makeFolderChain(folder, 0700, platform::ChainLinks::refuse); !dir)
    return dir.error();
  auto lock = lockControl210(ctx, cachePath + ".lock", options.lock);
  if (!lock) return lock.error();
  // lock releases on every way out from here on.

  const std::string cached = readCachedCopy(*lock, cachePath);
  std::optional<Document> cachedDoc;
  if (!cached.empty()) {
    auto d = launchercontrol210::ParseAndVerify(cached, *key, currentTime());
    if (d && !validateActivePolicy251(*d)) cachedDoc = std::move(*d);
  }
  const uint64_t floor = floorRevision(cached, *key);
  const uint64_t legacy = threeRoutes ? legacyPolicyFloor251(*key, cfg) : 0;
  if (cachedDoc && cachedDoc->Revision < legacy) cachedDoc.reset();

  std::optional<Document> inForce;
  std::string envelope;
  base::Error failure;
  auto fetched =
      fetchActivePolicy251(ctx, client, policyURL, *key, floor, legacy, cfg, cached, options.fetch);
  // An interrupted fetch says nothing about the server: the cached copy
  // must not stand in for it.
  if (ctx.done()) return ctx.cause();
  if (!fetched) {
    failure = fetched.error();
  } else if (auto d = acceptFetched(*fetched, *key, floor, cached, cachePath); !d) {
    failure = d.error();
  } else {
    inForce = std::move(*d);
    envelope = std::move(*fetched);
  }

  if (!inForce) {
    const base::Time now = currentTime();
    if (!cachedDoc || !cachedDoc->ExpiresAt.after(now)) {
      return base::withCause(std::string(kRemoteControlUnavailable) + failure.message(), failure);
    }
    inForce = std::move(cachedDoc);
    envelope = cached;
    cfg.controlStatus210 = std::string(kRemoteControlCacheFallback);
  }

  const Document& d = *inForce;
  applyPolicy(ctx, cfg, client, d, envelope, options);
  if (ctx.done()) return ctx.cause();

  const std::optional<uint64_t> current = currentLauncherSequence210();
  // A build without a readable sequence cannot tell an update from its own
  // version, so it is offered none.
  if (d.Launcher && current && d.Launcher->Sequence > *current) {
    if (switchOn(buildSettings().korrinEdition)) {
      selectKorrinUpdate(ctx, cfg, client, *key, cachePath + ".korrin", d, options.korrin);
      return ctx.done() ? ctx.cause() : base::Error();
    }
    cfg.controlUpdate210 = d.Launcher;
    cfg.controlStatus210 += kRemoteControlNewLauncher;
    cfg.controlStatus210 += d.Launcher->Version;
  }
  return {};
}

}  // namespace duskgate
