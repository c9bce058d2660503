/*
 * Turns signed envelope bytes into a checked Document, or stops at the first error. ParseAndVerify
 * checks the signature over the payload's raw bytes before it reads any field from them, then
 * compares the re-encoded Document with those bytes, and only then runs Validate. Validate can
 * also be called alone, and then says nothing about a signature. No state is kept between calls,
 * and the current time comes in as a parameter.
 */
#include "launchercontrol210/control210.h"

#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "net/url.h"

namespace launchercontrol210 {
namespace {

constexpr int64_t kMaxFutureIssueSeconds = 300;
constexpr int64_t kMaxLifetimeSeconds = 366 * 24 * 60 * 60;
constexpr size_t kMaxURLBytes = 2048;
constexpr size_t kMaxNoticeBytes = 4096;
constexpr size_t kMinMirrors = 1, kMaxMirrors = 8;
constexpr size_t kMaxVersionBytes = 64;
constexpr int64_t kMaxLauncherBytes = int64_t(128) << 20;

bool validLifetime(const base::Time& now, const Document& d) {
  if (d.Schema != 1 || d.Revision == 0) return false;
  if (d.IssuedAt.isZero() || d.ExpiresAt.isZero()) return false;
  // With IssuedAt = T and the longest lifetime, the document holds from now = T - 300 s until just
  // before T + 31,622,400 s (366 days).
  return d.ExpiresAt.after(d.IssuedAt) && d.ExpiresAt.after(now) &&
         !d.IssuedAt.after(now.addSeconds(kMaxFutureIssueSeconds)) &&
         !d.ExpiresAt.after(d.IssuedAt.addSeconds(kMaxLifetimeSeconds));
}

bool validNotice(std::string_view notice) {
  return notice.size() <= kMaxNoticeBytes && base::validUTF8(notice) &&
         notice.find('\0') == std::string_view::npos;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Whether a mirror that passed validURL has a query other than a bare "?".
bool hasQuery(std::string_view url) {
  auto parsed = net::parseHttpsUrl(url);
  // A bare "?" gives an empty query and passes. Text that does not parse counts as having a query,
  // so the mirror is refused.
  return !parsed || (parsed->query && !parsed->query->empty());
}

bool validMirrors(const std::vector<std::string>& mirrors) {
  for (size_t i = 0; i < mirrors.size(); i++) {
    const std::string& m = mirrors[i];
    if (!validURL(m) || hasQuery(m)) return false;
    for (size_t j = 0; j < i; j++) {
      // Trailing slashes are cut for the comparison only, so two mirrors that differ just in
      // "/files" and "/files/" are duplicates.
      if (trimTrailingSlashes(mirrors[j]) == trimTrailingSlashes(m)) return false;
    }
  }
  return true;
}

bool validVersion(std::string_view v) {
  // The explicit length 4 is needed: built from the bare literal, the view would end at its
  // leading NUL and the set would be empty.
  return !v.empty() && v.size() <= kMaxVersionBytes && base::validUTF8(v) &&
         v.find_first_of(std::string_view("\0\r\n\t", 4)) == std::string_view::npos;
}

bool validDigest(std::string_view hex) {
  auto bytes = base::hexDecode(hex);
  // 32 bytes are 64 hex digits. Upper case is refused so that a digest has just one spelling.
  return bytes && bytes->size() == 32 && hex.find_first_of("ABCDEF") == std::string_view::npos;
}

bool validUpdate(const Update& u) {
  return u.Sequence != 0 && validVersion(u.Version) && validURL(u.URL) && u.Size >= 1 &&
         u.Size <= kMaxLauncherBytes && validDigest(u.SHA256);
}

}  // namespace

bool validURL(std::string_view text) {
  if (text.size() > kMaxURLBytes) return false;
  auto parsed = net::parseHttpsUrl(text);
  return parsed && !parsed->fragment;
}

base::Error Validate(const base::Time& now, const Document& d) {
  if (!validLifetime(now, d)) return base::newError("invalid policy identity or lifetime");
  if (!d.Website.empty() && !validURL(d.Website)) return base::newError("invalid website URL");
  if (!validNotice(d.Notice)) return base::newError("invalid notice");
  if (d.Mirrors.size() < kMinMirrors || d.Mirrors.size() > kMaxMirrors)
    return base::newError("invalid mirror count");
  if (!validMirrors(d.Mirrors)) return base::newError("invalid or duplicate mirror");
  if (d.Launcher && !validUpdate(*d.Launcher)) return base::newError("invalid launcher update");
  return {};
}

base::Result<Document> ParseAndVerify(std::string_view data, std::string_view key,
                                      const base::Time& now) {
  // 1. Sizes first: an oversized input costs nothing but the comparison.
  if (key.size() != base::kEd25519PublicKeySize || data.empty() || data.size() > kMaxPolicyBytes)
    return base::newError("invalid policy size or key");
  // 2.
  Envelope env;
  // Unlike the payload, the envelope is not compared with a canonical form here, so white space
  // between its members is accepted.
  if (base::Error err = strict(data, env)) return err;
  // 3.
  auto signature = base::base64Decode(env.Signature);
  if (!signature || signature->size() != base::kEd25519SignatureSize)
    return base::newError("invalid policy signature");
  // 4.
  if (!base::ed25519Verify(key, env.Payload.bytes, *signature))
    return base::newError("invalid policy signature");
  // 5.
  Document d;
  // Keys match regardless of letter case here, so "Schema" for "schema" still gets through; the
  // byte comparison in the next step refuses it.
  if (base::Error err = strict(env.Payload.bytes, d)) return err;
  // 6.
  if (!isCanonical(env.Payload.bytes, d)) return base::newError("noncanonical policy payload");
  // 7.
  if (base::Error err = Validate(now, d)) return err;
  return d;
}

}  // namespace launchercontrol210
