/*
 * Turns the launcher's JSON configuration into a launcherConfig ready for use, or into the first
 * error met. The bytes come from the built-in copy, from a file or from the caller, and all three
 * ways end in complete(), which decodes them, resolves the folders and runs the release checks.
 * Its steps edit one launcherConfig in turn and rely on what earlier steps left there, so their
 * order matters. The build settings are shared state: they decide whether a file may be used at
 * all, whether the signing key is fixed, and which download routes replace the configured ones.
 */
#include "duskgate179/startup/config.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/text.h"
#include "clientdist/manifest.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/selfupdate/vhm_policy241.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/config_source.h"
#include "net/url.h"
#include "platform/files.h"
#include "platform/folder_open.h"
#include "platform/path.h"
#include "platform/process_paths.h"
#include "platform/protect.h"

namespace duskgate {
namespace {

constexpr size_t kMaxURLBytes = 2048;
// The error text in normaliseMirrors states this number, so the two must change together.
constexpr size_t kMaxMirrors = 8;
constexpr std::string_view kDefaultInstallFolder = "Veyrholm-QJ版";
// The "/" makes this two nested folders below the local application data folder; the install
// folder goes below the home folder instead.
constexpr std::string_view kDefaultUserFolder = "QJ测试区/游戏资料";

constexpr std::string_view kBadFormat = "登入器設定格式不正確。";

base::Error errFormat() { return base::newError(std::string(kBadFormat)); }

base::Error errNotRegular(std::string_view path) {
  return base::errorf("{} is not a regular file", base::quote(path));
}

std::string parentOf(std::string_view path) { return platform::joinPath(path, ".."); }

// A configuration may use either separator, but ValidPath and the joins below get only "/":
// "Game\Data" becomes "Game/Data".
std::string slashed(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// ---- where the bytes come from ---------------------------------------------

struct Source {
  std::string bytes;
  std::string configPath;  // absolute; empty for the built-in configuration
};

// A path given to a build with a built-in configuration is an error, not ignored. The empty
// configPath in the result later makes placeTrustedCA fall back to the executable's folder.
base::Result<Source> builtinSource(std::string_view configPath) {
  if (!configPath.empty()) return base::newError("此發行版使用內建設定。");
  auto bytes = base::base64Decode(buildSettings().builtinLauncherConfig);
  // The limit applies to the decoded bytes, not to the longer base64 text; exactly 32768 bytes
  // still pass.
  if (!bytes || bytes->size() > kLauncherConfigMaxBytes)
    return base::newError("內建發行設定無效。");
  return Source{std::move(*bytes), ""};
}

base::Result<Source> fileSource(std::string_view configPath) {
  std::string path(configPath);
  if (path.empty()) {
    auto exe = platform::executablePath();
    if (!exe) return exe.error();
    // An empty path means the executable's folder, not the working directory, so the way the
    // launcher was started makes no difference.
    path = platform::joinPath(parentOf(*exe), "launcher.json");
  }
  base::Error notFound = base::newError("找不到發行設定，請使用包含正式下載位址的登入器。");
  // The path must be absolute because placeTrustedCA later takes its parent folder.
  auto abs = platform::absolutePath(path);
  if (!abs) return notFound;
  // A link to the configuration is the user's arrangement and is followed.
  auto fd = platform::openFileFollowing(*abs);
  if (!fd) return notFound;
  // A FIFO or device in its place would hand over whatever its writer
  // sends, when it likes; only a regular file is a configuration.
  auto st = platform::statFd(*fd);
  // The check looks at the open descriptor, not the path, so the file examined is the file read
  // even if the path is replaced in between.
  if (!st) return base::withCause(std::string(kBadFormat), st.error());
  if (!st->isRegular()) return base::withCause(std::string(kBadFormat), errNotRegular(*abs));
  auto bytes = platform::readUpTo(*fd, kLauncherConfigMaxBytes);
  if (!bytes) return errFormat();
  return Source{std::move(*bytes), std::move(*abs)};
}

// ---- completing what was read ------------------------------------------------

// The whole value must lie within the bytes read, followed by white space
// only; keys match field names in any letter case and unknown keys refuse.
base::Error decodeStrict(std::string_view bytes, launcherConfig& cfg) {
  base::json::ReadOptions opts;
  opts.mode = base::json::Mode::strict;
  if (base::json::decodeInto(bytes, cfg, opts)) return errFormat();
  return {};
}

// A relative TrustedCA is resolved against the folder of the configuration: with
// /opt/a/launcher.json, "ca.pem" means the one in /opt/a. Empty and absolute values stay as
// written.
base::Error placeTrustedCA(launcherConfig& cfg, std::string_view configPath) {
  if (cfg.TrustedCA.empty() || platform::isAbsolutePath(cfg.TrustedCA)) return {};
  std::string folder;
  if (!configPath.empty()) {
    folder = parentOf(configPath);
  } else {
    auto exe = platform::executablePath();
    if (!exe) return base::newError("無法確定測試憑證設定所在目錄。");
    folder = parentOf(*exe);
  }
  cfg.TrustedCA = platform::joinPath(folder, cfg.TrustedCA);
  return {};
}

base::Error applyLayout(launcherConfig& cfg, std::string_view bundledDataFolder) {
  // The single-file layout takes precedence over the portable one and resolves both folders
  // itself. Without either layout the folders stay as they were read.
  if (!bundledDataFolder.empty()) return cfg.resolveBundledNativeData(bundledDataFolder);
  if (!cfg.Portable) return {};
  auto exe = platform::executablePath();
  if (!exe) return exe.error();
  if (base::Error err = cfg.resolvePortable194(*exe)) return err;
  // Only the exact text "UserData" moves beside the executable. Any other value is kept, and an
  // empty one is filled in by applyDefaults. This has to follow resolvePortable194, which sets
  // portableBase.
  if (cfg.UserDir == "UserData") cfg.UserDir = platform::joinPath(cfg.portableBase, "UserData");
  return {};
}

base::Error applyDefaults(launcherConfig& cfg) {
  // Values already present are never overwritten, and when both are set no system folder is looked
  // up.
  if (!cfg.InstallRoot.empty() && !cfg.UserDir.empty()) return {};
  base::Error noAppData = base::newError("無法取得本機應用資料目錄。");
  auto appData = platform::localAppDataDir();
  if (!appData) return noAppData;
  if (cfg.InstallRoot.empty()) {
    auto home = platform::homeDir();
    if (!home) return noAppData;
    cfg.InstallRoot = platform::joinPath(*home, kDefaultInstallFolder);
  }
  if (cfg.UserDir.empty()) cfg.UserDir = platform::joinPath(*appData, kDefaultUserFolder);
  return {};
}

// The layout step must see the folders as written, because validPortablePath refuses absolute
// paths; the defaults are built on system folders and so come after it. validateRelease comes
// last, since it checks the final folders. On an error the partly edited configuration is dropped.
base::Result<launcherConfig> complete(const Source& src, std::string_view bundledDataFolder) {
  launcherConfig cfg;
  if (base::Error err = decodeStrict(src.bytes, cfg)) return err;
  if (base::Error err = placeTrustedCA(cfg, src.configPath)) return err;
  if (base::Error err = applyLayout(cfg, bundledDataFolder)) return err;
  if (base::Error err = applyDefaults(cfg)) return err;
  if (base::Error err = cfg.validateRelease()) return err;
  return cfg;
}

// ---- portable paths ------------------------------------------------------------

// Relative, no drive or colon, never climbing above its base; either slash
// separates. Device names and the other part rules are ValidPath's.
bool localPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.find(':') != std::string_view::npos) return false;
  // Depth counts the folders below the base. "a/../b" goes 1, 0, 1 and passes; "a/../../b" reaches
  // -1 at the second ".." and is refused, whatever follows.
  int depth = 0;
  size_t start = 0;
  // The last part ends at path.size(), which sets start one past that and ends the loop. With "<="
  // a trailing slash gives one more, empty part, which is skipped.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

// ---- URLs -------------------------------------------------------------------

bool pathByteKept(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "%" is not in this set, so a literal percent sign in a decoded path is written as "%25".
  return std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos;
}

// The byte 0xE7 becomes "%E7". The digits are upper case, and normalMirror compares exact text, so
// a mirror written with "%e7" is refused.
void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The one written form of a decoded path; a path written any other way
// would need its escaped form kept beside the decoded one.
std::string escapePath(std::string_view decoded) {
  std::string out;
  for (unsigned char c : decoded) {
    if (pathByteKept(c))
      out += char(c);
    else
      appendEscaped(out, c);
  }
  return out;
}

// The mirror's canonical text without trailing "/", or nothing.
std::optional<std::string> normalMirror(std::string_view text) {
  if (text.size() > kMaxURLBytes) return std::nullopt;
  auto u = net::parseHttpsUrl(text);
  if (!u || u->query || u->fragment) return std::nullopt;
  // An escaped host has more than one spelling; none is needed for a route.
  if (u->writtenAuthority.find('%') != std::string::npos) return std::nullopt;
  // Escaping the decoded path again must give back the text as written. "/a%20b" does; "/%61"
  // decodes to "/a" and is refused. One path therefore has one spelling, which the duplicate check
  // in normaliseMirrors relies on.
  if (escapePath(u->path()) != u->writtenPath) return std::nullopt;
  std::string out = "https://" + u->writtenAuthority + u->writtenPath;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Links are opened as players pasted them, so query and fragment stay.
bool validLink(std::string_view text) {
  return text.size() <= kMaxURLBytes && net::parseHttpsUrl(text).has_value();
}

// ---- validateRelease steps -------------------------------------------------------

base::Error checkFolders(launcherConfig& cfg) {
  // The install folder is replaced by the form checkInstallLocation returns, and neither field is
  // written unless that check succeeds.
  auto root = checkInstallLocation(cfg.InstallRoot, cfg.UserDir);
  if (!root) return root.error();
  cfg.InstallRoot = std::move(*root);
  cfg.UserDir = platform::cleanPath(cfg.UserDir);
  return {};
}

// A key built into the program is the one used: the configuration may leave ManifestKey out or
// repeat it in any letter case, but a different key is an error. Without a built-in key the
// configured one is used.
base::Error takeReleaseKey(launcherConfig& cfg) {
  const std::string& builtin = buildSettings().builtinManifestKey;
  std::string_view text = cfg.ManifestKey;
  if (!builtin.empty()) {
    if (!cfg.ManifestKey.empty() && !base::equalFold(cfg.ManifestKey, builtin))
      return base::newError("發行清單簽名公鑰與登入器不相符。");
    text = builtin;
  }
  auto key = base::hexDecode(text);
  // A valid key is 64 hexadecimal digits. releaseKey holds the 32 raw bytes, while ManifestKey
  // keeps its text.
  if (!key || key->size() != 32) return base::newError("發行清單簽名公鑰無效。");
  cfg.releaseKey = std::move(*key);
  return {};
}

// The regional policy is optional, so an empty URL passes.
base::Error checkRegionalPolicyURL(const launcherConfig& cfg) {
  if (!cfg.RegionalCDNPolicyURL.empty() && !vhmCDNURL241(cfg.RegionalCDNPolicyURL, false))
    return base::newError("區域下載設定必須由 VHM 的 HTTPS CDN 提供。");
  return {};
}

base::Error normaliseMirrors(launcherConfig& cfg) {
  if (cfg.Mirrors.empty() || cfg.Mirrors.size() > kMaxMirrors)
    return base::newError("請設定 1 至 8 條 HTTPS 下載線路。");
  for (size_t i = 0; i < cfg.Mirrors.size(); i++) {
    std::optional<std::string> normal = normalMirror(cfg.Mirrors[i]);
    if (!normal) return base::newError("下載線路必須使用 HTTPS 位址。");
    for (size_t j = 0; j < i; j++) {
      if (cfg.Mirrors[j] == *normal) return base::newError("下載線路不能重複。");
    }
    cfg.Mirrors[i] = std::move(*normal);
  }
  return {};
}

// Both links are optional, and a valid one keeps the exact text it was given.
base::Error checkLinks(const launcherConfig& cfg) {
  for (const std::string* link : {&cfg.Website, &cfg.Recharge}) {
    if (!link->empty() && !validLink(*link))
      return base::newError("官網和充值入口必須使用 HTTPS 位址。");
  }
  return {};
}

}  // namespace

bool validPortablePath(std::string_view path) {
  // localPath sees the raw text, where a leading backslash still shows; ValidPath gets the form
  // with "/" only.
  return localPath(path) && clientdist::ValidPath(slashed(path));
}

// InstallRoot turns from relative to absolute here, so a second call on the same configuration
// fails.
base::Error launcherConfig::resolvePortable194(std::string_view executablePath) {
  if (!platform::isAbsolutePath(executablePath) || platform::hasNul(executablePath) ||
      !validPortablePath(InstallRoot))
    return base::newError("可攜版 InstallRoot 必須是登入器旁的相對目錄，例如 Game。");
  portableBase = parentOf(executablePath);
  InstallRoot = platform::joinPath(portableBase, slashed(InstallRoot));
  return {};
}

base::Error launcherConfig::resolveBundledNativeData(std::string_view folder) {
  std::string clean = platform::cleanPath(folder);
  // Both folders must be relative here, whereas resolvePortable194 asks that of InstallRoot alone.
  // The file system root is refused as a base. Fields are written only once every condition holds.
  if (!Portable || platform::hasNul(folder) || !platform::isAbsolutePath(clean) || clean == "/" ||
      !validPortablePath(InstallRoot) || !validPortablePath(UserDir))
    return base::newError("單檔案登入器需要有效的遊戲目錄與使用者資料目錄。");
  bundledNative = true;
  portableBase = clean;
  InstallRoot = platform::joinPath(clean, slashed(InstallRoot));
  UserDir = platform::joinPath(clean, slashed(UserDir));
  return {};
}

void launcherConfig::restrictVHMDownloadRoutes240() {
  const BuildSettings& s = buildSettings();
  // The three-route case implies vhmManaged, so it must be tested first or it would never be
  // reached. A launcherSequence of 250 falls through to the next cases; 251 gets all three roots.
  if (threeUpdates251()) {
    Mirrors = {routeRoot(1), routeRoot(2), routeRoot(3)};
  } else if (switchOn(s.vhmManaged)) {
    // A managed build keeps a single configured mirror that vhmCDNURL241 accepts; with two mirrors
    // it gets the default route alone. With no switch on, Mirrors stays as configured.
    if (Mirrors.size() != 1 || !vhmCDNURL241(Mirrors[0], false)) Mirrors = {defaultCDNRoute()};
  } else if (switchOn(s.vhmCDNOnly)) {
    Mirrors = {defaultCDNRoute()};
  }
}

base::Error launcherConfig::validateRelease() {
  if (base::Error err = checkFolders(*this)) return err;
  if (base::Error err = takeReleaseKey(*this)) return err;
  if (base::Error err = checkRegionalPolicyURL(*this)) return err;
  // Runs before normaliseMirrors so that the routes it puts in pass the same checks, and so that a
  // configuration without mirrors is still accepted when the build supplies them.
  restrictVHMDownloadRoutes240();
  if (base::Error err = normaliseMirrors(*this)) return err;
  return checkLinks(*this);
}

base::Result<launcherConfig> loadLauncherConfigAt(std::string_view configPath,
                                                  std::string_view bundledDataFolder) {
  // The build decides the source, not the arguments: once a built-in configuration exists, no file
  // is opened.
  auto src = buildSettings().builtinLauncherConfig.empty() ? fileSource(configPath)
                                                           : builtinSource(configPath);
  if (!src) return src.error();
  return complete(*src, bundledDataFolder);
}

base::Result<launcherConfig> loadLauncherConfig(std::string_view path) {
  return loadLauncherConfigAt(path, "");
}

base::Result<launcherConfig> loadLauncherConfigBytes(std::string_view bytes,
                                                     std::string_view configPath) {
  if (!buildSettings().builtinLauncherConfig.empty())
    return base::newError("此發行版使用內建設定。");
  // The caller read these bytes itself, so the size limit is applied again here.
  if (bytes.size() > kLauncherConfigMaxBytes) return errFormat();
  auto abs = platform::absolutePath(configPath);
  if (!abs) return base::newError("無法確定測試憑證設定所在目錄。");
  return complete(Source{std::string(bytes), std::move(*abs)}, "");
}

}  // namespace duskgate
