// Moving the realm client to another realm: the player's choice from the
// directory, and the game target a game-chosen realm follows.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/scope.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/remote.h"
#include "duskgate179/startup/secure_files210.h"
#include "net/url.h"

namespace duskgate {
namespace {

constexpr std::string_view kChooseInGame = "請在遊戲內選擇伺服器。";
constexpr std::string_view kListChanged = "區服列表已更新，請重新選擇。";
constexpr std::string_view kSwitchLater = "請在下載、登入或遊戲結束後切換區服。";
constexpr std::string_view kCheckPending = "區服檢查尚未完成，請稍後再試。";
constexpr std::string_view kBadRealmAddress = "無法使用這個區服的登入位址。";
constexpr std::string_view kChoiceNotSaved = "無法儲存區服選擇。";

base::Result<std::shared_ptr<remoteRealm>> realmClientFor(const launcherConfig& cfg,
                                                          const std::string& url) {
  launcherConfig c = cfg;
  c.Server = url;
  return remote(c);
}

// The old client's pooled connections lead to a realm no longer used; they
// are closed outside mu.
void closeIdle(const std::shared_ptr<remoteRealm>& old) {
  if (old && old->client) old->client->closeIdleConnections();
}

// Whatever the page knew belongs to the old realm; a check of the new one
// takes its place. mu held.
std::string checkNewRealmLocked(launcher& l) {
  l.pauseVersionMaintenanceLocked();
  l.versionMaintenance.reset();
  l.manifest.reset();
  l.releaseView = {};
  l.gameFailure213.clear();
  l.launchDiagnostic = {};
  return l.beginReleaseLockedWithMaintenance(releaseWorkMode::check, false, false);
}

// An origin of the plainest form: exactly "https", a host and nothing after.
bool bareOrigin(const std::string& url) {
  if (!url.starts_with("https://")) return false;
  auto u = net::parseHttpsUrl(url);
  return u && !u->host.empty() && u->writtenPath.empty() && !u->query && !u->fragment;
}

}  // namespace

std::string launcher::selectNativeRealm(const base::Context& callCtx, const std::string& id) {
  if (cfg.GameRealmSelection) return std::string(kChooseInGame);
  std::string url;
  std::shared_ptr<RefreshDoneQueue> refresh;
  {
    std::lock_guard lock(mu);
    auto found = nativeRealms.find(id, nativeWallNow(nativeSchedule));
    if (!found) return std::string(kListChanged);
    if (releaseView.Busy || starting || running || nativeRealms.switching)
      return std::string(kSwitchLater);
    url = std::move(*found);
    nativeRealms.switching = true;
    pauseVersionMaintenanceLocked();
    refresh = nativeRefresh.done;
    cancelNativeRefreshLocked();
  }

  // The refresh may still be reading from the old realm; wait it out
  // without mu, so it can take mu to finish.
  if (refresh) {
    auto ended = refresh->pop(callCtx);
    if (!ended && !base::is(ended.error(), base::ErrQueueClosed)) {
      std::lock_guard lock(mu);
      nativeRealms.switching = false;
      resumeVersionMaintenanceLocked();
      return std::string(kCheckPending);
    }
  }

  std::shared_ptr<remoteRealm> old;
  std::string message;
  {
    std::lock_guard lock(mu);
    base::ScopeExit done([this] {
      nativeRealms.switching = false;
      resumeVersionMaintenanceLocked();
    });
    auto again = nativeRealms.find(id, nativeWallNow(nativeSchedule));
    if (!again || *again != url) return std::string(kListChanged);
    auto client = realmClientFor(cfg, url);
    if (!client) return std::string(kBadRealmAddress);
    if (!nativeRealms.preference.empty() &&
        saveControl210(nativeRealms.preference, base::json::encode(id)))
      return std::string(kChoiceNotSaved);
    nativeRealms.activeID = id;
    if (realm && sameNativeRealmURL(realm->endpoint(""), url)) return {};
    old = std::exchange(realm, std::move(*client));
    message = checkNewRealmLocked(*this);
  }
  closeIdle(old);
  return message;
}

void launcher::applyGameTarget253(bool atStart) {
  if (!cfg.GameRealmSelection) return;
  std::shared_ptr<remoteRealm> old;
  {
    std::lock_guard lock(mu);
    if (!realm || realm->url.host.empty() || nativeRealms.source.empty() || releaseView.Busy ||
        starting || running || nativeRealms.switching || nativeRefresh.cancel ||
        nativeLauncherPackage.handoff)
      return;
    auto target = nativeRealms.gameTarget253(nativeWallNow(nativeSchedule));
    if (!target || sameNativeRealmURL(target->url, realm->endpoint(""))) return;
    if (!bareOrigin(target->url)) return;
    auto client = realmClientFor(cfg, target->url);
    if (!client) return;
    old = std::exchange(realm, std::move(*client));
    if (!atStart) (void)checkNewRealmLocked(*this);
  }
  closeIdle(old);
}

}  // namespace duskgate
