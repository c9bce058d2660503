#include "net/url.h"

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace net {

namespace {

bool validHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

base::Result<std::string> hostOf(const boost::urls::url_view& u, std::string_view raw) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return std::string(u.host_address());
    case boost::urls::host_type::name: {
      std::string h = lowerAscii(u.host_name());
      if (!validHostName(h))
        return base::errorf("URL {} has an invalid host name", base::quote(raw));
      return h;
    }
    default:
      return base::errorf("URL {} has no usable host", base::quote(raw));
  }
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

base::Result<HttpsUrl> parseHttpsUrl(std::string_view raw) {
  auto parsed = boost::urls::parse_uri(raw);
  if (!parsed) return base::errorf("parse URL {}: {}", base::quote(raw), parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  if (lowerAscii(std::string(u.scheme())) != "https") {
    return base::errorf("URL {}: unsupported scheme {}", base::quote(raw), base::quote(u.scheme()));
  }
  if (u.has_userinfo()) return base::errorf("URL {} has user info", base::quote(raw));
  HttpsUrl out;
  base::Result<std::string> host = hostOf(u, raw);
  if (!host) return host.error();
  out.host = std::move(*host);
  out.ipLiteral = u.host_type() != boost::urls::host_type::name;
  if (u.has_port() && !u.port().empty()) {
    // port_number() is 0 when the digits do not fit 16 bits.
    if (u.port_number() == 0) return base::errorf("URL {} has an invalid port", base::quote(raw));
    out.port = u.port_number();
    out.explicitPort = true;
  }
  std::string_view target = u.encoded_target();
  if (target.empty() || target.front() != '/') {
    out.target = "/" + std::string(target);
  } else {
    out.target = std::string(target);
  }
  return out;
}

}  // namespace net
