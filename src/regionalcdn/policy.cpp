/*
 * Verifies a signed regional CDN policy and judges the URLs in it. Verify runs in a fixed order:
 * sizes, envelope, signature over the raw payload, and only then the payload's own parsing,
 * canonical form and content. validate sends each URL through validHTTPS, which combines the
 * parser's view with the host, storage and path rules here. The first failing step ends the check
 * with its error.
 */
#include "regionalcdn/policy.h"

#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "net/url.h"

namespace regionalcdn {
namespace {

struct Patterns {
  // One to 63 characters (1 + 61 + 1), with no hyphen at either end.
  RE2 dnsLabel{"^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$"};
  RE2 lowerLetter{"[a-z]"};
  // Matches the empty text and "/a/b", but not "/a/" or "/a//b".
  RE2 urlPath{"^(/[A-Za-z0-9._~-]+)*$"};
};

// Compiled once, on first use, for the life of the process.
const Patterns& compiled() {
  static const Patterns p;
  return p;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

std::vector<std::string_view> splitLabels(std::string_view text, char sep = '.') {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    // Empty parts are kept, so "a..b" gives "a", "" and "b", and the empty label then fails the
    // DNS pattern.
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The match must fall on a label boundary: "x.backblazeb2.com" is under "backblazeb2.com",
// "xbackblazeb2.com" is not.
bool under(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

template <class Match>
bool anyLabel(std::string_view host, Match match) {
  for (std::string_view label : splitLabels(host)) {
    if (match(label)) return true;
  }
  return false;
}

bool validHost(std::string_view host) {
  const Patterns& p = compiled();
  if (host.empty() || host.size() > 253) return false;
  std::vector<std::string_view> labels = splitLabels(host);
  if (labels.size() < 2) return false;
  if (!RE2::PartialMatch(piece(labels.back()), p.lowerLetter)) return false;
  for (std::string_view label : labels) {
    if (!RE2::FullMatch(piece(label), p.dnsLabel)) return false;
  }
  return true;
}

// The pattern already forbids empty segments and a trailing "/", so lexical
// cleaning could only change "." and ".." segments.
bool cleanSegments(std::string_view path) {
  for (std::string_view seg : splitLabels(path, '/')) {
    if (seg == "." || seg == "..") return false;
  }
  return true;
}

bool validPath(std::string_view path, bool rootAllowed) {
  if (rootAllowed && path == "/") return true;
  if (path.empty()) return true;
  return RE2::FullMatch(piece(path), compiled().urlPath) && cleanSegments(path);
}

}  // namespace

bool rawObjectStorage(std::string_view hostIn) {
  std::string host(hostIn);
  for (char& c : host) {
    // under() and the label tests compare exact bytes, so a host in capitals has to be lowered
    // first.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view domain : {"storage.googleapis.com", "blob.core.windows.net",
                                  "r2.cloudflarestorage.com", "backblazeb2.com"}) {
    if (under(host, domain)) return true;
  }
  // These domains carry other services too, so a storage label is also needed:
  // "b.s3.amazonaws.com" matches, "b.amazonaws.com" does not.
  if (under(host, "myqcloud.com") &&
      anyLabel(host, [](std::string_view l) { return l == "cos" || l == "cos-internal"; })) {
    return true;
  }
  if (under(host, "aliyuncs.com") &&
      anyLabel(host, [](std::string_view l) { return l == "oss" || l.starts_with("oss-"); })) {
    return true;
  }
  return (under(host, "amazonaws.com") || under(host, "amazonaws.com.cn")) &&
         anyLabel(host, [](std::string_view l) { return l == "s3" || l.starts_with("s3-"); });
}

bool validHTTPS(std::string_view text, bool rootAllowed) {
  if (text.empty() || text.size() > 2048) return false;
  auto u = net::parseHttpsUrl(text);
  if (!u || u->ipLiteral || u->query || u->fragment) return false;
  // No port, not even an empty one.
  const std::string& host = u->writtenAuthority;
  if (host.find(':') != std::string::npos) return false;
  const std::string& path = u->writtenPath;
  if (u->path() != path) return false;
  // The parts must rebuild the very same text, so another spelling that parses to the same URL is
  // refused.
  if (text != "https://" + host + path) return false;
  if (!validHost(host) || rawObjectStorage(host)) return false;
  return validPath(path, rootAllowed);
}

base::Error validate(const base::Time& now, const Policy& policy) {
  // A policy that expires exactly at now already counts as expired.
  if (policy.Schema != 1 || !policy.ExpiresAt.after(now)) {
    return base::newError("invalid regional CDN policy schema or expiration");
  }
  if (!validHTTPS(policy.RegionURL, true)) return base::newError("invalid HTTPS region endpoint");
  if (!validHTTPS(policy.Mainland, false) || !validHTTPS(policy.Overseas, false) ||
      policy.Mainland == policy.Overseas) {
    return base::newError("invalid or duplicate regional CDN mirrors");
  }
  return {};
}

namespace {

bool lowerHexSignature(std::string_view text) {
  // Two digits a byte: a 64-byte signature takes 128 characters.
  if (text.size() != 2 * base::kEd25519SignatureSize) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

base::Result<Policy> Verify(std::string_view data, std::string_view key, const base::Time& now) {
  if (key.size() != base::kEd25519PublicKeySize || data.empty() || data.size() > kMaxPolicyBytes) {
    return base::newError("invalid regional CDN policy size or verification key");
  }
  envelope env;
  if (base::Error err = strictJSON(data, env)) return err;
  auto signature = base::hexDecode(env.Signature);
  if (!lowerHexSignature(env.Signature) || !signature ||
      signature->size() != base::kEd25519SignatureSize) {
    return base::newError("invalid regional CDN policy signature");
  }
  // The signature covers the payload bytes as received, and nothing in the payload is interpreted
  // before it holds.
  if (!base::ed25519Verify(key, env.Payload.bytes, *signature)) {
    return base::newError("invalid regional CDN policy signature");
  }
  Policy policy;
  if (base::Error err = strictJSON(env.Payload.bytes, policy)) return err;
  // Encoding the parsed policy again must reproduce the signed bytes, so each policy has a single
  // accepted spelling, even when another one is validly signed.
  if (base::json::encode(policy) != env.Payload.bytes) {
    return base::newError("noncanonical regional CDN policy");
  }
  if (base::Error err = validate(now, policy)) return err;
  return policy;
}

}  // namespace regionalcdn
