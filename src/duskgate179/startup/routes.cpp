/*
 * Maps the player's route choice to download addresses, menu entries and mirror orders.
 * Three-route mode works with fixed route numbers, the other mode with the configured Mirrors. A
 * choice is checked, saved to the route file and then kept in selectedMirror under mu;
 * loadDownloadRoute reads it back from the file, where an empty result means no usable choice. The
 * last functions recognise one known pair of mirrors and adjust routes for it.
 */
#include "duskgate179/startup/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "duskgate179/launcher.h"
#include "duskgate179/selfupdate/vhm_policy241.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/settings.h"
#include "platform/path.h"

namespace duskgate {
namespace {

constexpr std::string_view kSeparator = " \u00b7 ";

// A decimal integer with an optional sign.
std::optional<int64_t> parseDecimal(std::string_view text) {
  // from_chars accepts a minus sign but no plus sign, so one plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Text left over refuses the value, so "1x" is no number; a value too large for int64_t fails
  // through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string fixedLabel(int index) {
  const BuildSettings& s = buildSettings();
  switch (index) {
    case 0:
      return fmt::format("線路 1{}{}台灣專線", kSeparator, s.route1Code);
    case 1:
      return fmt::format("線路 2{}{}台灣備用", kSeparator, s.route2Code);
    default:
      return fmt::format("線路 3{}大陸專線", kSeparator);
  }
}

bool singleManagedRoute(const std::vector<std::string>& mirrors) {
  if (mirrors.size() != 1) return false;
  const BuildSettings& s = buildSettings();
  return (switchOn(s.vhmCDNOnly) && mirrors[0] == defaultCDNRoute()) ||
         (switchOn(s.vhmManaged) && vhmCDNURL241(mirrors[0], false));
}

std::string defaultLabel(std::string_view url) {
  return fmt::format("預設線路{}{}", kSeparator, url);
}

}  // namespace

std::string routeFile(const launcherConfig& cfg) {
  return platform::joinPath(cfg.UserDir,
                            vhmThreeRoutesEnabled() ? kThreeRouteFileName : kRouteFileName);
}

std::string loadDownloadRoute(const launcherConfig& cfg) {
  std::string stored = readLauncherSetting(routeFile(cfg));
  if (vhmThreeRoutesEnabled()) return vhmGameRouteAddress(stored);
  // A saved address that is no longer in Mirrors becomes empty, which means the automatic choice.
  return std::ranges::find(cfg.Mirrors, stored) != cfg.Mirrors.end() ? stored : std::string();
}

std::string vhmGameRouteAddress(std::string_view value) {
  // Only the canonical texts: "00", "+1" or " 1" name no route.
  if (value == "0") return routeRoot(1);
  if (value == "1") return routeRoot(2);
  if (value == "2") return routeRoot(3);
  return {};
}

std::vector<downloadOption> vhmGameRouteOptions(std::string_view selected) {
  std::vector<downloadOption> out;
  bool any = false;
  for (int i = 0; i < 3; i++) {
    // Option values count from 0 and routes from 1: value "0" stands for routeRoot(1), as in
    // vhmGameRouteAddress.
    bool match = routeRoot(i + 1) == selected;
    any = any || match;
    out.push_back({std::to_string(i), fixedLabel(i), match});
  }
  // With no match the first route is shown, which is also the one vhmOrderedGameMirrors puts first
  // for an unknown choice.
  if (!any) out[0].Selected = true;
  return out;
}

std::string vhmGameRouteLabel(std::string_view url) {
  for (int i = 0; i < 3; i++)
    if (routeRoot(i + 1) == url) return fixedLabel(i);
  return {};
}

std::vector<downloadOption> routeOptions(const std::vector<std::string>& mirrors,
                                         std::string_view selected) {
  if (vhmThreeRoutesEnabled()) return vhmGameRouteOptions(selected);
  // One entry and no "auto", since a single mirror leaves nothing to choose.
  if (singleManagedRoute(mirrors)) return {{"0", defaultLabel(mirrors[0]), true}};
  std::vector<downloadOption> out;
  out.push_back({"auto", "自動（預設線路優先）", selected.empty()});
  for (size_t i = 0; i < mirrors.size(); i++) {
    std::string label = i == 0 ? defaultLabel(mirrors[i])
                               : fmt::format("線路 {}{}{}", i + 1, kSeparator, mirrors[i]);
    out.push_back({std::to_string(i), std::move(label), selected == mirrors[i]});
  }
  return out;
}

std::vector<std::string> orderedMirrors(const std::vector<std::string>& mirrors,
                                        std::string_view selected) {
  auto it = std::ranges::find(mirrors, selected);
  if (it == mirrors.end()) return mirrors;
  std::vector<std::string> out{*it};
  // Skips by position, not by text, so a second copy of the same address stays. A, B, C with B
  // selected gives B, A, C.
  for (auto m = mirrors.begin(); m != mirrors.end(); ++m)
    if (m != it) out.push_back(*m);
  return out;
}

std::vector<std::string> vhmOrderedGameMirrors(std::string_view selected) {
  if (selected == routeRoot(3)) return {routeRoot(3), routeRoot(2), routeRoot(1)};
  if (selected == routeRoot(2)) return {routeRoot(2), routeRoot(1), routeRoot(3)};
  return {routeRoot(1), routeRoot(2), routeRoot(3)};
}

// ---- launcher --------------------------------------------------------------

std::string launcher::selectDownloadRoute(const std::string& value) {
  // Held through the file write, so two choices land in the order taken.
  std::lock_guard lock(mu);
  if (releaseView.Busy || starting || running) return std::string(kRouteBusyMessage);
  std::string url, stored;
  if (vhmThreeRoutesEnabled()) {
    url = vhmGameRouteAddress(value);
    if (url.empty()) return std::string(kRouteInvalidMessage);
    // The index is saved, not the address, so a saved choice still holds when routeRoot gives
    // another address.
    stored = value;
  } else if (value != "auto") {
    auto n = parseDecimal(value);
    // The sign is tested before the cast, as a negative number would turn into a huge index. With
    // two mirrors, "1" is accepted and "2" refused.
    if (!n || *n < 0 || uint64_t(*n) >= cfg.Mirrors.size())
      return std::string(kRouteInvalidMessage);
    url = stored = cfg.Mirrors[size_t(*n)];
  }
  // Saved before memory is changed, so a failed write leaves the earlier route in use. For "auto"
  // both strings are empty.
  if (saveLauncherSetting(routeFile(cfg), stored)) return std::string(kRouteSaveFailedMessage);
  selectedMirror = url;
  return {};
}

void launcher::pauseDownload() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu);
    restartInstall = false;
    stop = stopDownload;
  }
  // Called outside mu: a cancel may run callbacks that take it. Stopping
  // work that has just ended is harmless.
  if (stop) stop();
}

std::vector<std::string> launcher::contentMirrors(const std::vector<std::string>& routes) const {
  // Outside three-route mode the given routes pass unchanged; in it they are ignored and the order
  // comes from the selected route alone.
  if (!vhmThreeRoutesEnabled()) return routes;
  std::string selected;
  {
    std::lock_guard lock(mu);
    selected = selectedMirror;
  }
  return vhmOrderedGameMirrors(selected);
}

// ---- known pair --------------------------------------------------------------

bool launcherConfig::signedPublicPair235() const {
  // Both orders of the pair count, but only with a control policy present and two different
  // mirrors.
  if (controlPolicy210.empty() || Mirrors.size() != 2 || Mirrors[0] == Mirrors[1]) return false;
  const std::string a = objectStorageMirror(), b = routeRoot(3);
  return (Mirrors[0] == a && Mirrors[1] == b) || (Mirrors[0] == b && Mirrors[1] == a);
}

std::vector<std::string> launcherConfig::playerChannelRoutes235(
    const std::vector<std::string>& routes) const {
  // The known pair narrows the result to the object storage address, whatever routes holds.
  if (signedPublicPair235()) return {objectStorageMirror()};
  return routes;
}

std::vector<std::string> launcherConfig::playerLauncherObjects235(std::string_view url,
                                                                  uint64_t sequence) const {
  std::vector<std::string> out{std::string(url)};
  if (!signedPublicPair235()) return out;
  // With sequence 7 the object is /launchers/DU-Verivari7.exe. An address equal to that object on
  // either host gains the other as its second entry; a different address stays alone.
  const std::string object = "/launchers/DU-Verivari" + std::to_string(sequence) + ".exe";
  const std::string onStorage = objectStorageMirror() + object, onRoute3 = routeRoot(3) + object;
  if (url == onStorage)
    out.push_back(onRoute3);
  else if (url == onRoute3)
    out.push_back(onStorage);
  return out;
}

}  // namespace duskgate
