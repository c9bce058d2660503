/*
 * Works out which releases a game root already holds, from the receipts in .ready, the folders in
 * versions and a verified manifest kept in a local file. listReceipts feeds both
 * holdsInstallReceipt and the search for an update base in updateBase229. For display,
 * clientdist::Ready checks a manifest and reportLocal254, which takes mu itself, decides whether
 * the outcome may change installed254. A path that is refused or cannot be read counts as nothing
 * installed rather than as an error.
 */
#include "duskgate179/release/installed_versions.h"

#include "clientdist/readiness.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/folder_open.h"
#include "platform/path.h"

namespace duskgate {
namespace {

using ManifestRef = std::shared_ptr<const clientdist::Manifest>;

// A receipt does not prove that its files are still there, so root/versions/identity must also
// pass the path check and open as a folder.
bool hasVersionFolder(const std::string& root, const std::string& identity) {
  std::string folder = platform::joinPath(platform::joinPath(root, "versions"), identity);
  if (securePath210(folder)) return false;
  auto dir = platform::openFolderFollowing(folder);
  return dir.has_value();
}

}  // namespace

// Accepts exactly 69 characters: a 64-character digest and ".json". identity is already
// overwritten when the digest test fails, so a caller must drop it on false.
static bool receiptName(const std::string& name, std::string* identity) {
  if (name.size() != 64 + 5 || name.compare(64, 5, ".json") != 0) return false;
  *identity = name.substr(0, 64);
  return clientdist::IsDigest(*identity);
}

std::vector<ReceiptFile> listReceipts(const std::string& root) {
  std::vector<ReceiptFile> out;
  std::string ready = platform::joinPath(root, ".ready");
  if (securePath210(ready)) return out;
  auto dir = platform::openFolderFollowing(ready);
  if (!dir) return out;
  auto names = platform::listDir(*dir);
  if (!names) return out;
  for (const std::string& name : *names) {
    ReceiptFile r;
    if (!receiptName(name, &r.identity)) continue;
    // Looked up relative to the opened folder, so the entry comes from the same folder that was
    // listed. One that vanished since then is skipped.
    auto st = platform::statAt(*dir, name);
    if (!st || !st->isRegular()) continue;
    r.mtimeNS = st->mtimeNS;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> installedVersionFrame254(const launcherPage& page) {
  auto seq = currentLauncherSequence210();
  std::vector<std::string> frame = {"installed-versions", seq ? std::to_string(*seq) : "0", "", ""};
  const installedGame254& i = page.installed254;
  // selectInstallRoot leaves installed254 as it is, so comparing the roots keeps the version of a
  // former root out of the frame.
  if (page.InstallConfirmed && i.manifest && i.root == page.InstallRoot) {
    frame[2] = i.manifest->Identity;
    frame[3] = i.manifest->Version;
  }
  return frame;
}

bool holdsInstallReceipt(const std::string& root) { return !listReceipts(root).empty(); }

std::shared_ptr<const releaseEnvelope229> launcher::readLocalReleaseEnvelope229(
    const std::string& path) const {
  if (!platform::isAbsolutePath(path) || platform::hasNul(path) || securePath210(path))
    return nullptr;
  // Asks for one byte more than the limit so that an oversized file shows: 16777216 bytes pass,
  // 16777217 are refused instead of being cut short.
  auto bytes =
      platform::readFileFollowingLinks(platform::cleanPath(path), kLocalEnvelopeMaxBytes + 1);
  if (!bytes || bytes->size() > kLocalEnvelopeMaxBytes) return nullptr;
  auto m = clientdist::Verify(*bytes, cfg.releaseKey);
  if (!m) return nullptr;
  return std::make_shared<const releaseEnvelope229>(releaseEnvelope229{
      std::make_shared<const clientdist::Manifest>(std::move(*m)), std::move(*bytes)});
}

std::shared_ptr<const releaseEnvelope229> launcher::lastInstalledManifest229() const {
  if (cfg.UserDir.empty()) return nullptr;
  return readLocalReleaseEnvelope229(lastInstalledManifestPath229());
}

// Picks the older release an update can build on. A stored manifest with a matching receipt wins
// at once; otherwise the newest receipt names the release, and its manifest must still be found.
// Null means there is no base.
ManifestRef launcher::updateBase229(const base::Context& ctx, const std::string& root,
                                    const std::string& identity,
                                    std::shared_ptr<const releaseEnvelope229> stored,
                                    bool preDownload,
                                    const std::vector<std::string>& routes) const {
  std::string latest;
  int64_t latestTime = 0;
  for (const ReceiptFile& r : listReceipts(root)) {
    if (r.identity == identity || !hasVersionFolder(root, r.identity)) continue;
    // The last installed release is the preferred base.
    if (stored && stored->manifest && stored->manifest->Identity == r.identity)
      return stored->manifest;
    // The empty test lets a first receipt with time 0 count. On equal times the earlier one in the
    // list stays: times 5, 9, 9 choose the second.
    if (latest.empty() || r.mtimeNS > latestTime) {
      latest = r.identity;
      latestTime = r.mtimeNS;
    }
  }
  if (latest.empty()) return nullptr;
  if (auto local = portableManifest194(latest)) return local->manifest;
  // An ordinary update does without a base rather than fetch an old manifest; only a pre-download
  // asks the routes for it.
  if (!preDownload || ctx.done()) return nullptr;
  auto fetched = fetchManifest(ctx, latest, routes);
  return fetched ? fetched->manifest : nullptr;
}

void launcher::reportLocal254(const base::Context& ctx, const std::string& root,
                              ManifestRef manifest, const base::Error& readiness) {
  if (!nativeMode || !manifest) return;
  std::lock_guard lock(mu);
  // Readiness was determined before mu was taken here, so the player may have picked another root
  // meanwhile; such a late result is dropped.
  if (ctx.done() || !installConfirmed || root != installRoot) return;
  if (!readiness) {
    installed254 = {root, std::move(manifest)};
  } else if (installed254.manifest && installed254.manifest->Identity == manifest->Identity) {
    // A failed check withdraws the shown install only if it concerns that same release; the
    // failure of another release says nothing about it.
    installed254 = {};
  }
}

void launcher::verifyForDisplay254(const base::Context& ctx, const std::string& root,
                                   ManifestRef manifest) {
  if (!nativeMode || !manifest || ctx.done()) return;
  base::Error readiness = clientdist::Ready(root, *manifest).error();
  reportLocal254(ctx, root, std::move(manifest), readiness);
}

void launcher::recheckAfterFailure254(const std::string& root) {
  if (!nativeMode) return;
  installedGame254 last;
  {
    // Copied under mu and checked after the lock ends, because reportLocal254 locks mu again.
    std::lock_guard lock(mu);
    last = installed254;
  }
  if (last.root == root && last.manifest) verifyForDisplay254(ctx, root, last.manifest);
}

// Returns the manifest and whether an install was kept. A stored release that passes the check
// gives its manifest and true; a mere receipt gives null and true, with the view not ready;
// neither gives null and false. The view is reset in each case.
std::pair<ManifestRef, bool> launcher::keepInstalledOffline251(const std::string& root,
                                                               ::duskgate::releaseView& view) {
  view = {};
  view.RealmState = "unreachable";
  if (auto stored = lastInstalledManifest229()) {
    base::Error readiness = clientdist::Ready(root, *stored->manifest).error();
    reportLocal254(ctx, root, stored->manifest, readiness);
    if (!readiness) {
      view.Version = stored->manifest->Version;
      view.ReleaseIdentity = stored->manifest->Identity;
      view.Ready = true;
      view.ProgressKnown = true;
      view.ProgressPercent = 100;
      view.Message = std::string(kReadyUnreachableMessage);
      return {stored->manifest, true};
    }
  }
  if (holdsInstallReceipt(root)) {
    view.Message = std::string(kKeptOfflineMessage);
    return {nullptr, true};
  }
  return {nullptr, false};
}

}  // namespace duskgate
