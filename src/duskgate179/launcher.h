// The one launcher object: every front end and background task reads and
// changes launcher state through it.
//
// mu guards every member declared after it but the two marked otherwise, and
// the native members above it marked "mu", which the bridge's tasks share.
// The other members above mu are written once before any task can see the
// object and read without it ("write-once"), belong to one bridge task, or
// follow realm's own rule. No task holds mu across a network call; a Locked
// method needs its caller to hold mu.
//
// Each group of methods names the file that defines it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/time.h"
#include "clientdist/manifest.h"
#include "clientdist/progress.h"
#include "clientdist/release_status.h"
#include "duskgate179/desktop/desktop_copy.h"
#include "duskgate179/native/native_realms.h"
#include "duskgate179/release/local_state.h"
#include "duskgate179/startup/config.h"
#include "duskgate179/startup/routes.h"
#include "net/https_client.h"

namespace duskgate {

struct remoteRealm;
struct loginInput;
struct NativePageFrames;  // duskgate179/native/bridge_session.h
struct GameHost213;

// A verified release manifest and the envelope bytes exactly as read.
struct releaseEnvelope229 {
  std::shared_ptr<const clientdist::Manifest> manifest;
  std::string raw;
};

// What a release work run does.
enum class releaseWorkMode : uint8_t {
  check = 0,   // verify only
  update = 1,  // also download and resume
  repair = 2,  // full install with verification
};

// An existing install a work run found, handed to the run's end step.
struct discoveredVHMInstall {
  std::string root;
  // None: root already holds the announced release; else the older release
  // it holds.
  std::shared_ptr<const releaseEnvelope229> previous;
};

// The last locally verified install of the current root.
struct installedGame254 {
  std::string root;
  std::shared_ptr<const clientdist::Manifest> manifest;
};

struct versionMaintenanceRun {
  std::function<void()> cancel;
};

// Maintenance of old versions: pending while run is none.
struct versionMaintenance {
  std::string root;
  std::shared_ptr<const clientdist::Manifest> manifest;  // the release to keep
  std::shared_ptr<versionMaintenanceRun> run;
};

// The download stage reported to the native shell.
struct nativeDownloadState {
  std::string root;
  releaseWorkMode mode = releaseWorkMode::check;
  // "", "updating", "repairing", "pausing", "paused" or "failed".
  std::string stage;
};

// The launcher update job of a managed bridge build.
struct nativeLauncherPackage241 {
  std::string path;              // the verified sibling executable; empty otherwise
  std::string message;           // the player's text for the job
  std::function<void()> cancel;  // set while a job runs
  // Closed when the running job has ended.
  std::shared_ptr<base::BoundedQueue<std::monostate>> done;
  bool handoff = false;  // the shell update is ready and the shell is to exit
};

// The last launch stage reached; 0: none.
enum class nativeLaunchStage : uint8_t {
  none = 0,
  serverCheck = 1,
  clientFiles = 2,
  runtimeFiles = 3,
  dataFolder = 4,
  account = 5,
  connections = 6,
  gameProcess = 7,
};

// Bridge mode: how far the last launch attempt of this run got.
struct nativeLaunchDiagnostic {
  nativeLaunchStage stage = nativeLaunchStage::none;
  base::Time started = base::Time::zero();   // zero: no attempt in this run
  base::Time finished = base::Time::zero();  // zero: still running
  bool succeeded = false;
};

// Closed by a status refresh when it ends; a waiter pops it with its own
// Context and gets base::ErrQueueClosed once the refresh is over.
using RefreshDoneQueue = base::BoundedQueue<std::monostate>;

// Schedule and handle of the periodic status refresh.
struct nativeRefreshState {
  std::chrono::steady_clock::time_point next;
  std::function<void()> cancel;            // none when no refresh runs
  std::shared_ptr<RefreshDoneQueue> done;  // none when no refresh runs
};

inline constexpr std::string_view kReadyOnlineMessage = "下載與校驗完成，可以登入並啟動遊戲。";
inline constexpr std::string_view kReadyUnreachableMessage =
    "客戶端校驗完成，暫時無法連線至遊戲伺服器。";
inline constexpr std::string_view kReadyWaitingMessage = "下載與校驗完成，等待開放登入及入場。";
inline constexpr std::string_view kRealmOfflineMessage = "暫時無法連線至遊戲伺服器，將自動重試。";
inline constexpr std::string_view kLastInstalledManifestFile =
    "launcher-installed-manifest229.json";

// The release part of the page model.
struct releaseView {
  bool Busy = false;
  bool Ready = false;
  std::string Version;
  std::string Message;
  std::string Notice;
  std::string Progress;
  std::string DownloadRoute;
  bool PreDownload = false;
  bool Login = false;
  bool Admission = false;
  bool ProgressKnown = false;
  int64_t ProgressPercent = 0;
  std::string RealmState;
  std::string ReleaseIdentity;
  bool VersionUpdate = false;
  // Internal to a work run; never shown.
  std::shared_ptr<const discoveredVHMInstall> discovered;

  // Takes the realm's state, release, notice and permissions from other.
  void keepRealmDetails(const releaseView& other);
  // Takes the permissions and notice of a release status; "online" when both
  // login and admission are open, else "maintenance".
  void setRealmDetails(const clientdist::Status& status);
  // The player's text for a verified client, by RealmState.
  std::string readyMessage() const;
};

// The page model the front ends render: a copy taken by launcher::uiSnapshot.
struct launcherPage {
  installedGame254 installed254;
  std::string Path;
  std::string Message;  // left empty; the local web page's own reply
  std::string Server;
  bool Running = false;
  releaseView Release;
  std::string InstallRoot;
  std::vector<downloadOption> DownloadOptions;
  std::string Website;
  std::string Recharge;
  bool InstallConfirmed = false;
  bool RequireInvite = false;
  std::string RecentAccount;
};

struct launcher {
  std::function<base::Error()> pendingUpdateAck;        // bridge main task only
  std::function<base::Error()> pendingNativeUpdateAck;  // bridge command reader only
  bool nativeUpdateAttempted = false;                   // mu
  nativeLauncherPackage241 nativeLauncherPackage;       // mu
  bool nativeMode = false;                              // write-once
  nativeRefreshState nativeRefresh;                     // mu
  nativeRealmState nativeRealms;                        // mu after the bridge start
  nativeDownloadState nativeDownload;                   // mu
  installedGame254 installed254;                        // mu
  launcherConfig cfg;                                   // write-once
  // Set at construction (and once more by the bridge before its tasks run);
  // then replaced only under mu while no work, game or switch runs. Tasks
  // copy it once at their start.
  std::shared_ptr<remoteRealm> realm;
  // Write-once: the process root context, and the local web page's random
  // path and listening address.
  base::Context ctx = base::Context::background();
  std::string path;
  std::string host;

  mutable std::mutex mu;
  bool starting = false;
  bool running = false;
  std::string gameFailure213;
  nativeLaunchDiagnostic launchDiagnostic;
  std::shared_ptr<net::HttpsClient> downloadClient;  // write-once
  std::shared_ptr<const clientdist::Manifest> manifest;
  ::duskgate::releaseView releaseView;
  std::function<void()> stopDownload;
  std::shared_ptr<::duskgate::versionMaintenance> versionMaintenance;
  std::string selectedMirror;
  std::string recentAccount;
  std::string installRoot;
  bool installConfirmed = false;
  bool restartInstall = false;
  std::once_flag shortcutOnce;  // guards itself, not mu
  std::string shortcutError;

  // ---- page model and shared helpers: launcher.cpp
  // The page model, taken under mu; the launcher's own view is not changed.
  launcherPage uiSnapshot() const;

  // The release status of the current realm. Blocks; call without mu.
  base::Result<clientdist::Status> currentRelease(const base::Context& ctx) const;
  // Cancels a running maintenance task and forgets the run; the pending
  // record stays.
  void pauseVersionMaintenanceLocked();
  // Cancels the running status refresh, if any.
  void cancelNativeRefreshLocked();
  // The native download of the current root stopped part-way.
  bool nativeDownloadCanResumeLocked() const;
  // The realm cannot be reached: login and admission closed; the message is
  // kept while a native download can resume.
  void markRealmOfflineLocked();
  // UserDir joined with kLastInstalledManifestFile.
  std::string lastInstalledManifestPath229() const;

  // ---- install location: release/install_root_select.cpp
  std::string selectInstallRoot(const std::string& folder);

  // ---- download routes: startup/routes.cpp
  std::string selectDownloadRoute(const std::string& value);
  void pauseDownload();
  std::vector<std::string> contentMirrors(const std::vector<std::string>& routes) const;

  // ---- release documents: release/release_documents.cpp
  base::Result<releaseEnvelope229> fetchManifest(const base::Context& ctx,
                                                 const std::string& identity,
                                                 const std::vector<std::string>& routes) const;
  // ---- release channel: release/release_channel.cpp
  // The release channel from the download routes; two of the three routes
  // must agree in a three-route build. Blocks; call without mu.
  base::Result<clientdist::Status> downloadChannel(const base::Context& ctx,
                                                   const std::vector<std::string>& routes) const;
  base::Result<clientdist::Status> consensusChannel251(
      const base::Context& ctx, std::chrono::milliseconds perRoute = std::chrono::seconds(5)) const;
  // ---- portable manifests: startup/portable194.cpp
  base::Result<releaseEnvelope229> portableManifest194(const std::string& identity) const;
  base::Result<releaseEnvelope229> fetchManifestForStatus194(const base::Context& ctx,
                                                             const std::string& identity,
                                                             const std::vector<std::string>& routes,
                                                             bool portableFirst) const;

  // ---- regional mirror order: release/regional_mirrors.cpp
  std::vector<std::string> regionalGameMirrors(const base::Context& ctx,
                                               const std::string& identity,
                                               const std::vector<std::string>& mirrors) const;
  std::string downloadRegion247(const base::Context& ctx, const std::string& regionURL) const;

  // ---- existing installs, installed versions, version maintenance and the
  // native download stage: release/existing_install.cpp,
  // release/installed_versions.cpp, release/version_maintenance.cpp,
  // release/native_download.cpp
  VhmDiscoverySources discoverySources;               // write-once
  std::chrono::milliseconds maintenanceDelay{10000};  // write-once
  // The launcher executable maintenance guards; empty: this program's own.
  std::string maintainedExecutable;  // write-once
  // Declared last, so its tasks are joined while every other member lives.
  OwnedTasks maintenanceTasks;  // guards itself

  // An install root other than currentRoot holding the announced release, or
  // one holding an older release to update from; none when nothing is found
  // or ctx ends. Verifies whole clients; blocks. Call without mu.
  std::shared_ptr<const discoveredVHMInstall> findExistingVHMGame(
      const base::Context& ctx, const std::string& currentRoot,
      const clientdist::Manifest& announced, std::shared_ptr<const releaseEnvelope229> stored,
      bool preDownload, const std::vector<std::string>& routes) const;
  std::shared_ptr<const discoveredVHMInstall> discoverVHMGame(
      const base::Context& ctx, const std::string& currentRoot,
      const clientdist::Manifest& announced, std::shared_ptr<const releaseEnvelope229> stored,
      bool preDownload, const std::vector<std::string>& routes,
      const std::vector<std::string>& candidates,
      const std::vector<std::function<std::vector<std::string>()>>& scans) const;

  // The signed envelope at path, verified with the release key; none on any
  // failure. lastInstalledManifest229 reads lastInstalledManifestPath229().
  std::shared_ptr<const releaseEnvelope229> readLocalReleaseEnvelope229(
      const std::string& path) const;
  std::shared_ptr<const releaseEnvelope229> lastInstalledManifest229() const;
  // The older release of root an update starts from; none means from scratch.
  // May fetch a manifest; blocks. Call without mu.
  std::shared_ptr<const clientdist::Manifest> updateBase229(
      const base::Context& ctx, const std::string& root, const std::string& identity,
      std::shared_ptr<const releaseEnvelope229> stored, bool preDownload,
      const std::vector<std::string>& routes) const;
  // Native mode: records a readiness result of the current root in
  // installed254. Take mu themselves; call without it.
  void reportLocal254(const base::Context& ctx, const std::string& root,
                      std::shared_ptr<const clientdist::Manifest> manifest,
                      const base::Error& readiness);
  void verifyForDisplay254(const base::Context& ctx, const std::string& root,
                           std::shared_ptr<const clientdist::Manifest> manifest);
  void recheckAfterFailure254(const std::string& root);
  // Test server unreachable: whether the installed game of root stays usable;
  // view gets the offline outcome. Never fails. Call without mu.
  std::pair<std::shared_ptr<const clientdist::Manifest>, bool> keepInstalledOffline251(
      const std::string& root, ::duskgate::releaseView& view);

  // Starts the pending maintenance task when nothing else runs; drops a
  // record that no longer fits the current root and release.
  void resumeVersionMaintenanceLocked();

  // The resume marker of installRoot (mu held).
  std::string nativeDownloadMarker() const;
  void beginNativeDownloadLocked(releaseWorkMode mode);
  void finishNativeDownloadLocked(const base::Context& runCtx, releaseWorkMode mode,
                                  ::duskgate::releaseView& view);
  void clearNativeDownloadLocked();
  // "checking", "updating", "repairing", "pausing", "paused", "failed" or
  // "idle". Takes mu.
  std::string nativeDownloadStage() const;
  // The bridge's pause and resume; take mu. Empty message: done.
  std::string pauseNativeDownload();
  std::string resumeNativeDownload();

  // ---- release work: release/release_work.cpp, release/release_progress.cpp,
  //      release/install_root_confirm.cpp
  //      (calls into the block below)
  // What a work run hands its end step: the verified manifest of a ready
  // client (or none) and the run's view.
  struct ReleaseOutcome {
    std::shared_ptr<const clientdist::Manifest> manifest;
    ::duskgate::releaseView view;
  };
  // Confirms installRoot: saves it and starts an update run, or, while the
  // old root's work still ends, marks a restart. Returns the player message.
  std::string confirmInstallRoot();
  // Takes mu and begins a run: maintenance unless check, no discovery.
  std::string beginReleaseWork(releaseWorkMode mode);
  // beginReleaseLockedWithMaintenance(mode, mode != check, false).
  std::string beginReleaseLocked(releaseWorkMode mode);
  // Starts the one background run for installRoot and returns an empty
  // message, or the refusal. Needs mu.
  std::string beginReleaseLockedWithMaintenance(releaseWorkMode mode, bool maintain, bool discover);
  // Status (test server, else the routes' channel), then releaseWorkWithStatus.
  // Blocks; call without mu.
  ReleaseOutcome releaseWork(const base::Context& ctx, releaseWorkMode mode,
                             const std::string& root, const std::vector<std::string>& routes,
                             bool discover = false);
  // Manifest, readiness, check record and, as mode and status allow, the
  // install through subsystem 1 with progress into releaseView. Blocks;
  // call without mu.
  ReleaseOutcome releaseWorkWithStatus(const base::Context& ctx, releaseWorkMode mode,
                                       const std::string& root,
                                       const std::vector<std::string>& routes,
                                       const clientdist::Status& status, bool answered,
                                       bool discover);
  // Repair: a full install; update: from base (may be null). The resumable
  // forms with Resume on in three-route builds. Blocks.
  base::Result<std::string> installRelease(
      const base::Context& ctx, releaseWorkMode mode, const net::ClientOptions& options,
      const std::string& root, const clientdist::Manifest* base, const clientdist::Manifest& m,
      const std::vector<std::string>& routes, const clientdist::ProgressFunc& progress);
  // The progress callback of a run installing into root: takes mu per
  // event, remembers its phase in *phase, and drops events once root is not
  // the confirmed installRoot.
  clientdist::ProgressFunc releaseProgress(const std::string& root,
                                           const ::duskgate::releaseView& run,
                                           std::shared_ptr<std::string> phase);
  // The work task's end step; needs mu. root may move to a discovered install.
  void endReleaseRunLocked(const base::Context& run, releaseWorkMode mode, bool maintain,
                           std::string& root, ReleaseOutcome outcome);

  // ---- desktop setup and the partner desktop link: desktop/desktop_setup.cpp
  // Where the desktop copy and links go; tests replace it before any start.
  DesktopSources desktopSources;  // write-once
  // Unless the build or the configuration rules it out, starts the one
  // desktop job of this process, which installs the launcher copy with its
  // shortcuts. Returns at once; may be called with mu held.
  void startDesktopSetup();
  // Bridge mode, on each new state frame that shows a ready client of a
  // reachable realm: the partner desktop link. Returns at once.
  void prepareVHMDesktopLink();

  // ---- sign-in, registration and the recent account: session/sign_in.cpp
  // What the game launch reads from the system; none: GameHost213::system().
  std::shared_ptr<const GameHost213> gameHost;  // write-once
  // Each returns the player's text: a refusal, a failure or the success.
  // signIn blocks until the game has started (ctx bounds the status
  // request, the wait for the install hold and the login, not the game);
  // the game's exit watcher runs on in gameTasks. Call without mu.
  std::string signIn(const base::Context& ctx, const loginInput& input);
  // `register` is a C++ keyword. Takes no launcher flag; may overlap a game.
  std::string register_(const base::Context& ctx, const loginInput& input);
  // The login on the current realm: the session token, once the account is
  // remembered (a failure to store it is only logged). Errors: request's,
  // and ErrRealmBadAnswer for an answer without a token. Blocks.
  base::Result<std::string> authenticateGame225(const base::Context& ctx, const loginInput& input);
  // Stores a valid recent account under mu (an invalid one is ignored);
  // on failure recentAccount is kept.
  base::Error rememberRecentAccount225(const std::string& name);
  // Empty on success, else the player's message.
  std::string clearRecentAccount225();

  // ---- launch stages and the diagnostic summary: session/launch_stages.cpp
  // Native mode: records the stage reached under mu; otherwise nothing.
  void advanceNativeLaunch(nativeLaunchStage stage);
  // The plain-text diagnostic summary (lines ended by CR LF, none after the
  // last). Takes mu briefly, then reads the user data folder; never fails.
  std::string nativeDiagnosticSummary(const base::Clock& clock = base::systemClock()) const;

  // ---- front ends: web/web_page.cpp, native/bridge_session.cpp
  // Serves the local web page until ctx ends.
  base::Error runDiagnostic();
  // The bridge session over in (standard input) and out (standard output),
  // until the root context ends or the input ends (then after any game);
  // an error when a frame cannot be written or the update acknowledgement
  // fails.
  base::Error runNativeBridge(base::Reader& in, base::Writer& out);
  // One bridge command (items[0] its name): empty for success or acceptance,
  // else the player's text; ctx is the command's deadline. Blocks.
  std::string nativeBridgeCommand(const base::Context& ctx, const std::vector<std::string>& items);
  // The bridge's "state" and "operations" frames for page. Takes mu.
  NativePageFrames nativePageState254(const launcherPage& page) const;
  // The bridge command "directory": checks and saves folder as the confirmed
  // root and starts a check there. Empty when started, else the refusal.
  // Takes mu.
  std::string setNativeInstallRoot(const std::string& folder);

  // ---- the launcher update job: selfupdate/native_package241.cpp
  // A signed required launcher update blocks play. Takes mu.
  bool nativeLauncherUpdateRequired241() const;
  // The bridge's "launcher-update" frame, item 0 included; empty outside
  // managed builds. Takes mu.
  std::vector<std::string> nativeLauncherUpdateFrame241() const;
  // The bridge command "launcher-update-download": empty when the job
  // started, else the refusal. Takes mu.
  std::string startNativeLauncherDownload241();
  // The same with mu held by the caller.
  std::string startNativeLauncherDownloadLocked241();
  // On every bridge tick: starts the update job at most once per process.
  // Takes mu.
  void tryAutomaticNativeLauncherUpdate242();
  // The two job bodies: publish the outcome under mu, then close done and
  // call cancel. Block; call without mu.
  void replaceNativeLauncher242(const base::Context& job, const std::function<void()>& cancel,
                                const std::shared_ptr<base::BoundedQueue<std::monostate>>& done,
                                const std::shared_ptr<net::HttpsClient>& client,
                                const launcherConfig& config);
  void downloadNativeLauncherPackage241(
      const base::Context& job, const std::function<void()>& cancel,
      const std::shared_ptr<base::BoundedQueue<std::monostate>>& done,
      const std::shared_ptr<net::HttpsClient>& client, const std::string& shell,
      const launchercontrol210::Update& update);

  // ---- realm directory: native/native_realms.cpp; realm switch and game
  //      target: native/realm_switch.cpp; the status refresh:
  //      release/native_refresh.cpp
  // The timers and clock of both; tests replace them before the bridge starts.
  NativeSchedule nativeSchedule;  // write-once
  // At bridge start, before any of its tasks: builds nativeRealms, loads the
  // cached directory and the saved choice, then follows the game target.
  void initializeNativeRealms();
  // Starts a directory download when one is due (at most one per
  // directoryInterval); called at bridge start and on every tick. Takes mu.
  void startNativeRealmDirectoryRefresh();
  // The ID of the realm the realm client points to; empty when the
  // directory does not know it (mu held).
  std::string currentNativeRealmIDLocked(const base::Time& now) const;
  // The current realm is still one the directory knows (mu held).
  bool nativeRealmAllowedLocked() const;
  // The items after "realms" of the bridge frame. Takes mu.
  std::vector<std::string> nativeRealmFrame() const;
  // The bridge command "realm": a refusal, or the message of the check run it
  // starts (empty when accepted; also when the realm is the one in use, which
  // only saves the choice). Cancels a running status refresh and waits for
  // its end, at most until ctx ends, without mu held. Takes mu.
  std::string selectNativeRealm(const base::Context& ctx, const std::string& id);
  // With GameRealmSelection: moves the realm client to the directory's game
  // target when nothing runs; on ticks (atStart false) also starts a check.
  // Takes mu.
  void applyGameTarget253(bool atStart);

  // next = now + 10 s when realmState is "unreachable", else now + 30 s.
  void scheduleNativeRefreshLocked(const std::string& realmState);
  // Native mode, a confirmed root, nothing running, no switch, a known realm.
  bool nativeRefreshAllowedLocked() const;
  // Starts the refresh task when allowed and due (force: due now). Takes mu.
  void beginNativeRefresh(bool force);
  // The refresh task: the test server's status, a check run when the release
  // changed, the outcome applied unless the refresh was overtaken. Closes done
  // and cancels ctx on every way out. Blocks; call without mu.
  void refreshNativeRealm(const base::Context& ctx, const std::function<void()>& cancel,
                          const std::shared_ptr<RefreshDoneQueue>& done, const std::string& root,
                          const std::string& identity, const std::vector<std::string>& routes);
  // Native mode only: the login status sign-in got, with the held identity;
  // and the version switch a login refusal reported. Take mu.
  void noteNativeLoginStatus(const base::Result<clientdist::Status>& status,
                             const std::string& identity);
  void noteNativeVersionChanged();
  // The page shows a new version being looked up; the refresh is due now.
  void markNativeVersionChangedLocked();

  // The work tasks; kept last so they are joined before the members they use.
  OwnedTasks workTasks;
  // The game's exit watcher; after workTasks, since ending it ends the game,
  // then stops the relay, logs out and gives back the install hold.
  OwnedTasks gameTasks;
  // ---- end of release work
  // The directory downloads and status refreshes; after workTasks, so they
  // are joined first: a refresh runs work of its own.
  OwnedTasks nativeTasks;
  // The launcher update job and the desktop job; last, so they end before
  // anything they use.
  OwnedTasks packageTasks;
  OwnedTasks desktopTasks;
};

}  // namespace duskgate
