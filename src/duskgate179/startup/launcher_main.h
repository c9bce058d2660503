// Program entry and start-up: which form of the command line runs, and the
// steps from a loaded configuration to the front end that lasts for the
// life of the process. runLauncherMode and runLauncherWithConfig
// (front_ends.h) are defined in launcher_main.cpp on top of these.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "duskgate179/control/remote_control210.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/config.h"
#include "duskgate179/startup/remote.h"
#include "platform/signals.h"

namespace duskgate {

// The texts start-up fails or carries on with.
inline constexpr std::string_view kBridgeKeyMissing =
    "登入器套件缺少有效的簽名更新設定，請使用正式下載。";
inline constexpr std::string_view kControlFallbackStatus =
    "目前無法取得已簽名的登入器設定，先沿用預設 CDN。";
inline constexpr std::string_view kBridgeUpdateRequired =
    "這個伺服器要求更新登入引擎。請使用正式登入器完成更新。";
inline constexpr std::string_view kRecoveredStatus = "\n上次升級啟動失敗，已復原舊版。";
inline constexpr std::string_view kRecoveredRequiredUpdate =
    "必需升級未完成，舊版已復原，請聯絡管理員";
inline constexpr std::string_view kSelfUpdateIncompleteStatus = "\n自動升級未完成：";

// Program entry. args: the arguments after the program name; out and err
// stand for standard output (the bridge's "fatal" frame) and standard error
// (the flag parser's texts, the dated failure line). Returns the exit code:
// 0 after a clean end, a launcher update handed to its helper or a help
// flag; 1 after a failure; 2 for a malformed or undefined flag. Sets
// updateAck210 and updateRecovered210 from the flags. Ignores SIGPIPE.
// Blocks for the life of the front end it starts.
int launcherMain(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
// The same on the process's standard output and error.
int launcherMain(std::vector<std::string> args);

// "YYYY/MM/DD HH:MM:SS " in local time, then text and a line feed: the
// start-up failure line of no-browser mode.
std::string datedLogLine(std::string_view text);

// Waits and limits of start-up, as plain data so tests can point them at
// loopback servers and shorten them; the defaults are the launcher's own.
struct StartupOptions {
  RemoteOptions remote{};
  RemoteControlOptions control{};
};

// What start-up hands its front end: the launcher and the interrupt watch
// behind its ctx. The watch is declared last, so it ends first: SIGINT and
// SIGTERM get their old handlers back and ctx is cancelled before the
// launcher joins its tasks.
struct LauncherStart {
  std::unique_ptr<launcher> l;
  std::unique_ptr<platform::InterruptWatch> interrupt;
};

// Start-up steps 1 to 8: the bridge key, the test-server client, the
// control policy (a managed build goes on without it, on the restricted
// routes), a pending launcher update, the interrupt context (a child of
// root), the download client, the saved route and recent account, and the
// launcher. The first failure's error; a handed-over launcher update is
// errLauncherUpdateHandoff. Blocks on the network (the control policy, a
// launcher update). Start the watch's signals only once: a second start
// while a LauncherStart lives fails with platform::ErrInterruptWatchActive.
base::Result<LauncherStart> startLauncher(const base::Context& root, const std::string& configPath,
                                          bool noBrowser, bool bridge,
                                          std::function<base::Error()> acknowledgement,
                                          launcherConfig config,
                                          const StartupOptions& options = {});

// Start-up steps 9 to 11: the bridge session on standard input and output;
// otherwise the saved install root (a confirmed one starts desktop setup and
// an update run, else the confirmation message) and then the local web page
// (noBrowser) or the native window. Returns the loop's result.
base::Error runFrontEnd(launcher& l, bool noBrowser, bool bridge);

}  // namespace duskgate
