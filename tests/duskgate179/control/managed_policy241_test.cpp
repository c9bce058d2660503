/*
 * Runs validateManagedVHMPolicy241 on small documents under scoped build settings and compares the
 * error text. In a managed build the one mirror must lie on the configured CDN host, and an
 * update, if there is one, must be an .exe there. Outside a managed build the same kind of
 * document passes.
 */
#include "duskgate179/control/managed_policy241.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "duskgate179/startup/build_settings.h"

namespace duskgate {
namespace {

using launchercontrol210::Document;
using launchercontrol210::Update;

// The CDN host is set in both cases, so the two tests differ in the managed flag alone.
BuildSettings settings(bool managed) {
  BuildSettings s = BuildSettings::compiled();
  s.managedCDNHost = "cdn.example.com";
  s.vhmManaged = managed ? "1" : "";
  return s;
}

Document document(std::vector<std::string> mirrors, const char* updateURL) {
  Document d;
  d.Mirrors = std::move(mirrors);
  // A null pointer means no update, which is accepted. An empty string makes an update with an
  // empty address, which is refused.
  if (updateURL) {
    auto u = std::make_shared<Update>();
    u->URL = updateURL;
    d.Launcher = u;
  }
  return d;
}

constexpr const char* kNoRoute = "遠端設定沒有提供有效的單一 CDN 下載線路";
constexpr const char* kBadUpdate = "遠端設定提供了無效的登入器更新地址";

TEST(ValidateManagedVHMPolicy241, HoldsMirrorsAndUpdateToTheManagedCDN) {
  ScopedBuildSettings scoped(settings(true));
  // Two mirrors fail even when both are on the CDN host. The file ending ignores case, as
  // DuskGate.EXE passes.
  struct Case {
    std::vector<std::string> mirrors;
    const char* updateURL;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {{"https://cdn.example.com/webroot"}, nullptr, nullptr},
      {{"https://cdn.example.com/webroot"}, "https://cdn.example.com/l/DuskGate.EXE", nullptr},
      {{}, nullptr, kNoRoute},
      {{"https://cdn.example.com/webroot", "https://cdn.example.com/other"}, nullptr, kNoRoute},
      {{"https://mirror.example.org/webroot"}, nullptr, kNoRoute},
      {{"https://cdn.example.com/webroot/"}, nullptr, kNoRoute},
      // the mirror is checked first
      {{"https://mirror.example.org/webroot"}, "https://elsewhere.example/a.exe", kNoRoute},
      {{"https://cdn.example.com/webroot"}, "https://cdn.example.com/l/launcher.zip", kBadUpdate},
      {{"https://cdn.example.com/webroot"}, "https://elsewhere.example/a.exe", kBadUpdate},
      {{"https://cdn.example.com/webroot"}, "", kBadUpdate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mirrors.empty() ? "(no mirror)" : c.mirrors[0]);
    base::Error err = validateManagedVHMPolicy241(document(c.mirrors, c.updateURL));
    if (c.want)
      EXPECT_EQ(err.message(), c.want);
    else
      EXPECT_FALSE(err) << err.message();
  }
}

TEST(ValidateManagedVHMPolicy241, AcceptsAnythingOutsideAManagedBuild) {
  ScopedBuildSettings scoped(settings(false));
  // No mirror and a .zip on a foreign host would break both rules in a managed build.
  EXPECT_FALSE(validateManagedVHMPolicy241(document({}, "https://elsewhere.example/a.zip")));
}

}  // namespace
}  // namespace duskgate
