// The bridge's command table (launcher::nativeBridgeCommand) and the
// directory command (launcher::setNativeInstallRoot).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "clientdist/install.h"
#include "duskgate179/launcher.h"
#include "duskgate179/native/bridge_session.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/session/realm_api.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/settings.h"

namespace duskgate {
namespace {

// Counts include the command name, so a command with one argument has size 2.
bool sizeIs(const std::vector<std::string>& items, size_t n) { return items.size() == n; }

}  // namespace

// Item 0 names the command and the rest are its arguments. The returned text is the message for
// the shell, and empty means done or accepted. A known name with the wrong number of items falls
// through to the unknown-command reply, for example "route" without a value.
std::string launcher::nativeBridgeCommand(const base::Context& ctx,
                                          const std::vector<std::string>& items) {
  if (items.empty()) return std::string(kBridgeUnknownCommand);
  const std::string& name = items[0];
  if (name == "native-ready" && sizeIs(items, 1)) {
    if (pendingNativeUpdateAck) {
      // Kept on failure, so the shell can ask again.
      if (pendingNativeUpdateAck()) return std::string(kBridgeReadyAckFailed);
      // Cleared once it has succeeded, so a repeated "native-ready" gets an empty reply and does
      // not acknowledge twice.
      pendingNativeUpdateAck = nullptr;
    }
    return {};
  }
  // Diagnostics and the download command itself stay usable during a launcher update. The lock
  // ends with this block because later commands such as setNativeInstallRoot take mu themselves.
  if (name != "diagnostics" && name != "launcher-update-download") {
    std::lock_guard lock(mu);
    if (nativeLauncherPackage.handoff ||
        (!buildSettings().builtinControlKey.empty() && nativeLauncherPackage.cancel))
      return std::string(kBridgeLauncherUpdating);
  }

  if (name == "check") return beginReleaseWork(releaseWorkMode::check);
  if (name == "update") return beginReleaseWork(releaseWorkMode::update);
  if (name == "repair") return beginReleaseWork(releaseWorkMode::repair);
  if (name == "pause") return pauseNativeDownload();
  if (name == "resume") return resumeNativeDownload();
  if (name == "diagnostics") return nativeDiagnosticSummary();
  if (name == "launcher-update-download") return startNativeLauncherDownload241();
  if (name == "route" && sizeIs(items, 2)) return selectDownloadRoute(items[1]);
  if (name == "realm" && sizeIs(items, 2)) return selectNativeRealm(ctx, items[1]);
  if (name == "directory" && sizeIs(items, 2)) return setNativeInstallRoot(items[1]);
  if (name != "login" && name != "register") return std::string(kBridgeUnknownCommand);

  const bool registering = name == "register";
  // Checked before the items: a closed registration says so whatever came.
  if (registering && cfg.GameRealmSelection) return std::string(kBridgeRegistrationClosed);
  // The four items are name, user name, password and the remember flag. Registration needs the
  // fourth too, although it does not read it.
  if (!sizeIs(items, 4)) return std::string(kBridgeAccountIncomplete);
  loginInput input;
  input.Username = std::string(base::trimUnicodeSpace(items[1]));
  // Taken exactly as sent, because spaces may belong to a password.
  input.Password = items[2];
  if (registering) {
    if (cfg.RequireInvite) return std::string(kBridgeInviteRequired);
    return register_(ctx, input);
  }
  std::string message = signIn(ctx, input);
  // Only the exact text "false" clears the recent account. A failure to clear is dropped, so the
  // reply still tells how the sign-in went.
  if (items[3] == "false") (void)clearRecentAccount225();
  return message;
}

// The folder is checked before mu is taken, and the busy test, the save and the switch then happen
// under one lock, so no game or download can start in between.
std::string launcher::setNativeInstallRoot(const std::string& folder) {
  auto root = checkInstallLocation(folder, cfg.UserDir);
  if (!root) return root.error().message();
  if (clientdist::CheckInstallTarget(*root)) return std::string(kBridgeRootUnusable);
  std::lock_guard lock(mu);
  if (running || starting || releaseView.Busy) return std::string(kBridgeRootBusy);
  // Saved before the fields change: if the save fails, the launcher keeps working with the old
  // folder.
  if (saveLauncherSetting(installLocationFile(cfg), *root))
    return std::string(kBridgeRootSaveFailed);
  installRoot = *root;
  installConfirmed = true;
  // The manifest held so far is dropped before the new check begins, which needs mu still held.
  manifest = nullptr;
  return beginReleaseLockedWithMaintenance(releaseWorkMode::check, false, false);
}

}  // namespace duskgate
