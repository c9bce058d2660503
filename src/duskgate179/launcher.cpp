/*
 * Builds the page copy that front ends render and holds the small state changes shared by the
 * launcher's tasks. Public methods take mu themselves for as long as they copy state, while the
 * Locked ones rely on the caller's lock and would deadlock if they took it again.
 */
#include "duskgate179/launcher.h"

#include "duskgate179/release/release_documents.h"
#include "duskgate179/startup/remote.h"
#include "platform/path.h"

namespace duskgate {
namespace {

// A signed control policy decides the notice, even an empty one; its status
// text and the shortcut failure follow on lines of their own.
std::string composedNotice(const launcherConfig& cfg, std::string notice,
                           const std::string& shortcutError) {
  // notice is a copy, so the stored view stays unchanged. With notice "A", status "B" and shortcut
  // error "C" the result is three lines: A, B, C.
  if (!cfg.controlPolicy210.empty()) notice = cfg.controlNotice210;
  if (!cfg.controlStatus210.empty()) notice += "\n" + cfg.controlStatus210;
  if (!shortcutError.empty()) {
    if (!notice.empty()) notice += "\n";
    notice += shortcutError;
  }
  return notice;
}

}  // namespace

// ---- release view ------------------------------------------------------------

void releaseView::keepRealmDetails(const releaseView& other) {
  // Busy, Ready, Message and the progress fields are not copied, so the receiver keeps its own
  // work state.
  RealmState = other.RealmState;
  ReleaseIdentity = other.ReleaseIdentity;
  Version = other.Version;
  PreDownload = other.PreDownload;
  Login = other.Login;
  Admission = other.Admission;
  Notice = other.Notice;
  VersionUpdate = other.VersionUpdate;
}

void releaseView::setRealmDetails(const clientdist::Status& status) {
  PreDownload = status.PreDownload;
  Notice = status.Notice;
  Login = status.Login;
  Admission = status.Admission;
  // Open login with closed admission still gives "maintenance". The version and release identity
  // are not touched here.
  RealmState = Login && Admission ? "online" : "maintenance";
}

std::string releaseView::readyMessage() const {
  if (RealmState == "online") return std::string(kReadyOnlineMessage);
  if (RealmState == "unreachable") return std::string(kReadyUnreachableMessage);
  return std::string(kReadyWaitingMessage);
}

// ---- launcher ----------------------------------------------------------------

launcherPage launcher::uiSnapshot() const {
  std::lock_guard lock(mu);
  launcherPage page;
  page.installed254 = installed254;
  page.Path = path;
  // Without a realm the server text stays empty.
  if (realm) page.Server = realm->url.hostHeader();
  page.Running = running;
  page.Release = releaseView;
  page.Release.Notice = composedNotice(cfg, releaseView.Notice, shortcutError);
  page.InstallRoot = installRoot;
  page.DownloadOptions = routeOptions(cfg.Mirrors, selectedMirror);
  page.Website = cfg.Website;
  page.Recharge = cfg.Recharge;
  page.InstallConfirmed = installConfirmed;
  page.RequireInvite = cfg.RequireInvite;
  page.RecentAccount = recentAccount;
  return page;
}

base::Result<clientdist::Status> launcher::currentRelease(const base::Context& ctx) const {
  std::shared_ptr<remoteRealm> current;
  {
    // A realm switch replaces the pointer under mu.
    std::lock_guard lock(mu);
    // The shared pointer keeps this realm alive after the lock is released, so the blocking
    // request can finish on it even if a switch replaces the member.
    current = realm;
  }
  // A launcher without a realm fails like an unreachable one.
  return realmReleaseStatus(ctx, current ? *current : remoteRealm{});
}

// The cancels called here are Context cancels, which never take mu.
void launcher::pauseVersionMaintenanceLocked() {
  // Only the inner run is dropped; with the outer record still set, resumeVersionMaintenanceLocked
  // can start the task again.
  if (!versionMaintenance || !versionMaintenance->run) return;
  if (versionMaintenance->run->cancel) versionMaintenance->run->cancel();
  versionMaintenance->run.reset();
}

void launcher::cancelNativeRefreshLocked() {
  // This only asks the refresh to stop. The handle and its done queue stay in place for whoever
  // waits for the end.
  if (nativeRefresh.cancel) nativeRefresh.cancel();
}

bool launcher::nativeDownloadCanResumeLocked() const {
  // The root is compared because the record may belong to a folder chosen earlier. A download
  // still "pausing" does not count as resumable.
  return nativeDownload.root == installRoot &&
         (nativeDownload.stage == "paused" || nativeDownload.stage == "failed");
}

void launcher::markRealmOfflineLocked() {
  releaseView.RealmState = "unreachable";
  releaseView.Login = false;
  releaseView.Admission = false;
  // A paused or failed download keeps its own message, which the offline text would otherwise
  // overwrite.
  if (!nativeDownloadCanResumeLocked()) releaseView.Message = std::string(kRealmOfflineMessage);
}

std::string launcher::lastInstalledManifestPath229() const {
  return platform::joinPath(cfg.UserDir, kLastInstalledManifestFile);
}

}  // namespace duskgate
