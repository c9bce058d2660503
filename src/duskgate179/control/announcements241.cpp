/*
 * Turns an unsigned announcements document into a list that is kept only if its texts, joined
 * again, reproduce the policy's notice byte for byte. Fetching builds the address, downloads the
 * body and hands it to the parser, which returns an empty list at the first check that fails. The
 * frame function works separately: it reads the list held in the launcher's configuration, under
 * the launcher's mutex, and flattens it into strings.
 */
#include "duskgate179/control/announcements241.h"

#include <mutex>

#include "base/text.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/shown_text.h"
#include "launchercontrol210/control210.h"

namespace duskgate {
namespace {

struct AnnouncementsDocument {
  uint64_t Revision = 0;
  std::vector<nativeAnnouncement241> Announcements;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("revision", &AnnouncementsDocument::Revision),
                      field("announcements", &AnnouncementsDocument::Announcements)};
  }
};

// Line feed and tab give a body its shape; every other control character
// and the bidirectional formatting characters could hide or reorder text.
bool allowedCharacters(std::string_view text) {
  size_t i = 0;
  uint32_t cp = 0;
  while (i < text.size()) {
    // A failed decode refuses the whole text. Empty text never enters the loop and passes.
    if (!base::nextCodePoint(text, i, cp)) return false;
    if (cp == '\n' || cp == '\t') continue;
    if (controlCharacter(cp) || bidiFormattingCharacter(cp)) return false;
  }
  return true;
}

// Empty text counts as blank. Text that fails to decode counts as not blank, which leaves its
// refusal to allowedCharacters.
bool blank(std::string_view text) {
  size_t i = 0;
  uint32_t cp = 0;
  while (i < text.size()) {
    if (!base::nextCodePoint(text, i, cp) || !unicodeWhiteSpace(cp)) return false;
  }
  return true;
}

bool acceptable(const nativeAnnouncement241& a) {
  if (blank(a.Title) && blank(a.Body)) return false;
  // A line feed in a title would make the split ambiguous: title "A\nB" with body "C" joins to the
  // same text as title "A" with body "B\nC".
  if (a.Title.find_first_of("\r\n") != std::string::npos) return false;
  if (a.Body.find('\r') != std::string::npos) return false;
  return allowedCharacters(a.Title) && allowedCharacters(a.Body);
}

// The part of the notice one announcement stands for.
std::string noticeText(const nativeAnnouncement241& a) {
  // The test is for empty, not blank: a title of one space still gets its line feed before the
  // body.
  if (!a.Title.empty() && !a.Body.empty()) return a.Title + "\n" + a.Body;
  return a.Title + a.Body;
}

}  // namespace

std::vector<nativeAnnouncement241> parseNativeAnnouncements241(
    std::string_view bytes, const launchercontrol210::Document& policy) {
  AnnouncementsDocument doc;
  if (base::json::decodeInto(bytes, doc,
                             base::json::ReadOptions{base::json::Mode::lenient, "trailing JSON"})) {
    return {};
  }
  if (doc.Revision != policy.Revision) return {};
  if (doc.Announcements.empty() || doc.Announcements.size() > kAnnouncementsMaxCount) return {};
  std::string joined;
  for (const nativeAnnouncement241& a : doc.Announcements) {
    if (!acceptable(a)) return {};
    // Comparing addresses finds the first entry, so the loop must bind by reference; with a copy,
    // the separator would also precede the first text.
    if (&a != &doc.Announcements.front()) joined += "\n\n";
    joined += noticeText(a);
    // The notice is signed; a longer text can never become equal again.
    if (joined.size() > policy.Notice.size()) return {};
  }
  // Catches what the length check lets through: a shorter text, or different text of equal length.
  if (joined != policy.Notice) return {};
  // The list is a member of a local, so without the explicit move it would be copied.
  return std::move(doc.Announcements);
}

std::vector<nativeAnnouncement241> fetchNativeAnnouncements241(
    const base::Context& ctx, const net::HttpsClient& client, std::string_view controlURL,
    const launchercontrol210::Document& policy, const ControlSideFetchOptions& options) {
  std::string url = controlSideURL(controlURL, "/launcher/v1/announcements");
  if (url.empty()) return {};
  base::Result<std::string> body =
      fetchControlSideDocument(ctx, client, url, kAnnouncementsMaxBytes, options);
  if (!body) return {};
  return parseNativeAnnouncements241(*body, policy);
}

std::optional<std::vector<std::string>> nativeAnnouncementsFrame241(const launcher& l) {
  // No frame differs from an empty list: a managed build without announcements still returns the
  // single item "announcements".
  if (!switchOn(buildSettings().vhmManaged)) return std::nullopt;
  std::lock_guard lock(l.mu);
  std::vector<std::string> items{"announcements"};
  // One tag plus two strings per entry, so three announcements give seven items.
  items.reserve(1 + 2 * l.cfg.controlAnnouncements241.size());
  for (const nativeAnnouncement241& a : l.cfg.controlAnnouncements241) {
    items.push_back(a.Title);
    items.push_back(a.Body);
  }
  return items;
}

}  // namespace duskgate
