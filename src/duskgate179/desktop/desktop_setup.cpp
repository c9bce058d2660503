/*
 * Runs the background work behind the desktop shortcuts: either the installation of the launcher
 * copy or the partner link. Both starters spend the same once flag, so whichever passes its own
 * conditions first shuts the other out for the life of the process. The partner path gathers the
 * target folders, then in each one looks for a matching link, writes a temporary file, reads it
 * back and renames it onto a free name. Errors travel up as return values and end in the task,
 * which stores a fixed text under mu.
 */
#include "duskgate179/desktop/desktop_setup.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/crypto.h"
#include "base/scope.h"
#include "base/text.h"
#include "duskgate179/desktop/desktop_copy.h"
#include "duskgate179/desktop/desktop_entry.h"
#include "duskgate179/desktop/shortcut_files.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"
#include "platform/errors.h"
#include "platform/folder_chain.h"
#include "platform/folder_open.h"
#include "platform/path.h"
#include "platform/stat_following.h"
#include "platform/user_dirs.h"

namespace duskgate {
namespace {

// Tries before giving up on a free temporary name: each is random, so
// running into many taken ones means something else is wrong.
constexpr int kTempTries = 100;

// The root folder "/" becomes an empty string, which still compares equal because vhmLinkMatches
// passes both sides through here.
std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The first name carries no number; n = 2 puts " (2)" between the name and the file suffix.
std::string partnerLinkName(int n) {
  if (n == 1) return std::string(kPartnerLinkName) + std::string(kShortcutSuffix);
  return fmt::format("{} ({}){}", kPartnerLinkName, n, kShortcutSuffix);
}

// ".vhm-korrin-shortcut-<random number>.desktop", made exclusively and
// closed; its name.
base::Result<std::string> createPartnerTemp(const platform::Fd& dir) {
  // Keeps the last name collision, so that running out of tries still has a cause to report.
  base::Error last;
  for (int i = 0; i < kTempTries; ++i) {
    auto bytes = base::randomBytes(4);
    if (!bytes) return bytes.error();
    uint32_t n = 0;
    std::memcpy(&n, bytes->data(), sizeof n);
    std::string name = fmt::format(".vhm-korrin-shortcut-{}{}", n, kShortcutSuffix);
    auto fd = platform::createExclusive(dir, name, 0700);
    if (!fd) {
      last = fd.error();
      // Only a taken name is worth another random number; any other failure ends the search at
      // once.
      if (platform::isExists(last)) continue;
      return last;
    }
    // shortcutSaveNamed takes the file by folder and name, so no descriptor has to stay open. If
    // closing fails, the new file is removed before the error goes up.
    if (base::Error err = platform::closeFile(*fd)) {
      (void)platform::unlinkAt(dir, name);
      return err;
    }
    return name;
  }
  return last;
}

// The written link under its temporary name, read back; the name to move.
base::Result<std::string> writePartnerTemp(const platform::Fd& dir, const std::string& shell) {
  auto temp = createPartnerTemp(dir);
  if (!temp) return temp.error();
  bool keep = false;
  // From here on every early return removes the file. Once keep is set, moving or removing it is
  // the caller's duty.
  base::ScopeExit remove([&] {
    if (!keep) (void)platform::unlinkAt(dir, *temp);
  });
  if (base::Error err = shortcutSaveNamed(dir, *temp, shell, kPartnerLinkName, kPartnerLinkName))
    return err;
  auto back = shortcutRead(dir, *temp);
  if (!back) return back.error();
  // The description is compared separately because vhmLinkMatches ignores it.
  if (back->description != kPartnerLinkName ||
      !vhmLinkMatches(back->target, back->description, back->arguments, back->workingFolder, shell))
    return ErrShortcutTarget;
  keep = true;
  return *temp;
}

// The folders a shortcut goes to: the menu (made when missing) and the
// desktop when the user has one.
base::Result<std::vector<std::string>> shortcutFolders(const platform::EnvReader& env) {
  auto appData = shortcutKnownFolder(KnownFolder::localAppData, env);
  if (!appData) return appData.error();
  std::vector<std::string> folders{platform::joinPath(*appData, kMenuFolder)};
  // The menu folder comes first and is created if needed, so the list holds at least one folder on
  // success.
  auto made = platform::makeFolderChain(folders[0], 0700, platform::ChainLinks::follow);
  if (!made) return made.error();
  auto desktop = shortcutKnownFolder(KnownFolder::desktop, env);
  if (!desktop) return desktop.error();
  if (!desktop->empty()) {
    // A desktop path that does not exist is left out silently. Any other status error keeps the
    // folder in the list, so publishing there is still attempted and can report the failure.
    auto st = platform::statFollowing(*desktop);
    if (st || !platform::isPathMissing(st.error())) folders.push_back(*desktop);
  }
  return folders;
}

base::Error publishPartnerLinks(const platform::EnvReader& env, const std::string& shell) {
  auto folders = shortcutFolders(env);
  if (!folders) return folders.error();
  // The first failure ends the loop, and links already published in earlier folders stay. A later
  // run finds them through vhmLinkMatches and adds no second one.
  for (const std::string& folder : *folders) {
    if (base::Error err = publishVHMDesktopLink(folder, shell)) return err;
  }
  return {};
}

}  // namespace

bool onInteractiveVHMDesktop(const platform::EnvReader& env) {
  return platform::interactiveDesktop(env);
}

bool vhmLinkMatches(const std::string& target, const std::string&,
                    const std::vector<std::string>& arguments, const std::string& workingFolder,
                    const std::string& shellPath) {
  if (!arguments.empty() || target != shellPath) return false;
  if (!platform::isAbsolutePath(workingFolder) || !platform::isAbsolutePath(shellPath))
    return false;
  // For a shell at "/opt/vhm/shell.exe" the folder is "/opt/vhm", so a stored working folder of
  // "/opt/vhm/" matches as well.
  std::string shellFolder = platform::joinPath(shellPath, "..");
  return withoutTrailingSlashes(workingFolder) == withoutTrailingSlashes(shellFolder);
}

base::Error publishVHMDesktopLink(std::string_view folder, std::string_view shellView) {
  const std::string shell(shellView);
  // 1, 2
  bool exe = shell.size() >= 4 && base::equalFoldASCII(shell.substr(shell.size() - 4), ".exe");
  // The length test before the suffix comparison keeps the subtraction from wrapping on a text
  // shorter than four characters. A name ending in ".EXE" passes too.
  if (!platform::isAbsolutePath(folder) || platform::hasNul(folder) ||
      !platform::isAbsolutePath(shell) || platform::hasNul(shell) || !exe)
    return ErrPartnerLinkPaths;
  if (base::Error err = shortcutNoReparse(shell)) return err;
  auto dir = platform::openFolderFollowing(folder);
  if (!dir) return dir.error();

  // 3: an existing file is never replaced; a name taken meanwhile passes on.
  for (int n = 1; n <= kShortcutNames; ++n) {
    const std::string name = partnerLinkName(n);
    auto present = platform::statAt(*dir, name);
    if (present) {
      // A file under this name that cannot be read as a shortcut, or that starts something else,
      // only costs the name: the search goes on with the next number.
      auto f = shortcutRead(*dir, name);
      if (f && vhmLinkMatches(f->target, f->description, f->arguments, f->workingFolder, shell))
        return {};
      continue;
    }
    // Only a plain "not found" means the name is free; any other status error stops the search
    // instead of being taken for a gap.
    if (!platform::isNotFound(present.error())) return present.error();
    auto temp = writePartnerTemp(*dir, shell);
    if (!temp) return temp.error();
    // The rename refuses an existing target, which closes the gap between the status check above
    // and this step. The cleanup after it matters when the move failed, since a moved file no
    // longer has its temporary name.
    base::Error moved = platform::renameNoReplaceAt(*dir, *temp, *dir, name);
    (void)platform::unlinkAt(*dir, *temp);
    if (moved && platform::isExists(moved)) continue;
    return moved;
  }
  // 4
  return ErrPartnerLinkNames;
}

void launcher::startDesktopSetup() {
  // Returning before call_once leaves the flag unspent, so a ruled-out setup does not block the
  // partner link.
  if (cfg.InstalledLauncher || cfg.Portable || buildSettings().desktopSetupEnabled != "true")
    return;
  std::call_once(shortcutOnce, [this] {
    base::Context job = ctx.withCancel();
    desktopTasks.start([job] { job.cancel(); },
                       [this, job] {
                         if (!installDesktopLauncher(job, desktopSources)) return;
                         // The lock is taken only once the slow file work is over, and only to
                         // store the text that uiSnapshot adds to the notice.
                         std::lock_guard lock(mu);
                         shortcutError = std::string(kDesktopSetupFailed);
                       });
  });
}

void launcher::prepareVHMDesktopLink() {
  if (switchOn(buildSettings().desktopLinkAndMaintenanceOff)) return;
  platform::EnvReader env = desktopEnv(desktopSources);
  // These conditions are checked again on each call until they hold; after that the once flag
  // turns further calls into no-ops.
  if (cfg.desktopLauncher.empty() || !onInteractiveVHMDesktop(env)) return;
  std::call_once(shortcutOnce, [this, env] {
    base::Context job = ctx.withCancel();
    // The environment and the shell path are copied into the task, so it does not depend on this
    // call's locals.
    desktopTasks.start([job] { job.cancel(); },
                       [this, env, shell = cfg.desktopLauncher] {
                         if (!publishPartnerLinks(env, shell)) return;
                         std::lock_guard lock(mu);
                         shortcutError = std::string(kPartnerLinkFailed);
                       });
  });
}

}  // namespace duskgate
