/*
 * Checks the rules of three-route mode without a network: when the mode is on, which endpoint and
 * package URLs are accepted, which policies count as valid, and which revision an old cache
 * contributes as a floor. Tests that depend on the mode set it through a ScopedBuildSettings made
 * by withSequence, where sequence 254 puts the build in the mode and 250 leaves it outside. The
 * policies are variants of one stock document made by small helpers.
 */
#include "duskgate179/control/three_routes251.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "duskgate179/startup/build_settings.h"
#include "support/korrin_policies.h"
#include "support/temp_dir.h"
#include "support/test_signer.h"

namespace duskgate {
namespace {

using launchercontrol210::Document;
using launchercontrol210::Update;

BuildSettings withSequence(std::string sequence, std::string threeRoutes = "1") {
  BuildSettings s = BuildSettings::compiled();
  s.vhmManaged = "1";
  s.vhmThreeRoutes = std::move(threeRoutes);
  s.launcherSequence = std::move(sequence);
  return s;
}

// d is taken by value and the Update is copied, so the caller's document keeps its URL. d must
// have a Launcher, since it is dereferenced.
Document withUpdateURL(Document d, std::string url) {
  Update u = *d.Launcher;
  u.URL = std::move(url);
  d.Launcher = std::make_shared<const Update>(u);
  return d;
}

// A single-CDN policy of the managed build without three routes.
Document managedPolicy(uint64_t revision) {
  Document d = testsupport::officialPolicy();
  d.Revision = revision;
  d.Mirrors = std::vector<std::string>{defaultCDNRoute()};
  return withUpdateURL(d, "https://" + buildSettings().managedCDNHost + "/launchers/L-255.exe");
}

// The three-route switch has to be the exact text "1", so "true" counts as off. A sequence that is
// not a number, such as x251, turns the mode off rather than failing, and 250 itself is still
// outside.
TEST(ThreeUpdates, NeedsBothSwitchesAndASequenceAbove250) {
  struct Case {
    std::string sequence, threeRoutes;
    bool want;
  } cases[] = {{"250", "1", false},
               {"251", "1", true},
               {"254", "", false},
               {"x251", "1", false},
               {"251", "true", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sequence + "/" + c.threeRoutes);
    ScopedBuildSettings s(withSequence(c.sequence, c.threeRoutes));
    EXPECT_EQ(threeUpdates251(), c.want);
  }
}

// The URL is matched as written, not after normalising. %79 would decode to y and give the right
// path, yet it is refused, and so are an empty query, an empty fragment and an uppercase scheme.
// For an accepted URL the version becomes v2 while host and port stay; a v2 URL comes back
// unchanged.
TEST(UpdateEndpoint, RewritesOnlyTheTwoPolicyPathsInTheirWrittenForm) {
  struct Case {
    std::string url, want;  // want empty: refused
  } cases[] = {
      {"https://control.test/launcher/v1/policy", "https://control.test/launcher/v2/policy"},
      {"https://control.test:8443/launcher/v2/policy",
       "https://control.test:8443/launcher/v2/policy"},
      {"https://control.test/launcher/v1/policy?x=1", ""},
      {"https://control.test/launcher/v1/policy?", ""},
      {"https://control.test/launcher/v1/policy/", ""},
      {"https://control.test/launcher/v1/polic%79", ""},
      {"https://control.test/launcher/v1/policy#", ""},
      {"HTTPS://control.test/launcher/v1/policy", ""},
      {"https://control.test/launcher/v3/policy", ""},
      {"http://control.test/launcher/v1/policy", ""},
      {"https://u@control.test/launcher/v1/policy", ""},
      {"https://203.0.113.9.sslip.io/launcher/v1/policy",
       "https://203.0.113.9.sslip.io/launcher/v2/policy"},
      {"https://control.test:8443launcher/v1/policy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = updateEndpoint251(c.url);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "invalid launcher policy endpoint");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The limit is 255 characters for the file name with its extension: 251 letters plus .exe make 255
// and pass, 252 make 256 and fail. The name also may not begin with a dash, hold an escape, a
// space or a subdirectory, or consist of the extension alone.
TEST(PackageURL, AcceptsOnlyPlainExecutableNamesOnRouteRootOne) {
  const std::string base = routeRoot(1) + "/launchers/";
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {base + "VHM-Launcher_2.5~1.exe", true},
      {base + "a.exe", true},
      {base + ".exe", false},
      {base + "L-255.EXE", false},
      {base + "-L.exe", false},
      {base + "sub/L.exe", false},
      {base + "L 255.exe", false},
      {base + "L%41.exe", false},
      {base + std::string(251, 'a') + ".exe", true},
      {base + std::string(252, 'a') + ".exe", false},
      {routeRoot(2) + "/launchers/L-255.exe", false},
      {routeRoot(1) + "/launcher/L-255.exe", false},
  };
  ScopedBuildSettings s(withSequence("254"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(v2PackageURL251(c.url), c.want);
    EXPECT_EQ(allowedUpdateURL251(c.url), c.want);
  }
  // Outside three-route mode only the managed CDN serves executables.
  ScopedBuildSettings older(withSequence("250"));
  EXPECT_FALSE(allowedUpdateURL251(base + "L-255.exe"));
  EXPECT_TRUE(allowedUpdateURL251("https://" + buildSettings().managedCDNHost + "/L-255.exe"));
}

// Mirrors must equal roots 1, 2, 3 in order and byte for byte, so one trailing slash on the third
// is enough to fail. A policy without an update has no package URL to check and passes.
TEST(ActivePolicy, ThreeRouteModeWantsTheRootsInOrderAndARouteOnePackage) {
  ScopedBuildSettings s(withSequence("254"));
  const Document good = testsupport::officialPolicy();
  Document swapped = good;
  swapped.Mirrors = std::vector<std::string>{routeRoot(2), routeRoot(1), routeRoot(3)};
  Document slash = good;
  slash.Mirrors = std::vector<std::string>{routeRoot(1), routeRoot(2), routeRoot(3) + "/"};
  Document noUpdate = good;
  noUpdate.Launcher = nullptr;
  struct Case {
    const char* name;
    Document d;
    bool ok;
  } cases[] = {
      {"roots in order", good, true},
      {"no update", noUpdate, true},
      {"other order", swapped, false},
      {"not byte-identical", slash, false},
      {"package on route 2", withUpdateURL(good, routeRoot(2) + "/launchers/L-255.exe"), false},
      {"managed policy", managedPolicy(3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = validateActivePolicy251(c.d);
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "登入器更新線路與簽名設定不相符");
    }
  }
  ScopedBuildSettings older(withSequence("250"));
  EXPECT_TRUE(validateActivePolicy251(good)) << "outside the mode the managed rules apply";
  EXPECT_FALSE(validateActivePolicy251(managedPolicy(3)));
}

// managedSame and managedPolicy(3) differ in Sequence alone, yet in the mode just the one with
// 254, the build's own number, is accepted. Outside the mode the CDN policy passes without that
// match and the three-route policy is refused. Unlike in validateActivePolicy251, a policy with no
// update is refused.
TEST(NativeEnvelope, DecidesWhichVerifiedPolicyMayUpdateTheShell) {
  const Document three = testsupport::officialPolicy();
  Document managedSame = managedPolicy(3);
  {
    Update u = *managedSame.Launcher;
    u.Sequence = 254;
    managedSame.Launcher = std::make_shared<const Update>(u);
  }
  Document none = three;
  none.Launcher = nullptr;
  struct Case {
    const char* name;
    std::string sequence;
    Document d;
    bool want;
  } cases[] = {
      {"three-route policy in the mode", "254", three, true},
      {"three-route policy outside", "250", three, false},
      {"CDN update outside the mode", "250", managedPolicy(3), true},
      {"CDN update of another sequence in the mode", "254", managedPolicy(3), false},
      {"CDN update of the build's own sequence", "254", managedSame, true},
      {"no update", "254", none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedBuildSettings s(withSequence(c.sequence));
    EXPECT_EQ(validNativeEnvelope251(c.d), c.want);
  }
}

// The floor is 0, not an error, when the file is missing, signed by another key, or holds a policy
// that is not the managed kind even though its signature is good.
TEST(LegacyFloor, ReadsTheRevisionOfAVerifiedManagedV1Cache) {
  ScopedBuildSettings s(withSequence("254"));
  testsupport::TempDir dir;
  testsupport::TestSigner signer;
  launcherConfig cfg;
  cfg.UserDir = dir.path();
  cfg.ControlURL = "https://control.test/launcher/v1/policy";
  cfg.ControlKey = "key text";
  const std::string path = controlPolicyCachePath251(cfg, cfg.ControlURL);
  // 21 is the length of "/launcher-control210/" with both slashes.
  ASSERT_EQ(path.substr(0, dir.path().size() + 21), dir.path() + "/launcher-control210/");
  const std::string rel = path.substr(dir.path().size() + 1);

  EXPECT_EQ(legacyPolicyFloor251(signer.publicKey(), cfg), 0u) << "no cache";
  dir.writeFile(rel, testsupport::signedPolicy(signer, managedPolicy(7)));
  EXPECT_EQ(legacyPolicyFloor251(signer.publicKey(), cfg), 7u);
  testsupport::TestSigner other;
  EXPECT_EQ(legacyPolicyFloor251(other.publicKey(), cfg), 0u) << "another key";
  dir.writeFile(rel, testsupport::signedPolicy(signer, testsupport::officialPolicy()));
  EXPECT_EQ(legacyPolicyFloor251(signer.publicKey(), cfg), 0u) << "not a managed policy";
  // The version-2 URL names another cache file.
  EXPECT_NE(controlPolicyCachePath251(cfg, "https://control.test/launcher/v2/policy"), path);
}

}  // namespace
}  // namespace duskgate
