/*
 * Turns an unsigned links document into the two player links, or into two empty texts when any
 * step refuses it. The address is derived from the control URL, the body is fetched under one
 * deadline, then decoded, tied to the policy revision and checked link by link before
 * resolveLinks253 may fill in an empty web site. The functions keep no state between calls; the
 * build settings and the launcher sequence are read only in that last step.
 */
#include "duskgate179/control/player_links.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "duskgate179/selfupdate/launcher_transfer210.h"
#include "duskgate179/selfupdate/vhm_policy241.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/shown_text.h"
#include "net/url.h"

namespace duskgate {
namespace {

constexpr std::string_view kPolicyPath = "/launcher/v1/policy";
constexpr size_t kMaxLinkBytes = 2048;

struct LinksDocument {
  uint64_t Revision = 0;
  std::string Website;
  std::string Forum;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("revision", &LinksDocument::Revision),
                      field("website", &LinksDocument::Website),
                      field("forum", &LinksDocument::Forum)};
  }
};

bool shownCharactersOK(std::string_view text) {
  size_t i = 0;
  uint32_t cp = 0;
  while (i < text.size()) {
    // nextCodePoint moves i past the character it read, which is why the loop has no step of its
    // own; malformed bytes end the check with a refusal.
    if (!base::nextCodePoint(text, i, cp)) return false;
    if (cp == '\\' || unicodeWhiteSpace(cp) || controlCharacter(cp) ||
        bidiFormattingCharacter(cp)) {
      return false;
    }
  }
  return true;
}

// Every "%" after the authority starts an escape of two hexadecimal digits;
// a link with a broken escape is no URL.
bool validEscapes(std::string_view rest) {
  for (size_t i = rest.find('%'); i != std::string_view::npos; i = rest.find('%', i + 1)) {
    // Both digits must lie inside the text before they are read. With "/a%4" the sign is at 2 and
    // the size is 4, so 2 + 2 >= 4 refuses it; "/a%4f" has size 5 and passes.
    if (i + 2 >= rest.size() || !base::isHexDigit(rest[i + 1]) || !base::isHexDigit(rest[i + 2]))
      return false;
  }
  return true;
}

}  // namespace

std::string controlSideURL(std::string_view controlURL, std::string_view path) {
  if (!controlURLValid210(controlURL)) return {};
  auto u = net::parseHttpsUrl(controlURL);
  // The path as written, so an escaped form never matches.
  if (!u || u->writtenPath != kPolicyPath || u->query || u->fragment) return {};
  // Scheme and authority stay as they were written.
  return std::string(controlURL.substr(0, controlURL.size() - kPolicyPath.size())) +
         std::string(path);
}

base::Result<std::string> fetchControlSideDocument(const base::Context& ctx,
                                                   const net::HttpsClient& client,
                                                   std::string_view url, size_t maxBytes,
                                                   const ControlSideFetchOptions& options) {
  base::Context bounded = ctx.withTimeout(options.deadline);
  LauncherTransferLimits limits = kControlTransferLimits;
  limits.overall = options.deadline;
  // An idle limit longer than the whole deadline would have no effect, so it is lowered to match;
  // a shorter one is kept.
  limits.idle = std::min(limits.idle, options.deadline);
  auto body = fetchControlContext241(bounded, client, url, maxBytes, limits);
  bounded.cancel();
  return body;
}

launcherPlayerLinks fetchLauncherPlayerLinks(const base::Context& ctx,
                                             const net::HttpsClient& client,
                                             std::string_view controlURL, uint64_t policyRevision,
                                             std::string_view policyEnvelope,
                                             const ControlSideFetchOptions& options) {
  std::string url = controlSideURL(controlURL, "/launcher/v1/links");
  // An empty address means the control URL has another form, and no request is sent.
  if (url.empty()) return {};
  base::Result<std::string> body =
      fetchControlSideDocument(ctx, client, url, kPlayerLinksMaxBytes, options);
  if (!body) return {};
  return parseLauncherPlayerLinks(*body, policyRevision, policyEnvelope);
}

launcherPlayerLinks parseLauncherPlayerLinks(std::string_view body, uint64_t policyRevision,
                                             std::string_view policyEnvelope) {
  if (!base::validUTF8(body)) return {};
  LinksDocument doc;
  // decodeInto gives back an error, so a true condition is the refusal.
  if (base::json::decodeInto(body, doc,
                             base::json::ReadOptions{base::json::Mode::lenient, "trailing JSON"})) {
    return {};
  }
  // The document is unsigned, so the revision ties it to the signed policy: one naming revision 4
  // is dropped while 5 is in force. One bad link discards both.
  if (doc.Revision != policyRevision || !validPlayerLink(doc.Website) ||
      !validPlayerLink(doc.Forum)) {
    return {};
  }
  return resolveLinks253(doc.Website, doc.Forum, policyRevision, policyEnvelope);
}

bool validPlayerLink(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > kMaxLinkBytes || !shownCharactersOK(text)) return false;
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme)) return false;
  auto u = net::parseHttpsUrl(text);
  // The parse takes "host:" for the default port; a link may not.
  if (!u || u->writtenAuthority.ends_with(':')) return false;
  // The parse lets a stray "%" through in the query; a link keeps none.
  return validEscapes(text.substr(scheme.size() + u->writtenAuthority.size()));
}

launcherPlayerLinks resolveLinks253(std::string_view website, std::string_view forum,
                                    uint64_t policyRevision, std::string_view policyEnvelope) {
  launcherPlayerLinks links{std::string(website), std::string(forum)};
  // A web site the operator did set is never replaced, and the envelope is hashed only after these
  // cheaper conditions hold.
  if (!website.empty() || policyRevision != 5) return links;
  std::optional<uint64_t> sequence = currentLauncherSequence210();
  if (!sequence || (*sequence != 253 && *sequence != 254)) return links;
  const BuildSettings& build = buildSettings();
  // The build value must itself have the form of a digest before it is compared, so a build
  // without a usable one fills in nothing.
  if (isLauncherDigest241(build.knownLinksPolicySHA256) &&
      base::sha256Hex(policyEnvelope) == build.knownLinksPolicySHA256) {
    links.Website = build.operatorWebsite;
  }
  return links;
}

}  // namespace duskgate
