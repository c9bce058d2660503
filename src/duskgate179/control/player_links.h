// The two links a managed launcher shows the player (web site and forum).
// The operator changes them without signing a new policy: they come from an
// unsigned links document on the control server, accepted only when it names
// the revision of the signed policy in force. Every failure gives no links,
// silently; the policy and start-up never depend on them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "net/https_client.h"

namespace duskgate {

// Empty texts mean no link.
struct launcherPlayerLinks {
  std::string Website;
  std::string Forum;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("website", &launcherPlayerLinks::Website),
                      field("forum", &launcherPlayerLinks::Forum)};
  }
  bool operator==(const launcherPlayerLinks&) const = default;
};

inline constexpr size_t kPlayerLinksMaxBytes = 65536;

// Limits of the fetches of the unsigned documents beside the control
// policy (links and announcements): as plain data so tests can shorten them.
struct ControlSideFetchOptions {
  // Bounds the whole fetch, so an unreachable endpoint delays start-up by
  // no more than this.
  std::chrono::milliseconds deadline{2000};
};

// The control URL with its path "/launcher/v1/policy" replaced by path.
// Empty unless controlURL passes controlURLValid210 and has exactly that
// path, written without escapes, and neither query (not even a bare "?")
// nor fragment.
std::string controlSideURL(std::string_view controlURL, std::string_view path);

// One unsigned document beside the control policy: fetchControlContext241
// of url with at most maxBytes, bounded by options.deadline as well as ctx.
base::Result<std::string> fetchControlSideDocument(const base::Context& ctx,
                                                   const net::HttpsClient& client,
                                                   std::string_view url, size_t maxBytes,
                                                   const ControlSideFetchOptions& options);

// Fetches "/launcher/v1/links" beside controlURL (at most
// kPlayerLinksMaxBytes, under options.deadline and ctx) and accepts it only
// when it is valid UTF-8, one JSON object (unknown members ignored, names
// matched regardless of letter case) whose "revision" equals
// policyRevision and whose links both pass validPlayerLink; the result is
// then resolveLinks253 of the two. Both links empty on any failure. Blocks;
// client is only read.
launcherPlayerLinks fetchLauncherPlayerLinks(const base::Context& ctx,
                                             const net::HttpsClient& client,
                                             std::string_view controlURL, uint64_t policyRevision,
                                             std::string_view policyEnvelope,
                                             const ControlSideFetchOptions& options = {});

// The links of a fetched links document body under the policy in force, by
// the rules of fetchLauncherPlayerLinks; both empty when it is refused. No
// I/O; reads the build settings.
launcherPlayerLinks parseLauncherPlayerLinks(std::string_view body, uint64_t policyRevision,
                                             std::string_view policyEnvelope);

// The empty text, or an "https://" URL (scheme in lower case) of at most 2048
// bytes of valid UTF-8 with a host name, no user information, no empty port
// and a port (when given) from 1 to 65535, without backslash, white space,
// control or bidirectional formatting characters. Path, query and fragment
// are otherwise free.
bool validPlayerLink(std::string_view text);

// Fills in the operator's web site (build value operatorWebsite) for the one
// published policy known to have shipped without it: an empty web site,
// revision 5, launcherSequence 253 or 254 and an envelope whose lower-case
// hexadecimal SHA-256 equals the build value knownLinksPolicySHA256. Otherwise
// the links are returned unchanged; the forum is never changed.
launcherPlayerLinks resolveLinks253(std::string_view website, std::string_view forum,
                                    uint64_t policyRevision, std::string_view policyEnvelope);

}  // namespace duskgate
