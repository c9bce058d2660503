#include "duskgate179/control/player_links.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>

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
    if (!base::nextCodePoint(text, i, cp)) return false;
    if (cp == '\\' || unicodeWhiteSpace(cp) || controlCharacter(cp) ||
        bidiFormattingCharacter(cp)) {
      return false;
    }
  }
  return true;
}

// Digits only, 1..65535; leading zeros are still the same decimal number.
bool validPort(std::string_view port) {
  if (port.empty() ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  size_t first = std::min(port.find_first_not_of('0'), port.size());
  std::string_view digits = port.substr(first);
  if (digits.size() > 5) return false;
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value >= 1 && value <= 65535;
}

// The authority of an "https://" link: a host and an optional port, no user
// information. Path, query and fragment are left to the caller.
bool validLinkAuthority(std::string_view authority) {
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      authority.back() == ':') {
    return false;
  }
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      hasPort = true;
      port = rest.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    hasPort = true;
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return false;
  if (hasPort && !validPort(port)) return false;
  // The host's characters and IP literals follow the URL grammar.
  return boost::urls::parse_authority(authority).has_value();
}

// Every "%" after the authority starts an escape of two hexadecimal digits;
// a link with a broken escape is no URL.
bool validEscapes(std::string_view rest) {
  for (size_t i = rest.find('%'); i != std::string_view::npos; i = rest.find('%', i + 1)) {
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
  if (base::json::decodeInto(body, doc,
                             base::json::ReadOptions{base::json::Mode::lenient, "trailing JSON"})) {
    return {};
  }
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
  std::string_view rest = text.substr(scheme.size());
  size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  return validLinkAuthority(rest.substr(0, authorityEnd)) &&
         validEscapes(rest.substr(authorityEnd));
}

launcherPlayerLinks resolveLinks253(std::string_view website, std::string_view forum,
                                    uint64_t policyRevision, std::string_view policyEnvelope) {
  launcherPlayerLinks links{std::string(website), std::string(forum)};
  if (!website.empty() || policyRevision != 5) return links;
  std::optional<uint64_t> sequence = currentLauncherSequence210();
  if (!sequence || (*sequence != 253 && *sequence != 254)) return links;
  const BuildSettings& build = buildSettings();
  if (isLauncherDigest241(build.knownLinksPolicySHA256) &&
      base::sha256Hex(policyEnvelope) == build.knownLinksPolicySHA256) {
    links.Website = build.operatorWebsite;
  }
  return links;
}

}  // namespace duskgate
