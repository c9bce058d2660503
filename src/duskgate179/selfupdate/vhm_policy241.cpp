#include "duskgate179/selfupdate/vhm_policy241.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "clientdist/manifest.h"
#include "duskgate179/startup/build_settings.h"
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
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  const auto& u = *parsed;
  const std::string& host = buildSettings().managedCDNHost;
  // A build without a managed host has no managed CDN URL at all.
  if (host.empty()) return false;
  if (u.scheme() != "https" || !u.has_authority() || u.has_userinfo() || u.has_port() ||
      u.has_query() || u.has_fragment()) {
    return false;
  }
  if (u.host_type() != boost::urls::host_type::name || u.encoded_host() != host) return false;
  std::string_view path = u.encoded_path();
  // The pattern admits no "%", so the written path is its own decoding.
  if (!RE2::FullMatch(re2::StringPiece(path.data(), path.size()), cdnPathPattern())) return false;
  if (platform::cleanPath(path) != path) return false;
  if (text != "https://" + host + std::string(path)) return false;
  return !executableRequired || endsWithExe(path);
}

bool isLauncherDigest241(std::string_view text) { return clientdist::IsDigest(text); }

}  // namespace duskgate
