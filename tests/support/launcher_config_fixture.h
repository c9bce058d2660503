// Launcher configurations for tests: a text that loads, build values under
// which the configured routes stand, and an environment variable set for a
// test's lifetime.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "duskgate179/startup/build_settings.h"
#include "support/temp_dir.h"

namespace testsupport {

// Sets (or, with nullopt, unsets) one environment variable for the
// fixture's lifetime and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    set(value);
  }
  ~ScopedEnv() { set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_.c_str(), v->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> saved_;
};

inline constexpr std::string_view kTestManifestKeyHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The compiled build values with every route restriction off, so the
// configured Mirrors are the ones validated.
inline duskgate::BuildSettings plainRouteBuild() {
  duskgate::BuildSettings s = duskgate::BuildSettings::compiled();
  s.vhmManaged.clear();
  s.vhmThreeRoutes.clear();
  s.vhmCDNOnly.clear();
  s.builtinManifestKey.clear();
  s.builtinLauncherConfig.clear();
  return s;
}

// One JSON object that loads under plainRouteBuild: install root and user
// data below dir, the test release key, one route. `extra` members come last,
// so they replace the same keys (the last duplicate wins).
inline std::string launcherConfigText(const TempDir& dir, std::string_view extra = "") {
  std::string text = "{\"ManifestKey\":\"" + std::string(kTestManifestKeyHex) +
                     "\",\"InstallRoot\":\"" + dir.join("game") + "\",\"UserDir\":\"" +
                     dir.join("user") + "\",\"Mirrors\":[\"https://a.example/webroot\"]";
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

}  // namespace testsupport
