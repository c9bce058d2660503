// URLs: whatever net::parseHttpsUrl accepts prints back (scheme, host, port,
// target) to a URL that parses to the same parts and prints the same again,
// and a host is only called an IP literal when it is one in full. The URL
// rules of the signed documents and of the player links run on the same
// input.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "duskgate179/control/player_links.h"
#include "fuzz_key.h"
#include "launchercontrol210/control210.h"
#include "net/url.h"

namespace {

using fuzzing::fault;

std::string print(const net::HttpsUrl& u) { return "https://" + u.hostHeader() + u.target; }

bool sameParts(const net::HttpsUrl& a, const net::HttpsUrl& b) {
  return a.host == b.host && a.ipLiteral == b.ipLiteral && a.port == b.port &&
         a.explicitPort == b.explicitPort && a.target == b.target;
}

bool ipAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void roundTrip(std::string_view text) {
  auto u = net::parseHttpsUrl(text);
  if (!u) return;
  if (u->host.empty() || u->port == 0 || u->target.empty() || u->target.front() != '/')
    fault("a parsed URL lacks a host, port or target");
  if (u->ipLiteral && !ipAddress(u->host)) fault("a host called an IP literal is not one in full");
  if (!u->explicitPort && u->port != 443) fault("a URL without a port does not use 443");
  (void)u->authority();
  const std::string printed = print(*u);
  auto again = net::parseHttpsUrl(printed);
  if (!again) {
    std::fprintf(stderr, "printed: %s\n%s\n", printed.c_str(), again.error().message().c_str());
    fault("a printed URL does not parse");
  }
  if (!sameParts(*u, *again)) {
    std::fprintf(stderr, "printed: %s\n", printed.c_str());
    fault("a printed URL parses to other parts");
  }
  if (print(*again) != printed) fault("a printed URL prints differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  roundTrip(text);
  (void)launchercontrol210::validURL(text);
  if (duskgate::validPlayerLink(text) && !text.empty() && !text.starts_with("https://"))
    fault("a player link that is not https");
  return 0;
}
