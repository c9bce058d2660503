/*
 * Keeps one process-wide set of build settings and derives switches, the launcher sequence and
 * route addresses from it. The set is filled from the compiled values on first use, and the
 * functions here read it through buildSettings(). ScopedBuildSettings swaps in another set for its
 * lifetime; access takes no lock, so no other thread may read during a swap.
 */
#include "duskgate179/startup/build_settings.h"

#include <charconv>

#include "build_values.h"

namespace duskgate {
namespace {

BuildSettings& current() {
  static BuildSettings s = BuildSettings::compiled();
  return s;
}

}  // namespace

BuildSettings BuildSettings::compiled() {
  namespace v = buildvalues;
  // Each setting is copied by hand; a new one needs its own line here to take its compiled value.
  BuildSettings s;
  s.launcherSequence = v::launcherSequence;
  s.korrinEdition = v::korrinEdition;
  s.vhmManaged = v::vhmManaged;
  s.vhmThreeRoutes = v::vhmThreeRoutes;
  s.vhmCDNOnly = v::vhmCDNOnly;
  s.builtinManifestKey = v::builtinManifestKey;
  s.builtinControlKey = v::builtinControlKey;
  s.builtinLauncherConfig = v::builtinLauncherConfig;
  s.desktopSetupEnabled = v::desktopSetupEnabled;
  s.desktopLinkAndMaintenanceOff = v::desktopLinkAndMaintenanceOff;
  s.route1Host = v::route1Host;
  s.route1Code = v::route1Code;
  s.route2Host = v::route2Host;
  s.route2Code = v::route2Code;
  s.route3Host = v::route3Host;
  s.managedCDNHost = v::managedCDNHost;
  s.objectStorageHost = v::objectStorageHost;
  s.korrinMarkerTag = v::korrinMarkerTag;
  s.operatorWebsite = v::operatorWebsite;
  s.knownLinksPolicySHA256 = v::knownLinksPolicySHA256;
  s.compiler43SHA256Bundled = v::compiler43SHA256Bundled;
  s.compiler43SHA256Standalone = v::compiler43SHA256Standalone;
  return s;
}

const BuildSettings& buildSettings() { return current(); }

ScopedBuildSettings::ScopedBuildSettings(BuildSettings s) : saved_(std::move(current())) {
  current() = std::move(s);
}

// Restores what this scope replaced, so nested scopes must end in reverse order.
ScopedBuildSettings::~ScopedBuildSettings() { current() = std::move(saved_); }

std::optional<uint64_t> currentLauncherSequence210() {
  const std::string& t = buildSettings().launcherSequence;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be a number: "251" gives 251, while "251a", "-1", an empty text or one too
  // large for 64 bits gives nothing.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

bool vhmThreeRoutesEnabled() {
  return switchOn(buildSettings().vhmThreeRoutes) && switchOn(buildSettings().vhmManaged);
}

bool threeUpdates251() {
  auto seq = currentLauncherSequence210();
  // Sequence 251 is the first to pass; a sequence that does not parse counts as off.
  return vhmThreeRoutesEnabled() && seq && *seq > 250;
}

std::string routeRoot(int n) {
  const BuildSettings& s = buildSettings();
  // Any n other than 1 or 2, including 0, selects the third route.
  const std::string& host = n == 1 ? s.route1Host : n == 2 ? s.route2Host : s.route3Host;
  return "https://" + host + "/webroot";
}

std::string defaultCDNRoute() { return "https://" + buildSettings().managedCDNHost + "/webroot"; }

std::string objectStorageMirror() {
  return "https://" + buildSettings().objectStorageHost + "/webroot";
}

}  // namespace duskgate
