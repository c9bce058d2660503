// The bridge's periodic status refresh: while the launcher is idle it asks
// the test server for the release status, shows the realm's state, and runs
// a check when the announced release changed. Sign-in reports the status it
// fetched through the same rules.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "duskgate179/launcher.h"
#include "duskgate179/startup/routes.h"

namespace duskgate {
namespace {

constexpr std::string_view kNewVersionLookup = "已偵測到新版本，正在取得版本資訊。";
constexpr std::string_view kVersionChangedResume = "已偵測到版本變更。繼續時會沿用可用的分塊。";

}  // namespace

void launcher::scheduleNativeRefreshLocked(const std::string& realmState) {
  nativeRefresh.next =
      nativeSchedule.clock->now() + (realmState == "unreachable" ? nativeSchedule.refreshUnreachable
                                                                 : nativeSchedule.refreshOnline);
}

// Asked before a refresh starts and again after its network calls, since mu is free in between and
// other work may have begun. Call with mu held.
bool launcher::nativeRefreshAllowedLocked() const {
  return nativeMode && installConfirmed && !releaseView.Busy && !starting && !running &&
         !nativeRealms.switching && nativeRealmAllowedLocked();
}

void launcher::beginNativeRefresh(bool force) {
  std::lock_guard lock(mu);
  // A set cancel function marks a refresh in flight, so a second one does not start beside it.
  if (!nativeRefreshAllowedLocked() || nativeRefresh.cancel) return;
  // force skips the waiting time alone; the conditions above still apply.
  if (!force && nativeSchedule.clock->now() < nativeRefresh.next) return;
  base::Context run = ctx.withCancel();
  std::function<void()> cancel = [run] { run.cancel(); };
  auto done = std::make_shared<RefreshDoneQueue>(1);
  nativeRefresh.cancel = cancel;
  nativeRefresh.done = done;
  // Root, identity and routes are copied while mu is held, so the task works on one consistent
  // state and can later tell whether the root changed.
  nativeTasks.start(
      cancel, [this, run, cancel, done, root = installRoot, identity = releaseView.ReleaseIdentity,
               routes = orderedMirrors(cfg.Mirrors, selectedMirror)] {
        refreshNativeRealm(run, cancel, done, root, identity, routes);
      });
}

void launcher::refreshNativeRealm(const base::Context& run, const std::function<void()>& cancel,
                                  const std::shared_ptr<RefreshDoneQueue>& done,
                                  const std::string& root, const std::string& identity,
                                  const std::vector<std::string>& routes) {
  // 1-2.
  base::Result<clientdist::Status> status = currentRelease(run);
  // A failed status request is not a change; it goes on to the offline branch below.
  const bool changed = status && status->Release != identity;
  std::optional<ReleaseOutcome> outcome;
  // 3.
  if (changed) {
    {
      std::lock_guard lock(mu);
      if (!run.done() && nativeRefreshAllowedLocked() && installRoot == root) {
        releaseView.setRealmDetails(*status);
        // Drops the old version before the slow lookup, so sign-in cannot go on with the outdated
        // manifest meanwhile.
        if (releaseView.Ready) markNativeVersionChangedLocked();
      }
    }
    if (!run.done())
      outcome =
          releaseWorkWithStatus(run, releaseWorkMode::check, root, routes, *status, true, false);
  }

  {
    // 4.
    std::lock_guard lock(mu);
    // Cleared even if the result is discarded; otherwise beginNativeRefresh would see a refresh in
    // flight from then on.
    nativeRefresh.cancel = nullptr;
    nativeRefresh.done.reset();
    // 5. Overtaken: release work, sign-in or a switch took over meanwhile.
    if (!run.done() && nativeRefreshAllowedLocked() && installRoot == root) {
      if (!status) {
        // 6.
        markRealmOfflineLocked();
      } else if (changed && outcome) {
        // 7.
        ::duskgate::releaseView& view = outcome->view;
        // The update mark stays until a view is ready. After markNativeVersionChangedLocked, Ready
        // is false but VersionUpdate is true, so a new view that is not ready still carries the
        // mark.
        view.VersionUpdate =
            !view.Ready && (view.VersionUpdate || releaseView.Ready || releaseView.VersionUpdate);
        // An interrupted update may end here if the check found the release ready. Otherwise the
        // resume message replaces the plain one, but only if a release was known before the
        // refresh.
        if (nativeDownloadCanResumeLocked()) {
          finishNativeDownloadLocked(run, releaseWorkMode::check, view);
          if (!view.Ready && !identity.empty()) view.Message = std::string(kVersionChangedResume);
        }
        // Must come before the two moves below, which empty both the view and the manifest.
        if (view.Ready && outcome->manifest) installed254 = {root, outcome->manifest};
        releaseView = std::move(view);
        manifest = std::move(outcome->manifest);
      } else {
        // 8.
        releaseView.setRealmDetails(*status);
        // With a download left to resume, the existing message stays instead of the ready text.
        if (releaseView.Ready && !nativeDownloadCanResumeLocked())
          releaseView.Message = releaseView.readyMessage();
      }
      // 9.
      scheduleNativeRefreshLocked(releaseView.RealmState);
    }
  }
  // Runs after mu is released, as a cancel may run callbacks that take it. Closing done comes
  // last, so whoever waits for the close finds the refresh state already updated.
  cancel();
  done->close();
}

// Compares the status fetched at sign-in with identity. A match restores the ready message and the
// normal interval; a different release invalidates the view and manifest.
void launcher::noteNativeLoginStatus(const base::Result<clientdist::Status>& status,
                                     const std::string& identity) {
  std::lock_guard lock(mu);
  if (!nativeMode) return;
  if (!status) {
    markRealmOfflineLocked();
    scheduleNativeRefreshLocked(releaseView.RealmState);
    return;
  }
  releaseView.setRealmDetails(*status);
  if (status->Release != identity) {
    // Due at once: the next tick refreshes against the new release.
    markNativeVersionChangedLocked();
    return;
  }
  releaseView.Message = releaseView.readyMessage();
  scheduleNativeRefreshLocked(releaseView.RealmState);
}

void launcher::noteNativeVersionChanged() {
  std::lock_guard lock(mu);
  if (nativeMode) markNativeVersionChangedLocked();
}

// Call with mu held. Version maintenance is paused before its state is dropped, then the view
// loses what described the old release. With ReleaseIdentity empty, the next refresh treats an
// announced release as changed.
void launcher::markNativeVersionChangedLocked() {
  if (versionMaintenance) {
    pauseVersionMaintenanceLocked();
    versionMaintenance.reset();
  }
  releaseView.Ready = false;
  releaseView.Progress.clear();
  releaseView.ProgressKnown = false;
  releaseView.ProgressPercent = 0;
  releaseView.ReleaseIdentity.clear();
  releaseView.Version.clear();
  releaseView.VersionUpdate = true;
  releaseView.Message = std::string(kNewVersionLookup);
  // Sign-in refuses until a check holds a manifest again.
  manifest.reset();
  // A default time lies before now, so beginNativeRefresh passes its time test without force.
  nativeRefresh.next = {};
}

}  // namespace duskgate
