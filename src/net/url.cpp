#include "net/url.h"

#include <algorithm>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/encoding.h"
#include "base/text.h"

// The URL is split here rather than by Boost.URL's URI rule, which in this
// version ends a dotted-quad host at its fourth number ("203.0.113.5.sslip.io"
// becomes an address and a path) and lets a port run into the path without a
// "/" ("h:8443abc", "h:1:2"). Addresses and escapes are still read by
// Boost.URL, one piece at a time.

namespace net {

namespace {

constexpr size_t kMaxHostBytes = 253;

base::Error bad(std::string_view raw, std::string_view why) {
  return base::errorf("URL {} {}", base::quote(raw), why);
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// s[i] is a "%" followed by two hexadecimal digits.
bool completeEscape(std::string_view s, size_t i) {
  return i + 2 < s.size() && base::isHexDigit(s[i + 1]) && base::isHexDigit(s[i + 2]);
}

bool escapesComplete(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (!completeEscape(s, i)) return false;
  }
  return true;
}

std::string decoded(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  return pct ? pct->decode() : std::string(s);
}

// What a request line carries as it stands: RFC 3986 path and query
// characters, and escapes already complete.
bool keptInTarget(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c == '%') return completeEscape(s, i);
  return isAlnum(c) ||
         std::string_view("-._~!$&'()*+,;=:@/?").find(char(c)) != std::string_view::npos;
}

void appendTarget(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (keptInTarget(s, i)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// A final label of digits (or 0x and hex digits) makes the system resolver
// read the whole name as an address.
bool numericLastLabel(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string_view label = name.substr(name.rfind('.') + 1);
  if (label.empty()) return false;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    label.remove_prefix(2);
    return std::all_of(label.begin(), label.end(), base::isHexDigit);
  }
  return std::all_of(label.begin(), label.end(), isDigit);
}

bool validHostName(std::string_view h) {
  if (h.empty() || h.size() > kMaxHostBytes) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.' || c == '_';
  });
}

base::Error readBracketedHost(std::string_view raw, std::string_view written, HttpsUrl& out) {
  std::string_view inner = written.substr(1, written.size() - 2);
  // No zone identifier and no future address form: neither can be dialled.
  if (!boost::urls::parse_ipv6_address(inner)) return bad(raw, "has an invalid IPv6 address");
  out.host = base::asciiLower(inner);
  out.ipLiteral = true;
  return {};
}

// The host is classed after its escapes are decoded, so "7.0.0.%33" is the
// address 7.0.0.3 everywhere it is used.
base::Error readHost(std::string_view raw, std::string_view written, HttpsUrl& out) {
  if (written.empty()) return bad(raw, "has no host");
  if (written.front() == '[') return readBracketedHost(raw, written, out);
  for (size_t i = 0; i < written.size(); i++) {
    unsigned char c = written[i];
    bool ok = c == '%' ? completeEscape(written, i)
                       : isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return bad(raw, "has an invalid host name");
  }
  std::string host = base::asciiLower(decoded(written));
  if (!validHostName(host)) return bad(raw, "has an invalid host name");
  out.ipLiteral = bool(boost::urls::parse_ipv4_address(host));
  if (!out.ipLiteral && numericLastLabel(host))
    return bad(raw, "has a host that is neither a name nor an address");
  out.host = std::move(host);
  return {};
}

base::Error readPort(std::string_view raw, std::string_view digits, HttpsUrl& out) {
  if (digits.empty()) return {};  // "host:" is the default port
  uint32_t port = 0;
  for (char c : digits) {
    if (!isDigit(c)) return bad(raw, "has an invalid port");
    port = port * 10 + uint32_t(c - '0');
    if (port > 65535) return bad(raw, "has an invalid port");
  }
  if (port == 0) return bad(raw, "has an invalid port");
  out.port = uint16_t(port);
  out.explicitPort = true;
  return {};
}

// authority = host [":" port], the host possibly in brackets.
base::Error readAuthority(std::string_view raw, std::string_view authority, HttpsUrl& out) {
  if (authority.find('@') != std::string_view::npos) return bad(raw, "has user info");
  size_t hostEnd = authority.find(':');
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad(raw, "has an unclosed IPv6 address");
    hostEnd = close + 1;
    if (hostEnd < authority.size() && authority[hostEnd] != ':')
      return bad(raw, "has text after its IPv6 address");
  }
  hostEnd = std::min(hostEnd, authority.size());
  if (base::Error err = readHost(raw, authority.substr(0, hostEnd), out)) return err;
  if (hostEnd == authority.size()) return {};
  return readPort(raw, authority.substr(hostEnd + 1), out);
}

// path [ "?" query ] [ "#" fragment ]; the query alone may hold a "%" that
// starts no escape (links are pasted with them), which target escapes.
base::Error readTail(std::string_view raw, std::string_view tail, HttpsUrl& out) {
  size_t hash = tail.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(tail.substr(hash + 1));
    tail = tail.substr(0, hash);
  }
  size_t mark = tail.find('?');
  if (mark != std::string_view::npos) {
    out.query = std::string(tail.substr(mark + 1));
    tail = tail.substr(0, mark);
  }
  out.writtenPath = std::string(tail);
  if (!escapesComplete(out.writtenPath) || (out.fragment && !escapesComplete(*out.fragment)))
    return bad(raw, "has an incomplete percent escape");
  appendTarget(out.target, out.writtenPath.empty() ? "/" : out.writtenPath);
  if (out.query) {
    out.target += '?';
    appendTarget(out.target, *out.query);
  }
  return {};
}

base::Error checkCharacters(std::string_view raw) {
  if (!base::validUTF8(raw)) return bad(raw, "is not valid UTF-8");
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return bad(raw, "holds a control character");
    if (c == '\\') return bad(raw, "holds a backslash");
  }
  if (base::hasSpaceAtEnds(raw)) return bad(raw, "has white space at an end");
  return {};
}

}  // namespace

std::string HttpsUrl::authority() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string HttpsUrl::hostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (explicitPort) h += fmt::format(":{}", port);
  return h;
}

std::string HttpsUrl::path() const { return decoded(writtenPath); }

base::Result<HttpsUrl> parseHttpsUrl(std::string_view raw) {
  if (base::Error err = checkCharacters(raw)) return err;
  size_t colon = raw.find(':');
  std::string_view scheme = raw.substr(0, colon);
  if (colon == std::string_view::npos || !base::equalFoldASCII(scheme, "https"))
    return base::errorf("URL {}: unsupported scheme {}", base::quote(raw), base::quote(scheme));
  std::string_view rest = raw.substr(colon + 1);
  // Without "//" the text after the scheme is an opaque part.
  if (!rest.starts_with("//")) return bad(raw, "has no authority");
  rest.remove_prefix(2);
  size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  HttpsUrl out;
  out.writtenAuthority = std::string(rest.substr(0, authorityEnd));
  if (base::Error err = readAuthority(raw, out.writtenAuthority, out)) return err;
  if (base::Error err = readTail(raw, rest.substr(authorityEnd), out)) return err;
  return out;
}

}  // namespace net
