// The launcher configuration: launcher.json (or the built-in copy), completed
// at start-up with resolved folders, the release key and the results of the
// signed control policy. Consumers take copies by value.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "duskgate179/control/announcements241.h"
#include "duskgate179/control/player_links.h"

namespace launchercontrol210 {
struct Update;
}

namespace duskgate {

inline constexpr size_t kLauncherConfigMaxBytes = 32768;

struct launcherConfig {
  bool InstalledLauncher = false;
  std::string ControlURL;
  std::string ControlKey;
  std::string RealmDirectoryURL;
  std::string RealmDirectoryKey;
  std::string RealmDirectoryCAPEM;
  std::string RegionalCDNPolicyURL;
  std::string ServerName;
  bool GameRealmSelection = false;
  std::string controlNotice210;
  std::string controlStatus210;
  std::string controlPolicy210;      // the signed envelope in use, exact bytes
  std::string korrinOfficialPolicy;  // exact bytes
  std::shared_ptr<const launchercontrol210::Update> controlUpdate210;
  // Unsigned extras accepted against the policy in force; empty when refused.
  std::vector<nativeAnnouncement241> controlAnnouncements241;
  launcherPlayerLinks controlLinks;
  bool RequireInvite = false;
  std::string Website;
  std::string Recharge;
  std::string Server;
  std::string Client;        // never from JSON
  std::string ClientSHA256;  // never from JSON
  std::string InstallRoot;
  bool Portable = false;
  std::string portableBase;
  bool bundledNative = false;
  std::string desktopLauncher;
  std::function<base::Error()> nativeUpdateAck242;
  std::string ManifestKey;
  std::vector<std::string> Mirrors;
  std::string releaseKey;  // 32 bytes once validateRelease succeeded
  std::string UserDir;
  std::string TrustedCA;
  std::string Platform = "127.0.0.1:28890";
  std::string Lobby = "127.0.0.1:31101";
  std::string World = "127.0.0.1:31103";

  // The keys launcher.json may set; every other member is the launcher's own.
  static constexpr auto jsonFields() {
    using base::json::field;
    using C = launcherConfig;
    return std::tuple{field("InstalledLauncher", &C::InstalledLauncher),
                      field("ControlURL", &C::ControlURL),
                      field("ControlKey", &C::ControlKey),
                      field("RealmDirectoryURL", &C::RealmDirectoryURL),
                      field("RealmDirectoryKey", &C::RealmDirectoryKey),
                      field("RealmDirectoryCAPEM", &C::RealmDirectoryCAPEM),
                      field("RegionalCDNPolicyURL", &C::RegionalCDNPolicyURL),
                      field("ServerName", &C::ServerName),
                      field("GameRealmSelection", &C::GameRealmSelection),
                      field("RequireInvite", &C::RequireInvite),
                      field("Website", &C::Website),
                      field("Recharge", &C::Recharge),
                      field("Server", &C::Server),
                      field("InstallRoot", &C::InstallRoot),
                      field("Portable", &C::Portable),
                      field("ManifestKey", &C::ManifestKey),
                      field("Mirrors", &C::Mirrors),
                      field("UserDir", &C::UserDir),
                      field("TrustedCA", &C::TrustedCA),
                      field("Platform", &C::Platform),
                      field("Lobby", &C::Lobby),
                      field("World", &C::World)};
  }

  // Checks and completes the install folders, the release key, the regional
  // policy URL and the download routes; the first failure's message.
  base::Error validateRelease();
  // Replaces Mirrors by the routes the edition allows.
  void restrictVHMDownloadRoutes240();
  base::Error resolvePortable194(std::string_view executablePath);
  base::Error resolveBundledNativeData(std::string_view folder);

  // Known-pair rules of the download routes.
  bool signedPublicPair235() const;
  std::vector<std::string> playerChannelRoutes235(const std::vector<std::string>& routes) const;
  std::vector<std::string> playerLauncherObjects235(std::string_view url, uint64_t sequence) const;
};

// Reads, completes and validates a configuration. An empty configPath means
// launcher.json beside the running executable; bundledDataFolder is the
// single-file layout's data folder or empty.
base::Result<launcherConfig> loadLauncherConfigAt(std::string_view configPath,
                                                  std::string_view bundledDataFolder);
base::Result<launcherConfig> loadLauncherConfig(std::string_view path);

// A relative path that stays below its base and is a valid release path.
bool validPortablePath(std::string_view path);

}  // namespace duskgate
