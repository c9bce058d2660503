/*
 * Checks how the launcher picks, stores and orders its download routes under different build
 * settings: three fixed routes, a configured mirror list with an automatic entry, or a single
 * managed route. The fixtures install the build settings, point a launcher at a temporary folder
 * and drive it through selectDownloadRoute. A choice lives both in a file and in selectedMirror,
 * so the tests compare the two after accepted and refused selections. The later tests cover mirror
 * ordering, pausing a download and the pair of hosts that back each other up.
 */
#include "duskgate179/startup/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/settings.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::TempDir;
using Options = std::vector<downloadOption>;
using List = std::vector<std::string>;

// These addresses are https, a host from settingsWith and /webroot. The checks compare whole
// strings, so a host changed here must change there too.
const std::string kRoot1 = "https://r1.example.test/webroot";
const std::string kRoot2 = "https://r2.example.test/webroot";
const std::string kRoot3 = "https://r3.example.test/webroot";
const std::string kStorage = "https://bucket.storage.example.test/webroot";
const std::string kCDN = "https://cdn.example.test/webroot";

// Starts from the compiled settings and overrides the flags, hosts and codes these tests depend
// on. Flags are the strings "1" and "0". Route 3 gets a host but no code, which is why its label
// below carries none.
BuildSettings settingsWith(bool managed, bool threeRoutes, bool cdnOnly) {
  BuildSettings s = BuildSettings::compiled();
  s.vhmManaged = managed ? "1" : "0";
  s.vhmThreeRoutes = threeRoutes ? "1" : "0";
  s.vhmCDNOnly = cdnOnly ? "1" : "0";
  s.route1Host = "r1.example.test";
  s.route1Code = "R1";
  s.route2Host = "r2.example.test";
  s.route2Code = "R2";
  s.route3Host = "r3.example.test";
  s.managedCDNHost = "cdn.example.test";
  s.objectStorageHost = "bucket.storage.example.test";
  return s;
}

// The route code from settingsWith sits inside the label, so "R1" yields "R1台灣專線" after the
// separator. Changing a code there breaks these constants.
const std::string kLabel1 = "線路 1 \u00b7 R1台灣專線";
const std::string kLabel2 = "線路 2 \u00b7 R2台灣備用";
const std::string kLabel3 = "線路 3 \u00b7 大陸專線";

class ThreeRoutes : public ::testing::Test {
 protected:
  ThreeRoutes() : settings_(settingsWith(true, true, false)) { l_.cfg.UserDir = dir_.path(); }
  // Reads the raw stored value without loadDownloadRoute, so a test sees the index "2" and not the
  // address it maps to.
  std::string stored() { return readLauncherSetting(dir_.join(std::string(kThreeRouteFileName))); }

  // Declared before the launcher, so the settings are in force while l_ is built and are taken
  // down after it is destroyed.
  ScopedBuildSettings settings_;
  TempDir dir_;
  launcher l_;
};

// A route value must match exactly. "01", "+1" and " 1" would pass a lenient number parser, and
// "3" is one past the last route; they give an empty address.
TEST_F(ThreeRoutes, OnlyCanonicalIndexesNameARoute) {
  struct Case {
    std::string value, want;
  } cases[] = {{"0", kRoot1}, {"1", kRoot2}, {"2", kRoot3}, {"3", ""},  {"01", ""}, {"00", ""},
               {"+1", ""},    {" 1", ""},    {"1 ", ""},    {"-0", ""}, {"", ""},   {"auto", ""}};
  for (const auto& c : cases) EXPECT_EQ(vhmGameRouteAddress(c.value), c.want) << c.value;
}

TEST_F(ThreeRoutes, OptionsLabelsAndOrderFollowTheSelectedRoute) {
  // Selecting route 3 gives 3, 2, 1 and not 3, 1, 2, so this order is more than moving the choice
  // to the front as orderedMirrors does. An empty or unknown selection falls back to route 1.
  struct Case {
    std::string selected;
    int selectedIndex;
    List order;
  } cases[] = {
      {kRoot1, 0, {kRoot1, kRoot2, kRoot3}},   {kRoot2, 1, {kRoot2, kRoot1, kRoot3}},
      {kRoot3, 2, {kRoot3, kRoot2, kRoot1}},   {"", 0, {kRoot1, kRoot2, kRoot3}},
      {kStorage, 0, {kRoot1, kRoot2, kRoot3}},
  };
  for (const auto& c : cases) {
    // The options stay in the order 0, 1, 2 whatever is selected; just the Selected flag moves.
    Options want{{"0", kLabel1, false}, {"1", kLabel2, false}, {"2", kLabel3, false}};
    want[size_t(c.selectedIndex)].Selected = true;
    // The configured mirrors play no part in a three-route build.
    EXPECT_EQ(routeOptions({kStorage}, c.selected), want) << c.selected;
    EXPECT_EQ(vhmOrderedGameMirrors(c.selected), c.order) << c.selected;
    l_.selectedMirror = c.selected;
    EXPECT_EQ(l_.contentMirrors({kStorage}), c.order) << c.selected;
  }
  EXPECT_EQ(vhmGameRouteLabel(kRoot1), kLabel1);
  EXPECT_EQ(vhmGameRouteLabel(kRoot2), kLabel2);
  EXPECT_EQ(vhmGameRouteLabel(kRoot3), kLabel3);
  // Labels are found by exact address, so a trailing slash is enough to lose the match.
  EXPECT_EQ(vhmGameRouteLabel(kRoot3 + "/"), "");
  EXPECT_EQ(vhmGameRouteLabel(kCDN), "");
}

TEST_F(ThreeRoutes, StoredRouteReadsBackOnlyWhenItIsAnIndex) {
  // The literal pins the name on disk. Mirror builds use a different file, which holds an address
  // where this one holds an index.
  EXPECT_EQ(routeFile(l_.cfg), dir_.join("launcher-vhm-download-route-v2.json"));
  // The file must hold one JSON string with a valid index. A bare 2, a second string or a full
  // route address counts as no choice, while a missing final newline is accepted.
  struct Case {
    std::string content, want;
  } cases[] = {
      {"\"2\"\n", kRoot3}, {"\"0\"", kRoot1},          {"\"3\"\n", ""}, {"\"01\"\n", ""},
      {"2", ""},           {"\"1\"\"2\"", ""},         {"\"1\" x", ""}, {"null", ""},
      {"\"\"", ""},        {"\"" + kRoot2 + "\"", ""},
  };
  for (const auto& c : cases) {
    dir_.writeFile(std::string(kThreeRouteFileName), c.content);
    EXPECT_EQ(loadDownloadRoute(l_.cfg), c.want) << c.content;
  }
}

TEST_F(ThreeRoutes, SelectingStoresTheIndexAndReordersRoutes) {
  // The return value is the message for the player, and an empty one means success.
  EXPECT_EQ(l_.selectDownloadRoute("2"), "");
  EXPECT_EQ(stored(), "2");
  EXPECT_EQ(l_.selectedMirror, kRoot3);
  EXPECT_EQ(l_.contentMirrors({}), (List{kRoot3, kRoot2, kRoot1}));
  EXPECT_EQ(loadDownloadRoute(l_.cfg), kRoot3);

  // A refused value must leave both the file and the choice in memory at route 3.
  for (std::string bad : {"3", "01", "auto", ""}) {
    EXPECT_EQ(l_.selectDownloadRoute(bad), kRouteInvalidMessage) << bad;
    EXPECT_EQ(stored(), "2");
    EXPECT_EQ(l_.selectedMirror, kRoot3);
  }
}

TEST_F(ThreeRoutes, SelectingIsRefusedWhileWorkOrTheGameRuns) {
  // Makes a choice while idle, so the refusals below have something to preserve.
  EXPECT_EQ(l_.selectDownloadRoute("1"), "");
  // Exactly one flag is set per pass: Busy, then starting, then running. Each must block the
  // change by itself.
  for (int which = 0; which < 3; which++) {
    l_.releaseView.Busy = which == 0;
    l_.starting = which == 1;
    l_.running = which == 2;
    EXPECT_EQ(l_.selectDownloadRoute("2"), kRouteBusyMessage) << which;
    EXPECT_EQ(stored(), "1");
    EXPECT_EQ(l_.selectedMirror, kRoot2);
  }
}

// A choice that could not be stored must not take effect in memory, or the launcher would use one
// route now and load another at its next start.
TEST_F(ThreeRoutes, FailedWriteKeepsTheChoice) {
  EXPECT_EQ(l_.selectDownloadRoute("1"), "");
  // A folder in place of the route file: the rename over it fails, for root too.
  l_.cfg.UserDir = dir_.join("other");
  dir_.writeFile("other/" + std::string(kThreeRouteFileName) + "/inside", "");
  EXPECT_EQ(l_.selectDownloadRoute("2"), kRouteSaveFailedMessage);
  EXPECT_EQ(l_.selectedMirror, kRoot2);
}

// With the three flags off, choices are indexes into cfg.Mirrors and the file stores the chosen
// address.
class OtherBuilds : public ::testing::Test {
 protected:
  OtherBuilds() : settings_(settingsWith(false, false, false)) {
    l_.cfg.UserDir = dir_.path();
    // The order matters to the tests: "2" means kStorage here, and "3" is one past the end.
    l_.cfg.Mirrors = {kRoot1, kCDN, kStorage};
  }
  std::string stored() { return readLauncherSetting(dir_.join(std::string(kRouteFileName))); }

  ScopedBuildSettings settings_;
  TempDir dir_;
  launcher l_;
};

TEST_F(OtherBuilds, SelectingStoresTheMirrorOrAutomatic) {
  EXPECT_EQ(routeFile(l_.cfg), dir_.join("launcher-download-route.json"));
  EXPECT_EQ(l_.selectDownloadRoute("2"), "");
  EXPECT_EQ(stored(), kStorage);
  EXPECT_EQ(l_.selectedMirror, kStorage);
  EXPECT_EQ(loadDownloadRoute(l_.cfg), kStorage);
  // Release work tries the given routes; the choice orders them elsewhere.
  EXPECT_EQ(l_.contentMirrors({kCDN}), List{kCDN});

  // The twenty-digit value does not fit in 64 bits and must be refused like the others, not
  // wrapped into a valid index.
  for (std::string bad : {"3", "-1", "x", "", "1.0", "99999999999999999999"}) {
    EXPECT_EQ(l_.selectDownloadRoute(bad), kRouteInvalidMessage) << bad;
    EXPECT_EQ(l_.selectedMirror, kStorage);
  }

  EXPECT_EQ(l_.selectDownloadRoute("auto"), "");
  EXPECT_EQ(stored(), "");
  // Choosing automatic writes an empty string and keeps the file. The raw content is compared
  // because readLauncherSetting also returns an empty value for a missing file.
  EXPECT_EQ(dir_.readFile(std::string(kRouteFileName)), "\"\"\n");
  EXPECT_EQ(l_.selectedMirror, "");
  EXPECT_TRUE(routeOptions(l_.cfg.Mirrors, l_.selectedMirror)[0].Selected);
}

TEST_F(OtherBuilds, StoredMirrorMustStillBeConfigured) {
  ASSERT_FALSE(saveLauncherSetting(dir_.join(std::string(kRouteFileName)), kCDN));
  EXPECT_EQ(loadDownloadRoute(l_.cfg), kCDN);
  // Dropping the stored mirror from the configuration turns the choice back into automatic.
  l_.cfg.Mirrors = {kRoot1, kStorage};
  EXPECT_EQ(loadDownloadRoute(l_.cfg), "");
  ASSERT_FALSE(saveLauncherSetting(dir_.join(std::string(kRouteFileName)), kStorage + "/"));
  EXPECT_EQ(loadDownloadRoute(l_.cfg), "");
}

// Values count from 0 and labels from 1, so value "1" reads 線路 2. The first mirror is named as the
// default instead of numbered, and an empty list still offers automatic.
TEST(RouteOptions, ListsAutomaticThenEachMirror) {
  ScopedBuildSettings s(settingsWith(false, false, false));
  const std::string a = "https://a.example.test/webroot", b = "https://b.example.test/webroot";
  EXPECT_EQ(routeOptions({a, b}, ""), (Options{{"auto", "自動（預設線路優先）", true},
                                               {"0", "預設線路 \u00b7 " + a, false},
                                               {"1", "線路 2 \u00b7 " + b, false}}));
  EXPECT_EQ(routeOptions({a, b}, b), (Options{{"auto", "自動（預設線路優先）", false},
                                              {"0", "預設線路 \u00b7 " + a, false},
                                              {"1", "線路 2 \u00b7 " + b, true}}));
  EXPECT_EQ(routeOptions({}, ""), (Options{{"auto", "自動（預設線路優先）", true}}));
}

// The single choice needs one mirror on the managed CDN host and at least one of the two flags.
// The path may differ, but an explicit :443 in the address defeats the host match.
TEST(RouteOptions, SingleManagedRouteIsTheOnlyChoice) {
  struct Case {
    bool managed, cdnOnly;
    List mirrors;
    bool wantSingle;
  } cases[] = {
      {false, true, {kCDN}, true},
      {true, false, {kCDN}, true},
      {true, false, {"https://cdn.example.test/other"}, true},
      {false, false, {kCDN}, false},
      {false, true, {kRoot1}, false},
      {true, false, {"https://cdn.example.test:443/webroot"}, false},
      {true, true, {kCDN, kRoot1}, false},
  };
  for (const auto& c : cases) {
    ScopedBuildSettings s(settingsWith(c.managed, false, c.cdnOnly));
    Options got = routeOptions(c.mirrors, "");
    if (c.wantSingle) {
      // Stops the test here on a wrong size, since the checks below read got[0].
      ASSERT_EQ(got.size(), 1u) << c.mirrors[0];
      EXPECT_EQ(got[0].Value, "0");
      EXPECT_EQ(got[0].Label, "預設線路 \u00b7 " + c.mirrors[0]);
      EXPECT_TRUE(got[0].Selected);
    } else {
      EXPECT_EQ(got[0].Value, "auto") << c.mirrors[0];
      EXPECT_EQ(got.size(), c.mirrors.size() + 1);
    }
  }
}

// The selected mirror moves to the front and the rest keep their order. A selection outside the
// list changes nothing and is not added, even to an empty list.
TEST(OrderedMirrors, SelectedMirrorComesFirst) {
  const List m{"a", "b", "c"};
  EXPECT_EQ(orderedMirrors(m, "c"), (List{"c", "a", "b"}));
  EXPECT_EQ(orderedMirrors(m, "b"), (List{"b", "a", "c"}));
  EXPECT_EQ(orderedMirrors(m, ""), m);
  EXPECT_EQ(orderedMirrors(m, "d"), m);
  EXPECT_EQ(orderedMirrors({}, "a"), List{});
}

TEST(PauseDownload, ClearsTheRestartAndStopsRunningWork) {
  launcher l;
  // No stop function is set yet, so this first pause has just the flag to clear.
  l.restartInstall = true;
  l.pauseDownload();
  EXPECT_FALSE(l.restartInstall);

  int stops = 0;
  l.restartInstall = true;
  // The work's stop function takes the mutex, as a cancel callback may.
  l.stopDownload = [&] {
    // pauseDownload must have released l.mu before it calls this, because a plain mutex still held
    // would hang here.
    std::lock_guard lock(l.mu);
    stops++;
  };
  l.pauseDownload();
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(l.restartInstall);
}

// The pair is exactly the object storage host and route 3, in either order, with a policy present.
// A third mirror, a repeated host or route 1 breaks it.
TEST(KnownPair, PairedHostsBackEachOtherUp) {
  ScopedBuildSettings s(settingsWith(true, false, false));
  const std::string object = "/launchers/DU-Verivari252.exe";
  struct Case {
    List mirrors;
    bool signedPolicy;
    bool pair;
  } cases[] = {
      {{kStorage, kRoot3}, true, true},    {{kRoot3, kStorage}, true, true},
      {{kStorage, kRoot3}, false, false},  {{kStorage, kRoot3, kRoot1}, true, false},
      {{kStorage, kStorage}, true, false}, {{kStorage, kRoot1}, true, false},
  };
  for (const auto& c : cases) {
    launcherConfig cfg;
    cfg.Mirrors = c.mirrors;
    if (c.signedPolicy) cfg.controlPolicy210 = "{\"signed\":true}";
    // Reads two mirrors, so each case must list at least two.
    const std::string label = c.mirrors[0] + " + " + c.mirrors[1];
    EXPECT_EQ(cfg.signedPublicPair235(), c.pair) << label;
    // A pair replaces the given routes with object storage alone, even when route 3 is listed
    // first. Otherwise the given list comes back unchanged.
    EXPECT_EQ(cfg.playerChannelRoutes235({kRoot1, kRoot3}),
              c.pair ? List{kStorage} : (List{kRoot1, kRoot3}))
        << label;
    // The requested address stays first and the same path on the other host follows as backup.
    EXPECT_EQ(cfg.playerLauncherObjects235(kStorage + object, 252),
              c.pair ? (List{kStorage + object, kRoot3 + object}) : List{kStorage + object})
        << label;
    EXPECT_EQ(cfg.playerLauncherObjects235(kRoot3 + object, 252),
              c.pair ? (List{kRoot3 + object, kStorage + object}) : List{kRoot3 + object})
        << label;
    // Another sequence or host names no paired object.
    EXPECT_EQ(cfg.playerLauncherObjects235(kStorage + object, 251), List{kStorage + object});
    EXPECT_EQ(cfg.playerLauncherObjects235(kRoot1 + object, 252), List{kRoot1 + object});
  }
}

}  // namespace
}  // namespace duskgate
