/*
 * Turns a bridge command line into a start plan and then runs it. Planning matches the form name
 * and argument count, settles the paths, and in the richer forms loads a configuration, overrides
 * fields in it and verifies an update stage. A failed step returns its error at once, so
 * startNativeBridge sees complete plans only. Whether the plan holds a configuration decides which
 * launcher entry point runs.
 */
#include "duskgate179/native/bridge_arguments.h"

#include <utility>

#include "base/text.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/selfupdate/native_update242.h"
#include "duskgate179/selfupdate/update_ack210.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/path.h"
#include "platform/process_paths.h"

namespace duskgate {
namespace {

constexpr std::string_view kConfigFileName = "launcher.json";

base::Error invalidArguments() { return base::newError(std::string(kBridgeArgumentsInvalid)); }

// Checks the half-open range [from, to). The caller must test the argument count first, as
// planNativeBridge does by placing n before this call in each condition.
bool allAbsolute(const std::vector<std::string>& args, size_t from, size_t to) {
  for (size_t i = from; i < to; i++) {
    if (!platform::isAbsolutePath(args[i])) return false;
  }
  return true;
}

// The folder of a cleaned path.
std::string folderOf(const std::string& clean) {
  // Expects forward slashes: "D:/apps/x.exe" gives "D:/apps", "/x.exe" gives "/", and a bare
  // "x.exe" gives ".".
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : clean.substr(0, slash);
}

bool exeExtension(const std::string& clean) {
  size_t slash = clean.rfind('/');
  size_t dot = clean.rfind('.');
  // A dot before the last slash belongs to a folder name, so "v1.2/tool" counts as having no
  // extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return base::equalFold(std::string_view(clean).substr(dot), ".exe");
}

// A launcher.json that must lie on a path without links.
base::Result<launcherConfig> loadSecureConfig(const std::string& path) {
  // The path check comes before the load, so a refused path is never read as configuration.
  if (base::Error err = securePath210(path)) return err;
  return loadLauncherConfigAt(path, "");
}

// The single-file form with the shell's path (and maybe the shell update's
// stage).
base::Result<NativeBridgeStart> planBundledShell(const std::vector<std::string>& args,
                                                 const NativeBridgeEnvironment& env) {
  const std::string configPath = platform::cleanPath(args[1]);
  auto cfg = loadLauncherConfigAt(configPath, platform::cleanPath(args[2]));
  if (!cfg) return cfg.error();
  cfg->desktopLauncher = platform::cleanPath(args[3]);
  const std::string registered =
      env.registry ? readRegisteredLauncherDirectory(kKorrinInstallerKey, *env.registry)
                   : readRegisteredLauncherDirectory(kKorrinInstallerKey);
  // msiDefaultGameRoot receives the configuration with its loaded InstallRoot still in place; the
  // result then replaces that value.
  cfg->InstallRoot = msiDefaultGameRoot(registered, *cfg);
  if (args.size() == 5) {
    auto ack = verifyNativeUpdateAcknowledgment242(cfg->desktopLauncher, args[4], cfg->ControlKey);
    if (!ack) return ack.error();
    cfg->nativeUpdateAck242 = std::move(*ack);
  }
  // The data folder stays empty here because it was already used in loading the configuration, and
  // startNativeBridge ignores it once a configuration is present.
  return NativeBridgeStart{configPath, "", std::move(*cfg), nullptr};
}

}  // namespace

base::Result<NativeBridgeStart> planNativeBridge(const std::vector<std::string>& args,
                                                 const NativeBridgeEnvironment& env) {
  if (args.empty()) return invalidArguments();
  const std::string& form = args[0];
  const size_t n = args.size();
  // The path is passed on uncleaned and may be relative, unlike in the bundled forms. The empty
  // config sends startNativeBridge to runLauncherMode.
  if (form == "--native-bridge" && n == 2) return NativeBridgeStart{args[1], "", {}, nullptr};
  if (form == "--native-bridge-bundled" && n == 3 && allAbsolute(args, 1, 3))
    return NativeBridgeStart{
        platform::cleanPath(args[1]), platform::cleanPath(args[2]), {}, nullptr};
  // The stage, when given, is the acknowledgement's to check.
  if (form == "--native-bridge-bundled" && (n == 4 || n == 5) && allAbsolute(args, 1, 4))
    return planBundledShell(args, env);
  // Drops the form name, so the installed plan sees the executable at index 0 and the stage at
  // index 1.
  if (form == "--native-bridge-installed" && (n == 2 || n == 3))
    return planInstalledNativeBridge({args.begin() + 1, args.end()}, false, env);
  if (form == "--native-bridge-installed-managed" && n == 3)
    return planInstalledNativeBridge({args.begin() + 1, args.end()}, true, env);
  // Also reached by a known form with a wrong count or a relative path, such as --native-bridge
  // with two paths.
  return invalidArguments();
}

base::Result<NativeBridgeStart> planInstalledNativeBridge(const std::vector<std::string>& args,
                                                          bool managed,
                                                          const NativeBridgeEnvironment& env) {
  // Counts are checked again because runInstalledNativeBridge enters here directly. A managed
  // start needs exactly two arguments, which guarantees the args[1] read further down.
  if (args.empty() || args.size() > 2 || (managed && args.size() != 2)) return invalidArguments();
  const std::string exe = platform::cleanPath(args[0]);
  if (!exeExtension(exe)) return base::newError(std::string(kInstalledLauncherPathInvalid));
  auto installed = loadSecureConfig(platform::joinPath(folderOf(exe), kConfigFileName));
  if (!installed) return installed.error();
  if (!installed->InstalledLauncher || installed->Portable)
    return base::newError(std::string(kInstalledSettingsUnusable));

  NativeBridgeStart start;
  if (!managed && args.size() == 2) {
    // This program's own update: the installed launcher's key signed it.
    auto ack =
        verifyUpdateAcknowledgment210(exe, platform::cleanPath(args[1]), installed->ControlKey);
    if (!ack) return ack.error();
    start.acknowledgement210 = std::move(*ack);
  }

  std::string self = env.ownExecutable;
  if (self.empty()) {
    auto path = platform::executablePath();
    if (!path) return path.error();
    self = std::move(*path);
  }
  // The plan's configPath names the file beside this program, not the installed launcher's, which
  // only lends values.
  start.configPath = platform::joinPath(folderOf(platform::cleanPath(self)), kConfigFileName);
  auto own = loadSecureConfig(start.configPath);
  if (!own) return own.error();
  // This program's own configuration is the base. Only the install root and user folder come from
  // the installed one; other settings, ControlKey included, stay its own.
  own->InstallRoot = installed->InstallRoot;
  own->UserDir = installed->UserDir;
  own->InstalledLauncher = true;
  own->Portable = false;
  own->portableBase.clear();
  own->bundledNative = true;
  own->desktopLauncher = exe;
  // Must follow the load of own, whose ControlKey it uses. The result travels inside the
  // configuration, so acknowledgement210 stays empty for managed starts.
  if (managed) {
    // The shell's update: this program's own key signed it.
    auto ack = verifyNativeUpdateAcknowledgment242(exe, args[1], own->ControlKey);
    if (!ack) return ack.error();
    own->nativeUpdateAck242 = std::move(*ack);
  }
  start.config = std::move(*own);
  return start;
}

base::Error startNativeBridge(NativeBridgeStart start) {
  // Plans without a configuration never carry an acknowledgement, so none is lost on this branch.
  if (!start.config) return runLauncherMode(start.configPath, start.bundledDataFolder, false, true);
  return runLauncherWithConfig(start.configPath, false, true, std::move(start.acknowledgement210),
                               std::move(*start.config));
}

base::Error runInstalledNativeBridge(const std::vector<std::string>& args, bool managed) {
  auto start = planInstalledNativeBridge(args, managed);
  if (!start) return start.error();
  return startNativeBridge(std::move(*start));
}

base::Error nativeBridgeArguments(const std::vector<std::string>& args) {
  auto start = planNativeBridge(args);
  if (!start) return start.error();
  return startNativeBridge(std::move(*start));
}

}  // namespace duskgate
