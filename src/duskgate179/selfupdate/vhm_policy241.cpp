#include "duskgate179/selfupdate/vhm_policy241.h"

#include <re2/re2.h>

#include "base/text.h"
#include "clientdist/manifest.h"
#include "duskgate179/startup/build_settings.h"
#include "net/url.h"
#include "platform/path.h"

namespace duskgate {
namespace {

const RE2& cdnPathPattern() {
  static const RE2 re("^(/[A-Za-z0-9._~-]+)+$");
  return re;
}

bool endsWithExe(std::string_view path) {
  return path.size() >= 4 && base::equalFold(path.substr(path.size() - 4), ".exe");
}

}  // namespace

bool vhmCDNURL241(std::string_view text, bool executableRequired) {
  if (text.size() > 2048) return false;
  const std::string& host = buildSettings().managedCDNHost;
  // A build without a managed host has no managed CDN URL at all.
  if (host.empty()) return false;
  auto u = net::parseHttpsUrl(text);
  if (!u || u->ipLiteral || u->writtenAuthority != host || u->query || u->fragment) return false;
  const std::string& path = u->writtenPath;
  // The pattern admits no "%", so the written path is its own decoding.
  if (!RE2::FullMatch(re2::StringPiece(path.data(), path.size()), cdnPathPattern())) return false;
  if (platform::cleanPath(path) != path) return false;
  // The scheme in lower case, and nothing written in another form.
  if (text != "https://" + host + path) return false;
  return !executableRequired || endsWithExe(path);
}

bool isLauncherDigest241(std::string_view text) { return clientdist::IsDigest(text); }

}  // namespace duskgate
