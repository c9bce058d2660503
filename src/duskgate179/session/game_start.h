// Game launch: the checks before the client starts, its environment and
// command line, and the record of the last game session kept in the user
// data folder.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "duskgate179/startup/config.h"
#include "platform/process.h"

namespace duskgate {

inline constexpr std::string_view kGameExitRecordName = "launcher-last-game-exit.json";

// The host facts the launch depends on; tests replace single members.
struct GameHost213 {
  // Path of the running launcher executable.
  std::function<base::Result<std::string>()> launcherExecutable;
  // The launcher's own environment ("NAME=value").
  std::function<std::vector<std::string>()> environment;
  // The folder holding the Windows system libraries' stand-ins: <SystemRoot>
  // + "/System32" when SystemRoot is set; none skips the runtime check, as a
  // native client has no Windows system folder to depend on.
  std::function<std::optional<std::string>()> runtimeFolder;
  std::function<base::Time()> now;
  // Milliseconds since boot; starts over at each boot.
  std::function<uint64_t()> uptime;
  // Expected lower-case SHA-256 of the shader compiler library, for the
  // layout with the native shell's data folder and for the other one.
  std::string compilerDigestBundled;
  std::string compilerDigestStandalone;

  static GameHost213 system();
};

// The digest compatibilityPath213 expects for this configuration.
const std::string& compiler43Digest213(const launcherConfig& config, const GameHost213& host);

// Every runtime library in folder must exist and not be a folder (links
// followed); the first that fails names itself in the error.
base::Error checkRuntimeFiles213(std::string_view folder);

// The folder holding a shader compiler library whose digest is the expected
// one: <launcher folder>/dependencies/x64, else the client's own copy.
base::Result<std::string> compatibilityPath213(const launcherConfig& config,
                                               const GameHost213& host = GameHost213::system());

base::Error preflightGame213(const launcherConfig& config,
                             const GameHost213& host = GameHost213::system());

// env with folder put first on PATH, joined with the platform's list
// separator.
std::vector<std::string> childEnvironment213(std::vector<std::string> env, std::string_view folder);

// env with the six browser-component variables replaced; checks the client
// layout and creates the cache, user data and log folders (0700).
base::Result<std::vector<std::string>> cefEnvironment217(std::vector<std::string> env,
                                                         const launcherConfig& config);

// The exact command line the client is started with.
std::string gameCommandLine213(const launcherConfig& config);

// Starts the client; the caller waits for the returned process.
base::Result<platform::ChildProcess> startGame(const launcherConfig& config,
                                               const GameHost213& host = GameHost213::system());

struct gameExitRecord213 {
  std::string Time;
  std::string Started;
  double Seconds = 0;
  std::string ExitCode;
  bool Failed = false;
  std::string ClientHash;
  bool Pending = false;
  uint64_t UptimeMS = 0;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("Time", &gameExitRecord213::Time),
                      field("Started", &gameExitRecord213::Started),
                      field("Seconds", &gameExitRecord213::Seconds),
                      field("ExitCode", &gameExitRecord213::ExitCode),
                      field("Failed", &gameExitRecord213::Failed),
                      field("ClientHash", &gameExitRecord213::ClientHash),
                      field("Pending", &gameExitRecord213::Pending),
                      field("UptimeMS", &gameExitRecord213::UptimeMS)};
  }
};

// The record's bytes: compact JSON, keys in field order, then a line feed.
std::string encodeGameExitRecord213(const gameExitRecord213& record);
// One JSON object read by the binder: keys matched ignoring case, unknown
// keys skipped, null leaving a member's zero value.
base::Result<gameExitRecord213> decodeGameExitRecord213(std::string_view bytes);

// Writes <userDir>/launcher-last-game-exit.json through a temporary file and
// a replacing move. Silent: on any failure the old record stays and no
// temporary file is left.
void writeGameExitRecord213(std::string_view userDir, const gameExitRecord213& record);
void writeGameStarted213(const base::Time& start, const launcherConfig& config,
                         const GameHost213& host = GameHost213::system());
void writeGameExit213(const base::Time& start, int exitCode, bool failed,
                      const launcherConfig& config,
                      const GameHost213& host = GameHost213::system());

// The notice for a session whose record is still pending although the
// system restarted since it was written; empty otherwise.
std::string gameExitNoticeAtUptime213(std::string_view userDir, uint64_t uptimeMS);
std::string lastGameExitNotice213(std::string_view userDir,
                                  const GameHost213& host = GameHost213::system());

}  // namespace duskgate
