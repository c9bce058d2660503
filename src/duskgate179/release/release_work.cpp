// The release work run: begin, the background task, the status and install
// steps, and the end step that publishes the outcome.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clientdist/delta_update.h"
#include "clientdist/install.h"
#include "clientdist/readiness.h"
#include "duskgate179/launcher.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/release/install_records.h"
#include "duskgate179/release/release_progress.h"
#include "duskgate179/release/version_maintenance.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/portable194.h"
#include "duskgate179/startup/routes.h"
#include "duskgate179/startup/secure_files210.h"
#include "duskgate179/startup/settings.h"

namespace duskgate {
namespace {

constexpr std::string_view kConfirmFirst = "請先確認安裝目錄。";
constexpr std::string_view kWaitFirst = "請等待目前操作完成或先關閉遊戲。";
constexpr std::string_view kReadingStatus = "正在讀取版本狀態…";
constexpr std::string_view kPaused = "已暫停。繼續時會沿用已校驗的分塊。";
constexpr std::string_view kPausedResume = "已暫停，請按「繼續下載」。";
constexpr std::string_view kDownloadClosed = "目前未開放客戶端下載。";
constexpr std::string_view kGameHoldsFiles = "請關閉正在使用此目錄的遊戲，再繼續更新或修復。";
constexpr std::string_view kDownloadOrRepair = "請下載或修復客戶端，校驗完成後即可啟動。";
constexpr std::string_view kSearchingInstall = "正在尋找並校驗已安裝的 VHM 遊戲…";
constexpr std::string_view kFoundOlderInstall = "已找到舊版 VHM 遊戲，將沿用現有檔案。";

using ManifestRef = std::shared_ptr<const clientdist::Manifest>;

// Ends a run without a manifest. The view keeps what the run has gathered, such as the realm
// details, and only its message is replaced.
launcher::ReleaseOutcome failedWith(releaseView view, std::string_view message) {
  view.Message = std::string(message);
  return {nullptr, std::move(view)};
}

// The readiness of root for m; none when ready.
base::Error readiness(const std::string& root, const clientdist::Manifest& m) {
  auto ready = clientdist::Ready(root, m);
  return ready ? base::Error{} : ready.error();
}

}  // namespace

// ---- begin -------------------------------------------------------------------

std::string launcher::beginReleaseWork(releaseWorkMode mode) {
  std::lock_guard lock(mu);
  return beginReleaseLocked(mode);
}

std::string launcher::beginReleaseLocked(releaseWorkMode mode) {
  // A plain check does not ask for version maintenance; the other modes do, and get it if the run
  // ends ready.
  return beginReleaseLockedWithMaintenance(mode, mode != releaseWorkMode::check, false);
}

// Starts one release run; the caller holds mu. Returns a message for the player when the run is
// refused, or an empty string once it is queued, and the outcome arrives later through
// endReleaseRunLocked. The refusals come first, so a refused call changes nothing. Setting Busy is
// what turns away a second run until the end step clears it.
std::string launcher::beginReleaseLockedWithMaintenance(releaseWorkMode mode, bool maintain,
                                                        bool discover) {
  if (!installConfirmed) return std::string(kConfirmFirst);
  if (releaseView.Busy || starting || running) return std::string(kWaitFirst);
  pauseVersionMaintenanceLocked();
  cancelNativeRefreshLocked();
  beginNativeDownloadLocked(mode);

  base::Context run = ctx.withCancel();
  // One cancel function goes both to stopDownload and to the task set, so a pause and the set's
  // destructor end the same context.
  std::function<void()> cancel = [run] { run.cancel(); };
  stopDownload = cancel;

  ::duskgate::releaseView busy;
  if (nativeMode) {
    busy.keepRealmDetails(releaseView);
    if (busy.RealmState.empty()) busy.RealmState = "checking";
  }
  busy.Busy = true;
  busy.Message = std::string(kReadingStatus);
  releaseView = std::move(busy);

  // Dropped here and published anew by the end step, so that nobody finds a manifest during the
  // run which the files may no longer match.
  manifest.reset();
  std::string root = installRoot;
  // The installed record describes one root and must not be shown for another.
  if (installed254.root != root) installed254 = {};
  // A native check with no installed manifest at hand verifies the stored one first, so the local
  // result need not wait for the realm's answer.
  const bool showInstalledFirst =
      nativeMode && mode == releaseWorkMode::check && !installed254.manifest;
  // Routes and root are fixed under mu and owned by the task. A later change of mirror or folder
  // does not alter a run under way; the end step notices a changed root by comparing.
  std::vector<std::string> routes = threeUpdates251() ? vhmOrderedGameMirrors(selectedMirror)
                                                      : orderedMirrors(cfg.Mirrors, selectedMirror);

  workTasks.start(cancel, [this, run, cancel, mode, maintain, discover, showInstalledFirst,
                           routes = std::move(routes), root = std::move(root)]() mutable {
    if (showInstalledFirst) {
      if (auto stored = lastInstalledManifest229())
        verifyForDisplay254(run, root, stored->manifest);
    }
    ReleaseOutcome outcome = releaseWork(run, mode, root, routes, discover);
    {
      std::lock_guard lock(mu);
      endReleaseRunLocked(run, mode, maintain, root, std::move(outcome));
    }
    // Must come after the end step, which reads run.done() to tell a pause from a normal end.
    // Cancelling earlier would make a finished run look paused.
    cancel();
  });
  return {};
}

// ---- status ------------------------------------------------------------------

launcher::ReleaseOutcome launcher::releaseWork(const base::Context& ctx, releaseWorkMode mode,
                                               const std::string& root,
                                               const std::vector<std::string>& routes,
                                               bool discover) {
  // The realm is asked first. If it does not answer, a three-update build may settle the run on
  // the installed client; failing that, the status is taken from the download channel. answered
  // then stays false, which later marks the realm unreachable and rules out discovery, portable
  // repair and the use of the stored manifest without a fetch.
  base::Result<clientdist::Status> status = currentRelease(ctx);
  const bool answered = status.has_value();
  if (!answered && !ctx.done()) {
    if (threeUpdates251()) {
      ::duskgate::releaseView offline;
      auto [kept, settled] = keepInstalledOffline251(root, offline);
      if (settled) return {std::move(kept), std::move(offline)};
    }
    status = downloadChannel(ctx, cfg.playerChannelRoutes235(routes));
  }
  // Tested before the error, because a cancelled request fails too and would otherwise be shown as
  // a connection problem instead of a pause.
  if (ctx.done()) return failedWith({}, kPaused);
  if (!status) {
    ::duskgate::releaseView view;
    view.RealmState = "unreachable";
    return failedWith(std::move(view), status.error().message());
  }
  return releaseWorkWithStatus(ctx, mode, root, routes, *status, answered, discover);
}

// ---- manifest, readiness, install --------------------------------------------

launcher::ReleaseOutcome launcher::releaseWorkWithStatus(const base::Context& ctx,
                                                         releaseWorkMode mode,
                                                         const std::string& root,
                                                         const std::vector<std::string>& routes,
                                                         const clientdist::Status& status,
                                                         bool answered, bool discover) {
  // 1. The realm part of the view.
  ::duskgate::releaseView view;
  // A status from the download channel supplies only the download flag and the notice; it says
  // nothing about the realm itself.
  if (answered) {
    view.setRealmDetails(status);
  } else {
    view.PreDownload = status.PreDownload;
    view.Notice = status.Notice;
    view.RealmState = "unreachable";
  }
  // 2-4. Routes, the stored release and, for the shell, whether it is newer.
  std::vector<std::string> content = contentMirrors(routes);
  // The stored envelope has several uses below: as the release to compare with, as the manifest
  // when the realm still names it, and as a candidate base for an update.
  std::shared_ptr<const releaseEnvelope229> stored = lastInstalledManifest229();
  // VersionUpdate means that the older release is intact and a different one is named. With A
  // stored and B named, it is true if A passes the readiness check and false if A is damaged.
  if (nativeMode && stored && stored->manifest->Identity != status.Release) {
    base::Error err = readiness(root, *stored->manifest);
    view.VersionUpdate = !err;
    reportLocal254(ctx, root, stored->manifest, err);
  }

  // 5-6. The manifest: stored when the test server still names it.
  base::Result<releaseEnvelope229> env =
      answered && stored && stored->manifest->Identity == status.Release
          ? base::Result<releaseEnvelope229>(*stored)
          : fetchManifestForStatus194(ctx, status.Release, content, answered);
  if (ctx.done()) return failedWith(std::move(view), kPaused);
  if (!env) return failedWith(std::move(view), env.error().message());
  const ManifestRef m = env->manifest;

  // 7. Readiness.
  view.Version = m->Version;
  view.ReleaseIdentity = m->Identity;
  // Holds the reason why the files do not match m; an empty error means ready. Discovery clears it
  // when another folder already holds m, and a finished install sets it again.
  base::Error notReady = readiness(root, *m);
  reportLocal254(ctx, root, m, notReady);

  // 8. Discovery.
  std::string target = root;
  // Searches only when the root is not ready. A find changes target alone; installRoot moves in
  // the end step, under mu, and only if the run was not cancelled.
  if (discover && answered && mode == releaseWorkMode::check && notReady) {
    {
      std::lock_guard lock(mu);
      releaseView.Message = std::string(kSearchingInstall);
    }
    auto found = findExistingVHMGame(ctx, root, *m, stored, status.PreDownload, routes);
    if (ctx.done()) return failedWith(std::move(view), kPaused);
    if (found) {
      view.discovered = found;
      target = found->root;
      // An older release ends the run as an offer to update, recorded under the old identity with
      // no error. A find without one already holds m, so the run goes on as ready.
      if (found->previous) {
        view.VersionUpdate = true;
        recordInstallCheck214(cfg.UserDir, target, found->previous->manifest->Identity, {});
        return failedWith(std::move(view), kFoundOlderInstall);
      }
      notReady = {};
    }
  }

  // 9. The check record names what this run found.
  recordInstallCheck214(cfg.UserDir, target, m->Identity, notReady);

  // 10-12. Install when the mode asks for it and the status allows it.
  const bool portableRepair = cfg.Portable && answered && notReady;
  // Repair asks for an install whatever the state; update asks only if files fail the check and a
  // source exists. With PreDownload off and no portable repair, a repair is refused just below,
  // while an update skips the install and gets its message from the outcome step.
  const bool wanted =
      mode == releaseWorkMode::repair ||
      (mode == releaseWorkMode::update && notReady && (status.PreDownload || portableRepair));
  if (wanted) {
    if (!status.PreDownload && !portableRepair) return failedWith(std::move(view), kDownloadClosed);
    std::shared_ptr<net::HttpsClient> client;
    {
      std::lock_guard lock(mu);
      client = downloadClient;
    }
    // With downloads closed only local chunks and the portable source serve.
    const net::ClientOptions options = status.PreDownload
                                           ? (client ? client->options() : net::ClientOptions{})
                                           : portableNoDownload194();
    // Regional mirrors replace the content routes only when something has to be downloaded and
    // downloads are open; three-route builds keep the list they have.
    if (!vhmThreeRoutesEnabled() && notReady && status.PreDownload)
      content = regionalGameMirrors(ctx, m->Identity, routes);

    // Shared with the progress callback, which writes it under mu. After a failure it tells the
    // record which phase the install had reached.
    auto phase = std::make_shared<std::string>(kNoProgressPhase);
    clientdist::ProgressFunc progress = releaseProgress(target, view, phase);

    std::shared_ptr<const clientdist::Manifest> base;
    // A repair leaves base null, and installRelease does not read it on that path.
    if (mode == releaseWorkMode::update) {
      base = updateBase229(ctx, target, m->Identity, stored, status.PreDownload, routes);
      if (nativeMode && notReady && base &&
          (!stored || base->Identity != stored->manifest->Identity))
        verifyForDisplay254(ctx, target, base);
    }
    // The base release may have an entry of another name that is still running, so both are
    // watched. The test stands right before the install because the game could have been started
    // during the network steps above.
    std::vector<std::string> entries{m->Entry};
    if (base && base->Entry != m->Entry) entries.push_back(base->Entry);
    if (!gameFilesIdle229(target, entries)) return failedWith(std::move(view), kGameHoldsFiles);

    base::Result<std::string> installed =
        installRelease(ctx, mode, options, target, base.get(), *m, content, progress);
    if (!installed) {
      recheckAfterFailure254(target);
      // Cancelling also surfaces as an install error. It is sorted out here so that a pause is not
      // recorded as a failed install.
      if (ctx.done()) return failedWith(std::move(view), kPaused);
      std::string lastPhase;
      {
        std::lock_guard lock(mu);
        lastPhase = *phase;
      }
      recordInstallFailure(cfg.UserDir, target, m->Identity, lastPhase, installed.error());
      return failedWith(std::move(view), installFailureMessage(installed.error()));
    }
    // The record names the client as the run leaves it, not as it found it.
    notReady = readiness(target, *m);
    recordInstallCheck214(cfg.UserDir, target, m->Identity, notReady);
    if (notReady) recheckAfterFailure254(target);
  }

  // 13. Outcome.
  if (notReady) {
    return failedWith(std::move(view), status.PreDownload ? kDownloadOrRepair : kDownloadClosed);
  }
  view.Ready = true;
  view.ProgressKnown = true;
  view.ProgressPercent = 100;
  // May still be set from the comparison with the stored release or from the old state; target now
  // holds the named release, so no update is left to offer.
  view.VersionUpdate = false;
  // Kept byte for byte: a later run compares the bytes, not the meaning.
  if (!stored || stored->raw != env->raw)
    (void)saveControl210(lastInstalledManifestPath229(), env->raw);
  view.Message = view.readyMessage();
  return {m, std::move(view)};
}

base::Result<std::string> launcher::installRelease(
    const base::Context& ctx, releaseWorkMode mode, const net::ClientOptions& options,
    const std::string& root, const clientdist::Manifest* base, const clientdist::Manifest& m,
    const std::vector<std::string>& routes, const clientdist::ProgressFunc& progress) {
  // Chooses among four install calls by build and mode. Three-route builds pass options with
  // Resume set; repair takes the manifest alone, while update also takes the base, which may be
  // null.
  if (vhmThreeRoutesEnabled()) {
    clientdist::DownloadOptions resume;
    resume.Resume = true;
    if (mode == releaseWorkMode::repair)
      return clientdist::InstallWithDownloadOptions(ctx, root, m, routes, &options, progress,
                                                    resume);
    return clientdist::InstallUpdateWithDownloadOptions(ctx, &options, root, base, &m, progress,
                                                        routes, resume);
  }
  if (mode == releaseWorkMode::repair)
    return clientdist::Install(ctx, root, m, routes, &options, progress);
  return clientdist::InstallUpdate(ctx, &options, root, base, &m, progress, routes);
}

clientdist::ProgressFunc launcher::releaseProgress(const std::string& root,
                                                   const ::duskgate::releaseView& run,
                                                   std::shared_ptr<std::string> phase) {
  // The callback owns copies of root and of the run's view, so later changes by the worker do not
  // reach it. It takes mu for each event, so an install must be started without that lock held.
  return [this, root, run, phase = std::move(phase)](const clientdist::Progress& p) {
    std::lock_guard lock(mu);
    *phase = p.Phase;
    // Work of a root the player left must not paint the new root's page.
    if (installRoot != root || !installConfirmed) return;
    // The live view was set up before the status was known, so the realm details are taken from
    // the run.
    releaseView.keepRealmDetails(run);
    showInstallProgress(releaseView, p);
  };
}

// ---- end step ----------------------------------------------------------------

void launcher::endReleaseRunLocked(const base::Context& run, releaseWorkMode mode, bool maintain,
                                   std::string& root, ReleaseOutcome outcome) {
  // Publishes the outcome with mu held. Busy is cleared ahead of the early returns so that each
  // path lets a new run begin; the restart below would otherwise be refused by its own run.
  stopDownload = nullptr;
  releaseView.Busy = false;
  if (!installConfirmed) return;
  // The outcome is discarded and an update begins on the current root. The flag is cleared first,
  // so the next run does not restart in turn. This happens inside the old task's body: its
  // finished flag is still false, so start() does not try to join the very thread it runs on.
  if (restartInstall) {
    restartInstall = false;
    (void)beginReleaseLockedWithMaintenance(releaseWorkMode::update, true, false);
    return;
  }
  // The result belongs to a folder that is no longer chosen, so it is dropped and the player is
  // asked to continue.
  if (installRoot != root) {
    releaseView = {};
    releaseView.Message = std::string(kPausedResume);
    return;
  }

  ::duskgate::releaseView& view = outcome.view;
  ManifestRef m = std::move(outcome.manifest);
  const bool cancelled = run.done();
  std::shared_ptr<const discoveredVHMInstall> found = std::move(view.discovered);
  view.discovered.reset();
  // A find from a cancelled run is not adopted: installRoot stays, and what the find had put in
  // the view is taken back.
  if (found && cancelled) {
    view.Ready = false;
    view.ProgressKnown = false;
    view.VersionUpdate = false;
    view.Message = std::string(kPaused);
    m.reset();
  } else if (found) {
    // Adopts the found folder in memory and in the saved setting. root refers to the task's own
    // copy, so the installed records set below name the new folder too.
    if (found->root != root) {
      root = found->root;
      installRoot = root;
      (void)saveLauncherSetting(installLocationFile(cfg), root);
      beginNativeDownloadLocked(releaseWorkMode::check);
    }
    if (found->previous) {
      installed254 = {root, found->previous->manifest};
      (void)saveControl210(lastInstalledManifestPath229(), found->previous->raw);
    }
  }
  if (nativeMode) {
    // A cancelled run may have stopped before it learned a status, so the details already on
    // display are kept.
    if (cancelled) view.keepRealmDetails(releaseView);
    scheduleNativeRefreshLocked(view.RealmState);
  }
  finishNativeDownloadLocked(run, mode, view);
  if (nativeMode && view.Ready && m) installed254 = {root, m};
  const bool ready = view.Ready;
  releaseView = std::move(view);
  manifest = m;
  // Queues maintenance only for a ready run in its own root, not for a discovered folder. The null
  // run pointer marks the record as not yet started.
  if (maintain && ready && m && !found) {
    versionMaintenance = std::make_shared<::duskgate::versionMaintenance>(
        ::duskgate::versionMaintenance{root, m, nullptr});
  }
  // Comes last because it returns while Busy is set and compares its record with the root and
  // manifest published above.
  resumeVersionMaintenanceLocked();
}

}  // namespace duskgate
