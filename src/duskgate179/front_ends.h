// The entry points program entry hands the process to: start-up, the three
// front ends and the two update helpers. Each names the file that defines it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "duskgate179/selfupdate/self_update210.h"
#include "duskgate179/startup/config.h"
#include "net/https_client.h"

namespace duskgate {

struct launcher;

// Set once by program entry from the flags before start-up runs; read-only
// afterwards. The stage folder a new launcher acknowledges once its window
// shows, and whether the previous launcher was restored.
inline std::string updateAck210;
inline bool updateRecovered210 = false;

// ---- start-up: startup/launcher_main.cpp
// Loads the configuration, then runLauncherWithConfig with no acknowledgement.
base::Error runLauncherMode(const std::string& configPath, const std::string& bundledDataFolder,
                            bool noBrowser, bool bridge);
// Start-up after the configuration is loaded; returns with the chosen
// loop's result.
base::Error runLauncherWithConfig(const std::string& configPath, bool noBrowser, bool bridge,
                                  std::function<base::Error()> acknowledgement,
                                  launcherConfig config);

// ---- native window: ui/native_window.cpp, reached through front_ends.cpp
// The window's two entry points. Program entry installs them from the ui
// library before start-up runs, so this library holds no window code.
struct NativeFrontEnd {
  std::function<base::Error(launcher&)> run;
  std::function<void(const base::Error&)> showError;
  // Opens the small window that shows a launcher download's progress.
  std::function<UpdateProgressWindow()> updateProgress;
};
// Called once by program entry, before any other thread exists.
void installNativeFrontEnd(NativeFrontEnd frontEnd);
// Runs the window until it closes; an error when none is installed.
base::Error runNative(launcher& l);
// The start-up failure box (standard error only without a display).
// Nothing for no error, or when no window is installed.
void showLaunchError(const base::Error& err);
// The installed window's update progress window; none without a window.
std::function<UpdateProgressWindow()> nativeUpdateProgress();

// ---- bridge forms of the command line: native/bridge_arguments.cpp
// args: the arguments after the program name.
base::Error nativeBridgeArguments(const std::vector<std::string>& args);

// ---- self-update: selfupdate/self_update210.cpp, selfupdate/native_update242.cpp,
// selfupdate/update_ack210.cpp
base::Error prepareSelfUpdate210(net::HttpsClient& client, const std::string& configPath,
                                 const launcherConfig& config);
base::Error applySelfUpdate210();
base::Error applyNativeSelfUpdate242();
// The new launcher's acknowledgement of an executable self-update, once its
// window shows: checks itself against the stage's plan with the ControlKey
// of launcher.json beside it and writes the stage's healthy marker.
base::Error acknowledgeUpdate210(const std::string& stage);

}  // namespace duskgate
