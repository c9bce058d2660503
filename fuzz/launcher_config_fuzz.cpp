// The files the launcher starts from, each through its real reader: the
// first byte picks launcher.json (the bytes the loader was handed), a
// settings file, the saved install location, or the installer's registry
// value. A configuration that loads must load again, unchanged, from its
// own encoding; a setting that reads must save and read back the same.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/startup/config.h"
#include "duskgate179/startup/config_source.h"
#include "duskgate179/startup/settings.h"
#include "fuzz_input.h"
#include "fuzz_key.h"
#include "platform/path.h"
#include "platform/registry.h"

namespace {

using fuzzing::fault;
namespace fs = std::filesystem;

// Each checker feeds one reader and then tests what it accepted, while a refusal ends the check
// quietly. Readers that take files or a registry get the input written below the scratch folder
// first, and each write truncates what the previous input left. LLVMFuzzerInitialize has to run
// before them, since it makes the home folder that the setting file is written into.
std::string scratch(std::string_view rel) {
  return fuzzing::scratchFolder() + "/" + std::string(rel);
}

void launcherJson(std::string_view bytes) {
  const std::string path = scratch("home/launcher.json");
  auto cfg = duskgate::loadLauncherConfigBytes(bytes, path);
  if (!cfg) return;
  fuzzing::reached("launcher.json loaded");
  // Accepted means one to eight mirrors, a 32-byte key and an absolute root.
  if (cfg->Mirrors.empty() || cfg->Mirrors.size() > 8 || cfg->releaseKey.size() != 32 ||
      !platform::isAbsolutePath(cfg->InstallRoot))
    fault("a loaded configuration breaks the release rules");
  for (const std::string& m : cfg->Mirrors)
    if (!m.starts_with("https://")) fault("a loaded mirror is not https");
  // A portable root is relative in the file and absolute once loaded.
  if (cfg->Portable) return;
  std::string once = base::json::encode(*cfg);
  // The same path goes in again, so only the bytes differ between the two loads.
  auto again = duskgate::loadLauncherConfigBytes(once, path);
  if (!again) {
    std::fprintf(stderr, "%s\n%s\n", once.c_str(), again.error().message().c_str());
    fault("a loaded configuration does not load from its own encoding");
  }
  // Encodings are compared, so a member that is not encoded would go unnoticed here.
  if (base::json::encode(*again) != once) fault("loading a loaded configuration changed it");
}

void setting(std::string_view bytes) {
  const std::string path = scratch("home/setting.json");
  fuzzing::putFile(path, bytes);
  std::string value = duskgate::readLauncherSetting(path);
  // An empty value stands for no setting and leaves nothing to save.
  if (value.empty()) return;
  fuzzing::reached("setting read");
  if (!base::validUTF8(value)) fault("a setting read as invalid UTF-8");
  // The copy goes to a different file, so reading it back cannot pick up the original input.
  const std::string saved = scratch("home/saved/setting.json");
  if (duskgate::saveLauncherSetting(saved, value)) fault("a setting that was read cannot be saved");
  if (duskgate::readLauncherSetting(saved) != value) fault("a saved setting reads back otherwise");
}

void installLocation(std::string_view bytes) {
  duskgate::launcherConfig cfg;
  cfg.UserDir = scratch("home/user");
  cfg.InstallRoot = scratch("home/game");
  // putFile makes no folders and aborts when it cannot write, so UserDir must exist first.
  fs::create_directories(cfg.UserDir);
  fuzzing::putFile(duskgate::installLocationFile(cfg), bytes);
  duskgate::SavedRoot r = duskgate::savedInstallRoot(cfg);
  if (r.confirmed) fuzzing::reached("saved root confirmed");
  // A root may be confirmed only if checkInstallLocation accepts it against the same UserDir. The
  // next test covers the other outcome, where the configured InstallRoot must come back unchanged.
  if (r.confirmed && !duskgate::checkInstallLocation(r.root, cfg.UserDir))
    fault("a saved install root that breaks the location rule was confirmed");
  if (!r.confirmed && r.root != cfg.InstallRoot) fault("an unconfirmed root is not InstallRoot");
}

void registryValue(std::string_view bytes) {
  const std::string store = scratch("registry");
  const std::string key = std::string(duskgate::kPlainInstallerKey);
  fs::path file = store;
  // Each part of the key between backslashes becomes a nested folder. For "A\B" the first pass
  // takes "A" and sets start to 2; the second finds no backslash, so min clamps end to 3, takes
  // "B" and sets start to 4, which ends the loop.
  for (size_t start = 0; start <= key.size();) {
    size_t end = std::min(key.find('\\', start), key.size());
    file /= key.substr(start, end - start);
    start = end + 1;
  }
  fs::create_directories(file);
  // The value is a file in the key's folder, named after the value and holding its data.
  file /= std::string(duskgate::kInstallPathValueName);
  fuzzing::putFile(file, bytes);
  platform::FileRegistryReader reader(store);
  // The limit of 64 bytes is passed to the query, so longer data may be refused but must not come
  // back.
  if (auto v = reader.query(key, duskgate::kInstallPathValueName, 64)) {
    if (v->data.size() > 64) fault("a registry value above its limit was read");
  }
  std::string folder = duskgate::readRegisteredLauncherDirectory(key, reader);
  if (!folder.empty()) fuzzing::reached("registered folder read");
  // The input may contain NUL bytes, and a path holding one would be cut short wherever it is
  // passed on as a C string.
  if (folder.find('\0') != std::string::npos) fault("a registered folder holds a NUL");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The redirect comes before the first input, so no reader here sees the real home.
  fuzzing::confineHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  auto [which, rest] = fuzzing::pick(bytes, size, 4);
  switch (which) {
    case 0:
      launcherJson(rest);
      break;
    case 1:
      setting(rest);
      break;
    case 2:
      installLocation(rest);
      break;
    // Only 3 arrives here, as the pick is modulo 4.
    default:
      registryValue(rest);
      break;
  }
  return 0;
}
