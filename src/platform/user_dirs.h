// The user's desktop as the graphical session names it: the desktop folder
// of xdg-user-dirs and whether a display is there to show it.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/protect.h"

namespace platform {

// The cleaned desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs in
// $XDG_CONFIG_HOME (when absolute, else $HOME/.config), written as
// "$HOME/<path>" or "/<path>" with the shell's backslash escapes inside the
// quotes; the last such line wins. Without one, $HOME/Desktop. An empty
// text when it names the home folder itself, which xdg-user-dirs uses to
// switch the folder off. The folder need not exist. Errors: homeDir's, or
// the read error of a user-dirs.dirs that exists. Reads one small file.
base::Result<std::string> desktopDir(const EnvReader& env);

// A graphical session: DISPLAY or WAYLAND_DISPLAY set and not empty. Only
// reads the environment.
bool interactiveDesktop(const EnvReader& env);

}  // namespace platform
