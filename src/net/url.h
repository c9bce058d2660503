// The parts of an https URL the client needs, parsed with Boost.URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

struct HttpsUrl {
  // Without brackets for IPv6; DNS names in lower case.
  std::string host;
  bool ipLiteral = false;
  uint16_t port = 443;
  bool explicitPort = false;
  // Path and query exactly as written (a bare "?" kept), "/" when the path is
  // empty; the fragment is dropped.
  std::string target;

  // "host:port" with brackets for IPv6 and the port always present: the key
  // of the connection pool and of ClientOptions::connectTo.
  std::string authority() const;
  // The Host header: the host (bracketed for IPv6) and the port only when
  // the URL names one.
  std::string hostHeader() const;
};

// Parses an absolute https URL. Fails for another scheme, no or an empty
// host, user info, port 0 or out of range, or text that is not a URL.
base::Result<HttpsUrl> parseHttpsUrl(std::string_view url);

}  // namespace net
