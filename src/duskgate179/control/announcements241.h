// The operator's notice as a list of announcements (title and body each).
// The notice is signed inside the control policy; the list comes from an
// unsigned document on the control server and is accepted only when it
// re-forms the signed notice exactly, so it can give the notice structure but
// never change its text. Every failure gives no announcements, silently: the
// signed notice is still shown, only the structured list is missing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "duskgate179/control/player_links.h"
#include "net/https_client.h"

namespace launchercontrol210 {
struct Document;
}

namespace duskgate {

struct launcher;

struct nativeAnnouncement241 {
  std::string Title;
  std::string Body;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("title", &nativeAnnouncement241::Title),
                      field("body", &nativeAnnouncement241::Body)};
  }
  bool operator==(const nativeAnnouncement241&) const = default;
};

inline constexpr size_t kAnnouncementsMaxBytes = 65536;
inline constexpr size_t kAnnouncementsMaxCount = 4096;

// Fetches "/launcher/v1/announcements" beside controlURL (see controlSideURL;
// at most kAnnouncementsMaxBytes, under options.deadline and ctx) and returns
// parseNativeAnnouncements241 of the body; none on any failure. Blocks;
// client is only read.
std::vector<nativeAnnouncement241> fetchNativeAnnouncements241(
    const base::Context& ctx, const net::HttpsClient& client, std::string_view controlURL,
    const launchercontrol210::Document& policy, const ControlSideFetchOptions& options = {});

// Reads bytes as one JSON object {"revision", "announcements"} (unknown
// members ignored, names matched regardless of letter case) and returns the
// announcements as read only when the revision equals policy.Revision, there
// are 1 to kAnnouncementsMaxCount of them, each passes the character rules
// and is not blank, and their texts (title LF body, or the non-empty one)
// joined by two line feeds equal policy.Notice exactly. None otherwise.
std::vector<nativeAnnouncement241> parseNativeAnnouncements241(
    std::string_view bytes, const launchercontrol210::Document& policy);

// The announcements frame: "announcements", then title and body of each
// entry of l.cfg.controlAnnouncements241 in order. No frame outside a
// managed build. Takes l.mu; call without it.
std::optional<std::vector<std::string>> nativeAnnouncementsFrame241(const launcher& l);

}  // namespace duskgate
