// The one reading of an https URL for everything the launcher reads or
// fetches: routes, links, control and update locations, the test server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

struct HttpsUrl {
  // Decoded: DNS names in lower case, IPv6 without brackets.
  std::string host;
  // The whole decoded host is an IPv4 or IPv6 address.
  bool ipLiteral = false;
  uint16_t port = 443;
  bool explicitPort = false;
  // The request target: path and query with every byte a request line
  // cannot carry percent-escaped (escapes already written are kept, a bare
  // "?" too), "/" when the path is empty; the fragment is dropped. Parsing
  // "https://" + hostHeader() + target gives the same target again.
  std::string target;

  // The parts as written, for rules about how a URL is spelt.
  std::string writtenAuthority;         // host and port, exactly as in the text
  std::string writtenPath;              // empty when the URL has no path
  std::optional<std::string> query;     // without the "?"; empty for a bare "?"
  std::optional<std::string> fragment;  // without the "#"

  // "host:port" with brackets for IPv6 and the port always present: the key
  // of the connection pool and of ClientOptions::connectTo.
  std::string authority() const;
  // The Host header: the host (bracketed for IPv6) and the port only when
  // the URL names one.
  std::string hostHeader() const;
  // writtenPath with its escapes decoded.
  std::string path() const;
};

// Parses an absolute https URL: the scheme in any letter case, "//", then
// the authority up to the first "/", "?" or "#", and nothing between the
// authority and the path. Refused:
//  - invalid UTF-8, a control character, a backslash, white space at
//    either end;
//  - another scheme, no authority (an opaque form), user information;
//  - a host that is empty, not a DNS name (letters, digits, "-", "_", ".")
//    or IP address after decoding its escapes, an IPv6 zone or future
//    form, or a name whose last label is a number (the resolver would take
//    it for an address the certificate check does not see);
//  - a port that is not all digits or not 1..65535 (an empty port is the
//    default one);
//  - a "%" not followed by two hexadecimal digits, except in the query.
// Other characters (spaces, "|", "{", UTF-8 text...) are accepted in the
// path, query and fragment and escaped in target.
base::Result<HttpsUrl> parseHttpsUrl(std::string_view url);

}  // namespace net
