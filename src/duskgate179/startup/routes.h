// Download routes: the route file, the saved route, the route options every
// front end shows, the three fixed routes of the three-route build and the
// orders in which routes are tried. launcher::selectDownloadRoute,
// launcher::pauseDownload, launcher::contentMirrors and the known-pair
// methods of launcherConfig live in routes.cpp too.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "duskgate179/startup/config.h"

namespace duskgate {

inline constexpr std::string_view kThreeRouteFileName = "launcher-vhm-download-route-v2.json";
inline constexpr std::string_view kRouteFileName = "launcher-download-route.json";

// Messages of launcher::selectDownloadRoute.
inline constexpr std::string_view kRouteBusyMessage = "請暫停下載或關閉遊戲後切換線路。";
inline constexpr std::string_view kRouteInvalidMessage = "請選擇列表中的下載線路。";
inline constexpr std::string_view kRouteSaveFailedMessage = "無法儲存下載線路。";

// One route choice in the page model.
struct downloadOption {
  std::string Value;  // sent back by the front end
  std::string Label;
  bool Selected = false;

  bool operator==(const downloadOption&) const = default;
  static constexpr auto jsonFields() {
    using base::json::field;
    using O = downloadOption;
    return std::tuple{field("Value", &O::Value), field("Label", &O::Label),
                      field("Selected", &O::Selected)};
  }
};

// UserDir joined with the three-route or the ordinary route file name.
std::string routeFile(const launcherConfig& cfg);

// The saved route as start-up's selectedMirror: a fixed route's URL (three-
// route builds) or a configured mirror exactly; empty means automatic.
std::string loadDownloadRoute(const launcherConfig& cfg);

// The options the front ends show for the configured mirrors.
std::vector<downloadOption> routeOptions(const std::vector<std::string>& mirrors,
                                         std::string_view selected);

// The fixed route for "0", "1" or "2" exactly (canonical decimal), else empty.
std::string vhmGameRouteAddress(std::string_view value);
// The three fixed routes; route 1 selected when selected names none of them.
std::vector<downloadOption> vhmGameRouteOptions(std::string_view selected);
// The fixed label of a route root, empty for any other URL.
std::string vhmGameRouteLabel(std::string_view url);

// selected first when it is one of mirrors, then the others in order.
std::vector<std::string> orderedMirrors(const std::vector<std::string>& mirrors,
                                        std::string_view selected);
// Route roots in the order tried: [3,2,1] for root 3, [2,1,3] for root 2,
// else [1,2,3].
std::vector<std::string> vhmOrderedGameMirrors(std::string_view selected);

}  // namespace duskgate
