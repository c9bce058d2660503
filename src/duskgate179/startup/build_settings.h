// The build values, read through one struct so tests can replace them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duskgate {

struct BuildSettings {
  std::string launcherSequence;
  std::string korrinEdition;
  std::string vhmManaged;
  std::string vhmThreeRoutes;
  std::string vhmCDNOnly;
  std::string builtinManifestKey;
  std::string builtinControlKey;
  std::string builtinLauncherConfig;
  std::string desktopSetupEnabled;
  std::string desktopLinkAndMaintenanceOff;

  // Operator values.
  std::string route1Host, route1Code;
  std::string route2Host, route2Code;
  std::string route3Host;
  std::string managedCDNHost;
  std::string objectStorageHost;
  // 15 ASCII bytes naming partner executables and partner policies.
  std::string korrinMarkerTag;
  // The web site link for the one published policy that shipped without it,
  // and that policy envelope's lower-case hexadecimal SHA-256.
  std::string operatorWebsite;
  std::string knownLinksPolicySHA256;
  // Digests of the trusted shader compiler library; empty trusts none.
  std::string compiler43SHA256Bundled, compiler43SHA256Standalone;

  // The values this program was built with.
  static BuildSettings compiled();
};

// The settings in force: the compiled ones unless a ScopedBuildSettings
// replaced them. Not synchronised: tests replace them before starting tasks.
const BuildSettings& buildSettings();

// Test only: replaces the settings for its lifetime.
class ScopedBuildSettings {
 public:
  explicit ScopedBuildSettings(BuildSettings s);
  ~ScopedBuildSettings();
  ScopedBuildSettings(const ScopedBuildSettings&) = delete;
  ScopedBuildSettings& operator=(const ScopedBuildSettings&) = delete;

 private:
  BuildSettings saved_;
};

// A "1"-switch is on only for exactly the text "1".
inline bool switchOn(std::string_view v) { return v == "1"; }

// launcherSequence as an unsigned 64-bit decimal; none when it isn't one.
std::optional<uint64_t> currentLauncherSequence210();
// vhmThreeRoutes and vhmManaged both on.
bool vhmThreeRoutesEnabled();
// vhmThreeRoutesEnabled and launcherSequence above 250.
bool threeUpdates251();

// Route terms: route root n (1..3) = "https://" + host + "/webroot"; the
// default CDN route and the object-storage mirror likewise.
std::string routeRoot(int n);
std::string defaultCDNRoute();
std::string objectStorageMirror();

}  // namespace duskgate
