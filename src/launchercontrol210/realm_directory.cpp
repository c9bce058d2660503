/*
 * Verifies a signed list of game servers and holds it to one written form. VerifyRealmDirectory
 * reads the envelope, compares it with its canonical text, checks the signature over label and
 * payload, and only then parses the payload and applies the content rules.
 * ParseAndVerifyRealmDirectory adds the check against the real time. The address code parses IPv4
 * and IPv6 text to bytes and writes it back in one spelling, which lets realms be compared as
 * plain strings. Nothing is kept between calls.
 */
#include "launchercontrol210/realm_directory.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "build_values.h"
#include "launchercontrol210/control210.h"
#include "launchercontrol210/text_rules.h"

namespace launchercontrol210 {
namespace {

// The label goes in front of the signed payload, NUL included, so a build value of another length
// would change the message and existing signatures would fail. The build stops instead.
static_assert(sizeof(buildvalues::realmDirectoryContext) == 32,
              "the signing label is 31 characters and a NUL");

constexpr int64_t kMaxFutureIssueSeconds = 300;
constexpr int64_t kMaxLifetimeSeconds = 366 * 24 * 60 * 60;
constexpr size_t kMaxIDBytes = 48;
constexpr size_t kMaxNameBytes = 256;
// A code point takes at most four bytes in UTF-8, so 64 of them always fit in the 256 bytes above.
// The byte limit refuses long input before it is decoded.
constexpr size_t kMaxNameCodePoints = 64;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimJSONSpace(std::string_view s) {
  while (!s.empty() && isJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A valid JSON value as the canonical writer embeds it in a compact
// envelope: no white space outside strings, and <, >, &, U+2028 and U+2029
// escaped inside them.
std::string compactJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (inString) {
      // The canonical writer escapes these wherever they stand in a string.
      if (c == '<' || c == '>' || c == '&') {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        continue;
      }
      // Both separators are three bytes long in UTF-8 (E2 80 A8 and E2 80 A9), so i moves on by
      // two here and by one in the loop.
      const std::string_view rest = s.substr(i, 3);
      if (rest == "\u2028" || rest == "\u2029") {
        out += rest == "\u2028" ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
      out += c;
      // The character after a backslash is copied unexamined, so the quote in \" does not end the
      // string.
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (isJSONSpace(c)) continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

// ---- addresses ------------------------------------------------------------

using IPv4 = std::array<uint8_t, 4>;
using IPv6 = std::array<uint8_t, 16>;

// Dotted decimal, four octets, no leading zeros.
std::optional<IPv4> parseIPv4(std::string_view s) {
  IPv4 out{};
  size_t p = 0;
  for (int octet = 0; octet < 4; octet++) {
    if (octet > 0) {
      if (p >= s.size() || s[p] != '.') return std::nullopt;
      p++;
    }
    // At most three digits are read, so v stays below 1000. In "1234" the 4 is left over and fails
    // as a missing dot or as trailing text.
    size_t start = p;
    unsigned v = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && p - start < 3) v = v * 10 + (s[p++] - '0');
    size_t digits = p - start;
    // "010" is refused because some readers take a leading zero as octal and would get 8; a single
    // "0" is fine.
    if (digits == 0 || v > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[octet] = uint8_t(v);
  }
  if (p != s.size()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex groups of 1..4 digits, at most one "::" standing for one or more zero
// groups, optionally ending in a dotted IPv4 address. No zone.
std::optional<IPv6> parseIPv6(std::string_view s) {
  IPv6 out{};
  // Byte index in out where "::" stood, or -1 while none was seen. i counts bytes written and p
  // characters read.
  int ellipsis = -1;
  size_t i = 0, p = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    p = 2;
  }
  while (i < 16 && p < s.size()) {
    size_t start = p;
    // The digit loop has no limit of its own: a long run only shifts high bits out of the unsigned
    // v, and the check on digits then refuses it.
    unsigned v = 0;
    while (p < s.size() && hexValue(s[p]) >= 0) v = (v << 4) | unsigned(hexValue(s[p++]));
    if (p < s.size() && s[p] == '.') {
      // A dotted tail fills four bytes, so it must start at byte 12 or earlier. Its first octet
      // was just read as hex, hence the second reading from start.
      if (i > 12) return std::nullopt;
      auto v4 = parseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      for (uint8_t b : *v4) out[i++] = b;
      p = s.size();
      break;
    }
    size_t digits = p - start;
    if (digits == 0 || digits > 4) return std::nullopt;
    out[i++] = uint8_t(v >> 8);
    out[i++] = uint8_t(v);
    if (p == s.size()) break;
    if (s[p] != ':') return std::nullopt;
    p++;
    if (p < s.size() && s[p] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = int(i);
      p++;
    } else if (p == s.size()) {
      return std::nullopt;  // a lone trailing colon
    }
  }
  if (p != s.size()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    // Moves the bytes after "::" to the end and clears the gap. For "2001:db8::1", i = 6 and
    // ellipsis = 4, so n = 10: bytes 4 and 5 go to 14 and 15, and 4 to 13 become zero. Copying
    // from the back keeps overlapping bytes from being overwritten before they are moved.
    size_t n = 16 - i;
    for (size_t k = i; k-- > size_t(ellipsis);) out[k + n] = out[k];
    for (size_t k = size_t(ellipsis); k < size_t(ellipsis) + n; k++) out[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" standing for no group at all
  }
  return out;
}

bool isMappedIPv4(const IPv6& a) {
  for (int k = 0; k < 10; k++)
    if (a[k] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

std::string formatIPv4(const IPv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// RFC 5952: lower-case hex without leading zeros, the first longest run of
// two or more zero groups as "::", never a dotted tail.
std::string formatIPv6(const IPv6& a) {
  std::array<unsigned, 8> g{};
  for (int k = 0; k < 8; k++) g[k] = unsigned(a[2 * k]) << 8 | a[2 * k + 1];
  int bestStart = -1, bestLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      k++;
      continue;
    }
    int start = k;
    while (k < 8 && g[k] == 0) k++;
    // Only a strictly longer run replaces the best one, so the first wins a tie:
    // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. A single zero group is written as 0.
    if (k - start >= 2 && k - start > bestLen) bestStart = start, bestLen = k - start;
  }
  std::string out;
  for (int k = 0; k < 8; k++) {
    if (k == bestStart) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", g[k]);
  }
  return out;
}

base::Result<std::string> normalizeIPv4(const IPv4& a) {
  bool unspecified = a == IPv4{0, 0, 0, 0};
  bool multicast = a[0] >= 224 && a[0] <= 239;
  bool broadcast = a == IPv4{255, 255, 255, 255};
  if (unspecified || multicast || broadcast) return ErrRealmIPNotUnicast;
  return formatIPv4(a);
}

// ---- realms ---------------------------------------------------------------

bool isASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool validRealmID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDBytes || !isASCIIAlnum(id[0])) return false;
  for (char c : id.substr(1))
    if (!isASCIIAlnum(c) && c != '-' && c != '_') return false;
  return true;
}

// Besides control characters this covers the marks that reorder text and the two separators that
// break lines, since a name holding them could disturb the text shown around it.
bool forbiddenInName(uint32_t cp) {
  bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
              (cp >= 0x2066 && cp <= 0x2069);
  return control || bidi || cp == 0x2028 || cp == 0x2029;
}

// fmt::runtime turns off the compile-time check of the format, so a malformed string would throw
// only when the error is built.
base::Error realmError(const char* format, size_t position) {
  return base::newError(fmt::format(fmt::runtime(format), position));
}

base::Error validateRealm(const RealmDirectory& dir, size_t index) {
  const Realm& r = dir.Servers[index];
  size_t n = index + 1;
  if (!validRealmID(r.ID)) return realmError("第 {} 個區服的編號不正確", n);
  if (!validRealmName(r.Name)) return realmError("第 {} 個區服的名稱不正確", n);
  auto ip = NormalizeRealmIP(r.IP);
  // The address must already be in canonical form: "2001:DB8::1" normalizes to "2001:db8::1" and
  // is refused. The URL comparison below relies on this, since equal addresses then have equal
  // text.
  if (!ip || *ip != r.IP) return realmError("第 {} 個區服的 IP 位址不正確或未規範化", n);
  if (r.Port == 0) return realmError("第 {} 個區服的連接埠必須在 1 到 65535 之間", n);
  // Looks only at earlier realms, so the error names the later one of a pair. IDs that differ in
  // letter case are different.
  for (size_t k = 0; k < index; k++) {
    if (dir.Servers[k].ID == r.ID) return realmError("第 {} 個區服的編號重複", n);
  }
  std::string url = r.URL();
  for (size_t k = 0; k < index; k++) {
    if (dir.Servers[k].URL() == url)
      return realmError("第 {} 個區服的 IP 和連接埠與其他區服重複", n);
  }
  return {};
}

}  // namespace

std::string Realm::URL() const {
  if (IP.find(':') != std::string::npos) return fmt::format("https://[{}]:{}", IP, Port);
  return fmt::format("https://{}:{}", IP, Port);
}

std::string_view realmDirectorySigningLabel() {
  return {buildvalues::realmDirectoryContext, sizeof(buildvalues::realmDirectoryContext)};
}

base::Result<std::string> NormalizeRealmIP(std::string_view text) {
  // Text that is not valid UTF-8 is left untrimmed; the parsers take only ASCII digits, hex
  // letters, dots and colons, and so refuse it.
  std::string_view s = base::validUTF8(text) ? text::trimUnicodeSpace(text) : text;
  if (s.find('%') != std::string_view::npos) return ErrRealmIPNotAddress;
  if (s.find(':') == std::string_view::npos) {
    auto v4 = parseIPv4(s);
    if (!v4) return ErrRealmIPNotAddress;
    return normalizeIPv4(*v4);
  }
  auto v6 = parseIPv6(s);
  if (!v6) return ErrRealmIPNotAddress;
  const IPv6& a = *v6;
  if (isMappedIPv4(a)) return normalizeIPv4(IPv4{a[12], a[13], a[14], a[15]});
  if (a == IPv6{} || a[0] == 0xff) return ErrRealmIPNotUnicast;
  return formatIPv6(a);
}

bool validRealmName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || !base::validUTF8(name)) return false;
  if (text::hasSpaceAtEnds(name)) return false;
  size_t count = 0, i = 0;
  uint32_t cp = 0;
  while (base::nextCodePoint(name, i, cp)) {
    if (forbiddenInName(cp) || ++count > kMaxNameCodePoints) return false;
  }
  return true;
}

// The bounds are inclusive for issue and lifetime but not for expiry: an issue time exactly 300
// seconds after now passes, while an expiry equal to now fails.
base::Error validateRealmDirectoryTime(const base::Time& now, int64_t schema, uint64_t revision,
                                       const base::Time& issuedAt, const base::Time& expiresAt) {
  bool ok = schema == 1 && revision != 0 && !issuedAt.isZero() && expiresAt.after(issuedAt) &&
            expiresAt.after(now) && !issuedAt.after(now.addSeconds(kMaxFutureIssueSeconds)) &&
            !expiresAt.after(issuedAt.addSeconds(kMaxLifetimeSeconds));
  if (!ok) return base::newError("區服列表版本或有效期不正確");
  return {};
}

base::Error ValidateRealmDirectory(const base::Time& now, const RealmDirectory& d) {
  if (base::Error err =
          validateRealmDirectoryTime(now, d.Schema, d.Revision, d.IssuedAt, d.ExpiresAt))
    return err;
  if (d.Servers.size() > kMaxRealms)
    return base::newError(fmt::format("最多可以發布 {} 個區服", kMaxRealms));
  for (size_t i = 0; i < d.Servers.size(); i++) {
    if (base::Error err = validateRealm(d, i)) return err;
  }
  return {};
}

// Passes the directory's own IssuedAt as now to the content rules. The limit on future issue times
// then cannot fail, and the expiry only has to lie after the issue time and within 366 days of it.
base::Result<RealmDirectory> VerifyRealmDirectory(std::string_view data, std::string_view key) {
  // 1.
  if (key.size() != base::kEd25519PublicKeySize || data.empty() ||
      data.size() > kMaxRealmDirectoryBytes)
    return base::newError("區服列表大小或公鑰不正確");
  // 2.
  Envelope env;
  if (base::Error err = strict(data, env)) return err;
  // 3. The envelope too is held to its one written form, the payload in it
  // compact.
  Envelope canonicalEnv{{compactJSON(env.Payload.bytes)}, env.Signature};
  // White space around the whole envelope is trimmed first, so a final newline is accepted. White
  // space between members, another key order or an unescaped "<" inside the payload makes the
  // bytes differ and is refused.
  if (!isCanonical(trimJSONSpace(data), canonicalEnv))
    return base::newError("區服列表封裝格式不正確");
  // 4.
  auto signature = base::base64Decode(env.Signature);
  if (!signature || signature->size() != base::kEd25519SignatureSize)
    return base::newError("區服列表簽名無效");
  // 5.
  std::string message(realmDirectorySigningLabel());
  message += env.Payload.bytes;
  if (!base::ed25519Verify(key, message, *signature)) return base::newError("區服列表簽名無效");
  // 6.
  RealmDirectory d;
  if (base::Error err = strict(env.Payload.bytes, d)) return err;
  // 7.
  if (d.Servers.null || !isCanonical(env.Payload.bytes, d))
    return base::newError("區服列表格式不正確");
  // 8.
  if (base::Error err = ValidateRealmDirectory(d.IssuedAt, d)) return err;
  return d;
}

base::Result<RealmDirectory> ParseAndVerifyRealmDirectory(std::string_view data,
                                                          std::string_view key,
                                                          const base::Time& now) {
  // Only the time rule is run again afterwards, because the checks on the realms do not depend on
  // now.
  auto d = VerifyRealmDirectory(data, key);
  if (!d) return d.error();
  if (base::Error err =
          validateRealmDirectoryTime(now, d->Schema, d->Revision, d->IssuedAt, d->ExpiresAt))
    return err;
  return d;
}

}  // namespace launchercontrol210
