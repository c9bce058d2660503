/*
 * Takes the process from its arguments to an exit code. launcherMain picks a mode: a bridge
 * session, one of two apply-update runs, or the normal run driven by flags. A normal run loads the
 * configuration, passes it through startLauncher, which applies the control policy and any offered
 * update before it builds the launcher object, and then hands that object to a front end. Errors
 * travel up as return values and become messages and exit codes only near the top.
 */
#include "duskgate179/startup/launcher_main.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/text.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/native/bridge_frames.h"
#include "duskgate179/native/bridge_session.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/selfupdate/launcher_transfer210.h"
#include "duskgate179/session/game_start.h"
#include "duskgate179/session/sign_in.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/errors.h"
#include "duskgate179/startup/flags.h"
#include "duskgate179/startup/log_line.h"
#include "duskgate179/startup/routes.h"
#include "launchercontrol210/control210.h"
#include "platform/fd_stream.h"

namespace duskgate {

namespace {

// The command-line forms that are not flags; compared byte for byte.
constexpr std::string_view kBridgeForms[] = {"--native-bridge", "--native-bridge-bundled",
                                             "--native-bridge-installed",
                                             "--native-bridge-installed-managed"};
constexpr std::string_view kApplyNativeUpdateArg = "--apply-native-update242";
constexpr std::string_view kApplyUpdateArg = "--apply-update210";

bool isBridgeForm(std::string_view arg) {
  for (std::string_view form : kBridgeForms)
    if (arg == form) return true;
  return false;
}

// ---- entry -------------------------------------------------------------------

int runBridgeForm(const std::vector<std::string>& args, base::Writer& out) {
  // The whole list is passed on, including the form's own name. An error becomes one "fatal" frame
  // on standard output and exit code 1.
  base::Error err = nativeBridgeArguments(args);
  if (!err) return 0;
  // Standard output is the shell's only channel: a failed write has nowhere
  // else to go.
  const std::vector<std::string> frame = {"fatal", err.message()};
  (void)writeNativeFrame(out, frame);
  return 1;
}

int runFlagDriven(const std::vector<std::string>& args, base::Writer& err) {
  FlagParse parsed = parseLauncherFlags(args);
  // A code of 0 or more means the parse already decided the outcome: 0 for help, 2 for a bad
  // command line.
  if (parsed.exitCode >= 0) {
    (void)err.write(parsed.errorOutput);
    return parsed.exitCode;
  }
  // Must be set before runLauncherMode, because handleOfferedUpdate reads updateRecovered210
  // during start-up.
  updateAck210 = parsed.flags.updateAck210;
  updateRecovered210 = parsed.flags.updateRecovered210;
  base::Error failed = runLauncherMode(parsed.flags.config, "", parsed.flags.noBrowser, false);
  // The handoff is passed up as an error so that start-up stops, but it is a normal end and exits
  // with 0.
  if (!failed || base::is(failed, errLauncherUpdateHandoff)) return 0;
  if (!parsed.flags.noBrowser) showLaunchError(failed);
  (void)err.write(datedLogLine(failed.message()));
  return 1;
}

// ---- start-up steps ------------------------------------------------------------

// Step 1: a bridge build that pins the control key runs only with that key.
base::Error checkBridgeKey(const launcherConfig& cfg, bool bridge) {
  const std::string& builtin = buildSettings().builtinControlKey;
  // Other front ends, and builds without a pinned key, skip this step.
  if (!bridge || builtin.empty()) return {};
  if (controlURLValid210(cfg.ControlURL) && base::equalFoldASCII(cfg.ControlKey, builtin))
    return {};
  return base::newError(std::string(kBridgeKeyMissing));
}

// Step 3: a managed build carries on without the policy, on its own routes.
base::Error applyControlPolicy(const base::Context& ctx, launcherConfig& cfg,
                               const remoteRealm& realm, const RemoteControlOptions& options) {
  base::Error err = applyRemoteControl210(ctx, cfg, *realm.client, options);
  if (!err) return {};
  // Other builds stop here with the error. A managed build drops it, lets its build settings
  // choose the routes again and keeps only a status text.
  if (!switchOn(buildSettings().vhmManaged)) return err;
  cfg.restrictVHMDownloadRoutes240();
  cfg.controlStatus210 = std::string(kControlFallbackStatus);
  return {};
}

// Step 4: an offered launcher update.
base::Error handleOfferedUpdate(launcherConfig& cfg, const remoteRealm& realm,
                                const std::string& configPath, bool noBrowser, bool bridge) {
  if (!cfg.controlUpdate210) return {};
  const bool required = cfg.controlUpdate210->Required;
  if (bridge) {
    // The shell's own update is driven from the bridge session.
    if (required && !switchOn(buildSettings().vhmManaged))
      return base::newError(std::string(kBridgeUpdateRequired));
    return {};
  }
  // After a recovery the update is not tried again in this run. An optional one leaves a note in
  // the status; a required one ends start-up.
  if (updateRecovered210) {
    cfg.controlStatus210 += kRecoveredStatus;
    if (required) return base::newError(std::string(kRecoveredRequiredUpdate));
    return {};
  }
  if (noBrowser) return {};
  base::Error err = prepareSelfUpdate210(*realm.client, configPath, cfg);
  if (!err) return {};
  // The handoff must end start-up even when the update is optional. Any other failure of an
  // optional update is only added to the status text.
  if (base::is(err, errLauncherUpdateHandoff) || required) return err;
  cfg.controlStatus210 += std::string(kSelfUpdateIncompleteStatus) + err.message();
  return {};
}

}  // namespace

void beginInstallRootWork(launcher& l) {
  SavedRoot saved = savedInstallRoot(l.cfg);
  {
    // The lock covers just these writes and is released before desktop setup and release work
    // start, so neither is called with l.mu held.
    std::lock_guard lock(l.mu);
    l.installRoot = saved.root;
    l.installConfirmed = saved.confirmed;
    if (!saved.confirmed) l.releaseView.Message = std::string(kInstallRootConfirmMessage);
  }
  // Until the install folder is confirmed, neither desktop setup nor release work starts; the
  // message set above is all that happens.
  if (!saved.confirmed) return;
  l.startDesktopSetup();
  // Its message only repeats what the page shows.
  (void)l.beginReleaseWork(releaseWorkMode::update);
}

int launcherMain(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  // Comes before any output, so that writing to a closed pipe returns an error instead of ending
  // the process.
  platform::ignoreBrokenPipe();
  if (!args.empty() && isBridgeForm(args[0])) return runBridgeForm(args, out);
  // This form and the next count only as the sole argument. With anything after them they reach
  // the flag parser, which does not know the names and ends with exit code 2.
  if (args.size() == 1 && args[0] == kApplyNativeUpdateArg)
    return applyNativeSelfUpdate242() ? 1 : 0;
  if (args.size() == 1 && args[0] == kApplyUpdateArg) {
    base::Error failed = applySelfUpdate210();
    if (!failed) return 0;
    showLaunchError(failed);
    return 1;
  }
  return runFlagDriven(args, err);
}

int launcherMain(std::vector<std::string> args) {
  platform::FdWriter out(1);
  platform::FdWriter err(2);
  return launcherMain(args, out, err);
}

base::Result<LauncherStart> startLauncher(const base::Context& root, const std::string& configPath,
                                          bool noBrowser, bool bridge,
                                          std::function<base::Error()> acknowledgement,
                                          launcherConfig config, const StartupOptions& options) {
  // These steps edit config in place and must keep their order: the key check comes before the
  // remote client is made, and the update step reads controlUpdate210 after the policy step has
  // run. The launcher object is created only after every step that can return an error.
  if (base::Error err = checkBridgeKey(config, bridge)) return err;
  auto realm = remote(config, options.remote);
  if (!realm) return realm.error();
  if (base::Error err = applyControlPolicy(root, config, **realm, options.control)) return err;
  if (base::Error err = handleOfferedUpdate(config, **realm, configPath, noBrowser, bridge))
    return err;

  auto interrupt = platform::InterruptWatch::start(root);
  if (!interrupt) return interrupt.error();
  auto downloadClient = newDownloadClient(**realm);
  if (!downloadClient) return downloadClient.error();

  LauncherStart start;
  // The watch is returned together with the launcher because l.ctx is taken from it.
  start.interrupt = std::move(*interrupt);
  start.l = std::make_unique<launcher>();
  launcher& l = *start.l;
  // This call and the next read config, so they must come before it is moved into l.cfg; later
  // lines use l.cfg instead.
  l.selectedMirror = loadDownloadRoute(config);
  l.recentAccount = loadRecentAccount225(config);
  l.cfg = std::move(config);
  l.realm = std::move(*realm);
  l.ctx = start.interrupt->context();
  l.downloadClient = std::move(*downloadClient);
  l.gameFailure213 = lastGameExitNotice213(l.cfg.UserDir);
  l.pendingUpdateAck = std::move(acknowledgement);
  return start;
}

base::Error runFrontEnd(launcher& l, bool noBrowser, bool bridge) {
  // The bridge session gets the launcher as startLauncher left it: no install folder is read and
  // no release work is begun here.
  if (bridge) return serveNativeBridge(l);
  beginInstallRootWork(l);
  return noBrowser ? l.runDiagnostic() : runNative(l);
}

base::Error runLauncherMode(const std::string& configPath, const std::string& bundledDataFolder,
                            bool noBrowser, bool bridge) {
  auto config = loadLauncherConfigAt(configPath, bundledDataFolder);
  if (!config) return config.error();
  // This path has no acknowledgement to give, so it passes null; a caller that has one uses
  // runLauncherWithConfig directly.
  return runLauncherWithConfig(configPath, noBrowser, bridge, nullptr, std::move(*config));
}

base::Error runLauncherWithConfig(const std::string& configPath, bool noBrowser, bool bridge,
                                  std::function<base::Error()> acknowledgement,
                                  launcherConfig config) {
  // Start-up is the root of every call chain in the process.
  auto start = startLauncher(base::Context::background(), configPath, noBrowser, bridge,
                             std::move(acknowledgement), std::move(config));
  if (!start) return start.error();
  // start stays in this frame until the front end returns, which keeps the launcher and its
  // interrupt watch alive for the whole run.
  return runFrontEnd(*start->l, noBrowser, bridge);
}

}  // namespace duskgate
