/*
 * Decides whether the game client can start, starts it, and keeps one small record that tells a
 * later launcher run how the session went. preflightGame213 is the early check; startGame finds
 * the compiler folder again, puts it on PATH, adds the browser variables and only then creates the
 * process. writeGameStarted213 leaves a pending record, writeGameExit213 replaces it with a
 * finished one, and lastGameExitNotice213 reads it back. Host facts come in through GameHost213,
 * so the functions keep no state between calls except that file.
 */
#include "duskgate179/session/game_start.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/files.h"
#include "platform/folder_chain.h"
#include "platform/folder_open.h"
#include "platform/path.h"
#include "platform/process_paths.h"
#include "platform/protect.h"
#include "platform/stat_following.h"

namespace duskgate {

namespace {

constexpr std::string_view kCompilerFile = "d3dcompiler_43.dll";
constexpr std::array<std::string_view, 7> kRuntimeLibraries = {
    "MSVCP140.dll", "VCRUNTIME140.dll", "VCRUNTIME140_1.dll", "ucrtbase.dll",
    "d3d11.dll",    "dxgi.dll",         "XINPUT1_4.dll"};
constexpr std::string_view kCEFHelper = "Engine/Binaries/Win64/UnrealCEFSubProcess.exe";
constexpr std::string_view kCEFResources = "Engine/Binaries/ThirdParty/CEF3/Win64/Resources";
constexpr std::array<std::string_view, 5> kCEFResourceFiles = {
    "cef.pak", "cef_100_percent.pak", "cef_200_percent.pak", "cef_extensions.pak",
    "locales/en-US.pak"};
// Matched by index with the values array in cefEnvironment217, so a name added or moved here must
// be added or moved there too.
constexpr std::array<std::string_view, 6> kCEFVariables = {
    "QJ_CEF_SUBPROCESS217", "QJ_CEF_CACHE217",     "QJ_CEF_USERDATA217",
    "QJ_CEF_LOG217",        "QJ_CEF_RESOURCES217", "QJ_CEF_LOCALES217"};
constexpr size_t kMaxCEFValueUnits = 1023;
// Limits both the size check and the read in gameExitNoticeAtUptime213; a record that grows past
// it gives no notice.
constexpr size_t kMaxRecordBytes = 4096;
// Far above the library's real size; a bigger file is no trusted copy and is
// not worth holding in memory.
constexpr size_t kMaxCompilerBytes = 64u << 20;

// Cuts at the first "=", so "A=b=c" gives "A"; an entry without "=" counts whole as a name.
std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Counted as the text is converted for the client: each invalid byte is one
// unit there, so it must be one here.
size_t utf16Units(std::string_view s) { return base::toUTF16(s).size(); }

// Exists, following links, and passes the check on its status.
template <class Check>
bool statusHolds(const std::string& path, Check check) {
  // A failed lookup gives false, so callers cannot tell a missing file from one whose status
  // cannot be read.
  auto st = platform::statFollowing(path);
  return st && check(*st);
}

// Works on the cleaned text alone, without touching the disk: "/g/a.exe" gives "/g", "/a.exe"
// gives "/" and a bare "a.exe" gives ".".
std::string dirOf(std::string_view path) {
  std::string clean = platform::cleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string formatTime(const base::Time& t) {
  base::Time utc = t;
  utc.offsetSeconds = 0;
  return base::formatRFC3339(utc);
}

// The cast keeps the bits of a negative code: -1073741819 becomes 0xC0000005 and -1 becomes
// 0xFFFFFFFF. The result has ten characters, the one form that the diagnostic summary accepts when
// it reads the record back.
std::string exitCodeText(int code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(code));
  return buf;
}

}  // namespace

GameHost213 GameHost213::system() {
  GameHost213 h;
  h.launcherExecutable = [] { return platform::executablePath(); };
  h.environment = [] { return platform::processEnvironment(); };
  h.runtimeFolder = []() -> std::optional<std::string> {
    auto root = platform::processEnv()("SystemRoot");
    if (!root) return std::nullopt;
    return platform::joinPath(*root, "System32");
  };
  h.now = [] { return base::Time::fromSystem(std::chrono::system_clock::now()); };
  h.uptime = [] { return platform::uptimeMilliseconds(); };
  // Build values: a build that names no digest trusts no copy.
  h.compilerDigestBundled = buildSettings().compiler43SHA256Bundled;
  h.compilerDigestStandalone = buildSettings().compiler43SHA256Standalone;
  return h;
}

// Returns a reference into host, so the result must not outlive the host it was taken from.
const std::string& compiler43Digest213(const launcherConfig& config, const GameHost213& host) {
  return config.bundledNative ? host.compilerDigestBundled : host.compilerDigestStandalone;
}

// Looks at existence and type only; unlike the shader compiler, these libraries are not compared
// with a digest.
base::Error checkRuntimeFiles213(std::string_view folder) {
  for (std::string_view lib : kRuntimeLibraries) {
    std::string path = platform::joinPath(folder, lib);
    if (!statusHolds(path, [](const platform::FileStatus& st) { return !st.isDir(); }))
      return base::errorf(
          "缺少執行元件 {}。請重新執行登入器安裝包安裝執行階段程式庫。系統元件需使用 Windows "
          "更新修復。",
          lib);
  }
  return {};
}

// Tries the launcher's own copy first and returns the folder rather than the file, since the
// folder is what goes on PATH. A missing, unreadable, oversized or different copy just moves the
// search on, so the final error does not say which of these it was.
base::Result<std::string> compatibilityPath213(const launcherConfig& config,
                                               const GameHost213& host) {
  auto exe = host.launcherExecutable();
  if (!exe) return exe.error();
  // The client's folder ends three levels below the game root: with the client in
  // /g/Veyrmark/Binaries/Win64 the second candidate becomes
  // /g/Engine/Binaries/ThirdParty/CEF3/Win64.
  const std::string candidates[] = {
      platform::joinPath(dirOf(*exe), "dependencies/x64"),
      platform::cleanPath(dirOf(config.Client) + "/../../../Engine/Binaries/ThirdParty/CEF3/Win64"),
  };
  const std::string& want = compiler43Digest213(config, host);
  for (const std::string& folder : candidates) {
    std::string path = platform::joinPath(folder, kCompilerFile);
    // A relative folder on PATH would be resolved against the game's working folder, which
    // startGame changes, and so might name another place than the one checked here.
    if (!platform::isAbsolutePath(path)) continue;
    // Asking for one byte more than the limit lets the size test below tell a file that is too big
    // from one that fits exactly; otherwise the digest could be taken over a cut-off file.
    auto bytes = platform::readFileFollowingLinks(path, kMaxCompilerBytes + 1);
    if (bytes && bytes->size() <= kMaxCompilerBytes && base::sha256Hex(*bytes) == want)
      return folder;
  }
  return base::newError("缺少或損壞 DirectX 著色器元件，請修復客戶端或重新安裝最新登入器");
}

// Runs the runtime check, which startGame does not repeat, and drops the compiler folder it finds.
// startGame searches for that folder anew, so a copy that was changed in between is noticed there.
base::Error preflightGame213(const launcherConfig& config, const GameHost213& host) {
  if (auto folder = host.runtimeFolder())
    if (base::Error err = checkRuntimeFiles213(*folder)) return err;
  auto compat = compatibilityPath213(config, host);
  if (!compat) return compat.error();
  return {};
}

// Rewrites the first PATH entry, whatever its case, and keeps the old search list behind the
// folder: with folder /a/x64, "Path=/usr/bin" becomes "PATH=/a/x64", the separator and "/usr/bin".
// Without such an entry a new one holding just the folder is added.
std::vector<std::string> childEnvironment213(std::vector<std::string> env,
                                             std::string_view folder) {
  for (std::string& entry : env) {
    if (entry.size() >= 5 && base::equalFoldASCII(std::string_view(entry).substr(0, 5), "PATH=")) {
      entry = "PATH=" + std::string(folder) + platform::kEnvListSeparator + entry.substr(5);
      return env;
    }
  }
  env.push_back("PATH=" + std::string(folder));
  return env;
}

// Works in the order layout, user folder, component files, value lengths, folder creation,
// variables. Everything that can be checked without writing comes first, so a broken installation
// is reported before any folder is made.
base::Result<std::vector<std::string>> cefEnvironment217(std::vector<std::string> env,
                                                         const launcherConfig& config) {
  auto exe = platform::absolutePath(config.Client);
  if (!exe) return exe.error();
  auto layoutError = [&] { return base::errorf("遊戲啟動目錄結構不正確：{}", *exe); };
  std::vector<std::string> parts = platform::pathElements(*exe);
  // Must come before the n - 4 index below, which would wrap around for a shorter path.
  if (parts.size() < 4) return layoutError();
  const size_t n = parts.size();
  if (!base::equalFoldASCII(parts[n - 4], "Veyrmark") ||
      !base::equalFoldASCII(parts[n - 3], "Binaries") ||
      !base::equalFoldASCII(parts[n - 2], "Win64"))
    return layoutError();
  std::string root = "/";
  // Joins all elements but the last four: /games/kr/Veyrmark/Binaries/Win64/a.exe has six, so the
  // root is /games/kr. Writing i + 4 < n avoids an unsigned subtraction.
  for (size_t i = 0; i + 4 < n; ++i) root = platform::joinPath(root, parts[i]);

  if (config.UserDir.empty()) return base::newError("遊戲使用者目錄未設定");
  auto userDir = platform::absolutePath(config.UserDir);
  if (!userDir) return base::newError("遊戲使用者目錄未設定");

  const std::string helper = platform::joinPath(root, kCEFHelper);
  const std::string resources = platform::joinPath(root, kCEFResources);
  std::vector<std::string> required = {helper};
  for (std::string_view f : kCEFResourceFiles) required.push_back(platform::joinPath(resources, f));
  // An empty file is refused like a missing one, and the first path that fails is the one named in
  // the error.
  for (const std::string& path : required) {
    if (!statusHolds(path,
                     [](const platform::FileStatus& st) { return st.isRegular() && st.size > 0; }))
      return base::errorf("遊戲瀏覽元件缺失，請修復/校驗：{}", path);
  }

  const std::string cache = platform::joinPath(*userDir, "CEF/webcache");
  const std::string userData = platform::joinPath(*userDir, "CEF/UserData");
  const std::string logs = platform::joinPath(*userDir, "Logs");
  // In the order of kCEFVariables: helper, cache, user data, log file, resources, locales.
  const std::array<std::string, 6> values = {helper,    cache,
                                             userData,  platform::joinPath(logs, "cef3.log"),
                                             resources, platform::joinPath(resources, "locales")};
  for (const std::string& v : values) {
    // A zero byte would end the environment entry early, and the client would see a shortened
    // path. The length is counted in UTF-16 units, so a Chinese character of three UTF-8 bytes
    // usually counts as one.
    if (v.find('\0') != std::string::npos || utf16Units(v) > kMaxCEFValueUnits)
      return base::errorf("CEF目錄過長或無效：{}", v);
  }
  // Stops at the first failure; folders made before it stay.
  for (const std::string& folder : {cache, userData, logs}) {
    auto made = platform::makeFolderChain(folder, 0700, platform::ChainLinks::follow);
    if (!made)
      return base::withCause("無法建立遊戲快取目錄：" + made.error().message(), made.error());
  }

  std::vector<std::string> out;
  // Drops every inherited entry with one of the six names, in any case and however often it
  // occurs, so that the entries added below are the only ones the client can find.
  for (std::string& entry : env) {
    bool ours = false;
    for (std::string_view name : kCEFVariables)
      ours = ours || base::equalFoldASCII(envName(entry), name);
    if (!ours) out.push_back(std::move(entry));
  }
  for (size_t i = 0; i < kCEFVariables.size(); ++i)
    out.push_back(std::string(kCEFVariables[i]) + "=" + values[i]);
  return out;
}

// The quotes keep a Client or UserDir path with spaces together as one argument.
std::string gameCommandLine213(const launcherConfig& config) {
  return "\"" + config.Client +
         "\" -execTest:True -serviceNetwork:live -windowed -ResX=1280 -ResY=720 -d3d11 "
         "-onethread -norhithread -UserDir=\"" +
         config.UserDir + "\" -gameId:\"KESSOR2_VEYRHOLM\" -httpproxy=\"\"";
}

// Each step that can fail runs before startProcess, so an error from those steps means no process
// exists, though cefEnvironment217 may already have created its folders. The client's own folder
// becomes the working folder.
base::Result<platform::ChildProcess> startGame(const launcherConfig& config,
                                               const GameHost213& host) {
  auto compat = compatibilityPath213(config, host);
  if (!compat) return compat.error();
  auto env = cefEnvironment217(childEnvironment213(host.environment(), *compat), config);
  if (!env) return env.error();
  // The program is found by its absolute path, as the working folder changes
  // before it is looked up; the command line keeps the configured text.
  auto exe = platform::absolutePath(config.Client);
  if (!exe) return exe.error();
  return platform::startProcess(*exe, gameCommandLine213(config), dirOf(*exe), *env);
}

std::string encodeGameExitRecord213(const gameExitRecord213& r) {
  // Room for any double in fixed notation: 309 integer digits, or "0." with
  // 323 zeros and 17 digits, and a sign. A shorter buffer makes to_chars
  // fail, and the bytes it left unwritten would go into the record.
  char seconds[400];
  // Without a precision, to_chars writes the shortest digits that read back as the same double, so
  // 90.5 stays "90.5"; fixed notation keeps an exponent out.
  auto res = std::to_chars(seconds, seconds + sizeof seconds, r.Seconds, std::chars_format::fixed);
  std::string out = "{\"Time\":" + base::json::encode(r.Time) +
                    ",\"Started\":" + base::json::encode(r.Started) +
                    ",\"Seconds\":" + std::string(seconds, res.ptr) +
                    ",\"ExitCode\":" + base::json::encode(r.ExitCode) +
                    ",\"Failed\":" + (r.Failed ? "true" : "false") +
                    ",\"ClientHash\":" + base::json::encode(r.ClientHash) +
                    ",\"Pending\":" + (r.Pending ? "true" : "false") +
                    ",\"UptimeMS\":" + std::to_string(r.UptimeMS) + "}\n";
  return out;
}

base::Result<gameExitRecord213> decodeGameExitRecord213(std::string_view bytes) {
  return base::json::decode<gameExitRecord213>(bytes, {.mode = base::json::Mode::lenient});
}

// Writes and syncs the whole record under a temporary name before the move, so a reader finds the
// old record or the new one, not half of one. Nothing is returned, and callers cannot learn that
// the write failed.
void writeGameExitRecord213(std::string_view userDir, const gameExitRecord213& record) {
  if (userDir.empty() || securePath210(userDir)) return;
  const std::string folder = platform::cleanPath(userDir);
  auto dir = platform::openPath(folder, platform::kDirectory | platform::kReadOnly);
  if (!dir) return;
  auto random = base::randomBytes(16);
  if (!random) return;
  // Sixteen random bytes give 32 hex digits, which keeps two writers apart; createExclusive
  // refuses a name that already exists.
  const std::string tmpName = ".game-exit-" + base::hexEncode(*random) + ".tmp";
  auto file = platform::createExclusive(*dir, tmpName, 0600);
  if (!file) return;
  // These calls return an error that is true on failure, hence the negations; the chain stops at
  // the first one that fails, and then the move is not tried.
  bool written = !platform::writeAll(*file, encodeGameExitRecord213(record)) &&
                 !platform::syncFile(*file) && !platform::closeFile(*file);
  if (written && !replaceControlFile210(platform::joinPath(folder, tmpName),
                                        platform::joinPath(folder, kGameExitRecordName)))
    return;
  // The move failed or never ran: nothing may stay behind.
  (void)platform::unlinkAt(*dir, tmpName);
}

// Written with Pending set and the current uptime, which is the value gameExitNoticeAtUptime213
// later compares. If the launcher dies before writeGameExit213 runs, this record is what remains.
void writeGameStarted213(const base::Time& start, const launcherConfig& config,
                         const GameHost213& host) {
  gameExitRecord213 r;
  r.Time = r.Started = formatTime(start);
  r.ClientHash = config.ClientSHA256;
  r.Pending = true;
  r.UptimeMS = host.uptime();
  writeGameExitRecord213(config.UserDir, r);
}

void writeGameExit213(const base::Time& start, int exitCode, bool failed,
                      const launcherConfig& config, const GameHost213& host) {
  // Read once, so that Time and Seconds describe the same instant.
  base::Time end = host.now();
  gameExitRecord213 r;
  r.Time = formatTime(end);
  r.Started = formatTime(start);
  r.Seconds = end.secondsSince(start);
  r.ExitCode = exitCodeText(exitCode);
  r.Failed = failed;
  r.ClientHash = config.ClientSHA256;
  // A finished record needs no uptime: UptimeMS stays 0 and the notice looks at it only while
  // Pending is set.
  r.Pending = false;
  writeGameExitRecord213(config.UserDir, r);
}

// Uptime below the recorded one proves a restart: recorded 7200000 ms and now 300000 ms gives the
// notice. A higher value, say 9000000 ms, gives none, although the system may have restarted and
// since run longer than before.
std::string gameExitNoticeAtUptime213(std::string_view userDir, uint64_t uptimeMS) {
  // Zero would be below any nonzero recorded uptime and would look like a restart, so it gives no
  // notice.
  if (userDir.empty() || uptimeMS == 0) return {};
  const std::string path = platform::joinPath(userDir, kGameExitRecordName);
  if (securePath210(path)) return {};
  auto st = platform::linkStatus(path);
  if (!st || !st->isRegular() || st->size > static_cast<int64_t>(kMaxRecordBytes)) return {};
  // Non-blocking, so that the open does not hang if a pipe has taken the file's place since the
  // status was read.
  auto fd = platform::openPath(path, platform::kReadOnly | platform::kNonBlock);
  if (!fd) return {};
  auto bytes = platform::readUpTo(*fd, kMaxRecordBytes);
  if (!bytes) return {};
  auto record = decodeGameExitRecord213(*bytes);
  if (!record) return {};
  if (record->Pending && uptimeMS < record->UptimeMS)
    return "上次遊戲退出記錄未完成，系統運作時間已重置。若電腦重新啟動，可聯絡管理員核對 Windows "
           "系統記錄。";
  return {};
}

std::string lastGameExitNotice213(std::string_view userDir, const GameHost213& host) {
  return gameExitNoticeAtUptime213(userDir, host.uptime());
}

}  // namespace duskgate
