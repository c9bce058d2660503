// The unsigned documents beside the control policy: the player links (first
// byte even) and the announcements (odd). The input is the policy's notice,
// a NUL, then the document. Whatever is accepted must keep the rules it was
// accepted by: links that pass the link rule, announcements that re-form
// the signed notice exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "duskgate179/control/announcements241.h"
#include "duskgate179/control/player_links.h"
#include "fuzz_input.h"
#include "fuzz_key.h"
#include "launchercontrol210/control210.h"

namespace {

using fuzzing::fault;

constexpr uint64_t kRevision = 7;

void links(std::string_view envelope, std::string_view body) {
  duskgate::launcherPlayerLinks l = duskgate::parseLauncherPlayerLinks(body, kRevision, envelope);
  if (!l.Website.empty() || !l.Forum.empty()) fuzzing::reached("links accepted");
  if (!duskgate::validPlayerLink(l.Website) || !duskgate::validPlayerLink(l.Forum))
    fault("accepted player links break the link rule");
}

void announcements(std::string_view notice, std::string_view body) {
  launchercontrol210::Document policy;
  policy.Revision = kRevision;
  policy.Notice = std::string(notice);
  auto list = duskgate::parseNativeAnnouncements241(body, policy);
  if (list.empty()) return;
  fuzzing::reached("announcements accepted");
  if (list.size() > duskgate::kAnnouncementsMaxCount) fault("too many announcements accepted");
  std::string joined;
  for (const auto& a : list) {
    if (!joined.empty()) joined += "\n\n";
    if (!a.Title.empty() && !a.Body.empty())
      joined += a.Title + "\n" + a.Body;
    else
      joined += a.Title + a.Body;
  }
  if (joined != notice) fault("accepted announcements do not re-form the signed notice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  auto [which, rest] = fuzzing::pick(bytes, size, 2);
  auto [context, body] = fuzzing::splitAtNul(rest);
  if (which == 0)
    links(context, body);
  else
    announcements(context, body);
  return 0;
}
