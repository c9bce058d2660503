// The bridge forms of the command line. The native shell starts this
// program with one of them; each builds the configuration of a bridge start:
//
//   --native-bridge CONFIG                       CONFIG as given, no data folder
//   --native-bridge-bundled CONFIG BASE          both absolute and cleaned; BASE the data folder
//   --native-bridge-bundled CONFIG BASE SHELL [STAGE]
//                                                as above, the shell's path, the install root the
//                                                partner installer implies; STAGE arms the shell
//                                                update's acknowledgement
//   --native-bridge-installed EXE [STAGE]        an installed launcher's folders; STAGE arms the
//                                                acknowledgement of this program's own update
//   --native-bridge-installed-managed EXE STAGE  the same, STAGE arming the shell update's
//
// nativeBridgeArguments (front_ends.h) plans the form and runs start-up in
// bridge mode; every refusal comes before any launcher state exists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "duskgate179/startup/config.h"
#include "platform/registry.h"

namespace duskgate {

inline constexpr std::string_view kBridgeArgumentsInvalid = "登入引擎啟動參數不完整或無效。";
inline constexpr std::string_view kInstalledLauncherPathInvalid = "已安裝登入器路徑無效。";
inline constexpr std::string_view kInstalledSettingsUnusable = "無法沿用原有安裝設定。";

// How a planned form starts the launcher: without a config, runLauncherMode
// with configPath and bundledDataFolder; with one, runLauncherWithConfig
// with configPath, that configuration and acknowledgement210.
struct NativeBridgeStart {
  std::string configPath;
  std::string bundledDataFolder;
  std::optional<launcherConfig> config;
  std::function<base::Error()> acknowledgement210;
};

// What the forms read about this process and this user; tests replace them.
struct NativeBridgeEnvironment {
  std::string ownExecutable;                           // empty: this process's
  const platform::RegistryReader* registry = nullptr;  // none: the user's
};

// Plans the form of args (all arguments after the program name): the
// arguments' checks, the configuration loaded and overridden, the
// acknowledgements verified. Errors: kBridgeArgumentsInvalid for no form,
// those of runInstalledNativeBridge's plan, and those of configuration
// loading and acknowledgement checks unchanged. Reads files; starts nothing.
base::Result<NativeBridgeStart> planNativeBridge(const std::vector<std::string>& args,
                                                 const NativeBridgeEnvironment& env = {});

// The installed forms' plan; args are the executable and the optional stage.
// Errors: kInstalledLauncherPathInvalid for an executable not named ".exe"
// (any case), kInstalledSettingsUnusable for an installed launcher.json that
// is portable or not marked installed, and those of the path checks,
// configuration loading and acknowledgement checks unchanged.
base::Result<NativeBridgeStart> planInstalledNativeBridge(const std::vector<std::string>& args,
                                                          bool managed,
                                                          const NativeBridgeEnvironment& env = {});

// Runs start-up in bridge mode as planned; returns with the session.
base::Error startNativeBridge(NativeBridgeStart start);

// planInstalledNativeBridge, then startNativeBridge.
base::Error runInstalledNativeBridge(const std::vector<std::string>& args, bool managed);

}  // namespace duskgate
