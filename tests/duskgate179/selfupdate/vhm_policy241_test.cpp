/*
 * Feeds fixed strings to vhmCDNURL241 and isLauncherDigest241 and compares the yes or no that
 * comes back. The URL answers depend on the build setting managedCDNHost, so the URL tests copy
 * the compiled settings, change that one field and keep a ScopedBuildSettings alive around the
 * calls. The digest test sets no settings and checks only the form of the string.
 */
#include "duskgate179/selfupdate/vhm_policy241.h"

#include <gtest/gtest.h>

#include <string>

#include "duskgate179/startup/build_settings.h"

namespace duskgate {
namespace {

// The altered settings are in force from before the test body until the fixture is destroyed, so
// the table test needs no set-up of its own.
class VhmCDNURLTest : public ::testing::Test {
 protected:
  // withHost is static because it runs in the initialiser list, before settings_ exists.
  VhmCDNURLTest() : settings_(withHost()) {}
  static BuildSettings withHost() {
    BuildSettings s = BuildSettings::compiled();
    s.managedCDNHost = "cdn.example.com";
    return s;
  }
  ScopedBuildSettings settings_;
};

TEST_F(VhmCDNURLTest, AcceptsOnlyTheCanonicalFormOfTheManagedHost) {
  struct Case {
    std::string url;
    bool plain;
    bool exe;
  } cases[] = {
      {"https://cdn.example.com/webroot", true, false},
      {"https://cdn.example.com/launchers/DU-1.EXE", true, true},
      {"https://cdn.example.com/a/b.exe", true, true},
      {"https://cdn.example.com", false, false},  // no path segment
      {"https://cdn.example.com/", false, false},
      {"https://cdn.example.com/webroot/", false, false},
      {"https://cdn.example.com//webroot", false, false},
      {"https://cdn.example.com/a/./b", false, false},
      {"https://cdn.example.com/a/../b", false, false},
      {"https://cdn.example.com/a%20b", false, false},
      {"https://cdn.example.com/webroot?", false, false},
      {"https://cdn.example.com/webroot?x=1", false, false},
      {"https://cdn.example.com/webroot#", false, false},
      {"https://cdn.example.com:443/webroot", false, false},
      {"https://user@cdn.example.com/webroot", false, false},
      {"HTTPS://cdn.example.com/webroot", false, false},
      {"https://CDN.example.com/webroot", false, false},
      {"http://cdn.example.com/webroot", false, false},
      {"https://other.example.com/webroot", false, false},
      {"https://cdn.example.com.evil.test/webroot", false, false},
      {"https:cdn.example.com/webroot", false, false},
      {"https://cdn.example.com/" + std::string(2048, 'a'), false, false},
      {"https://cdn.example.com:8443abc", false, false},
      {"https://cdn.example.com:1:2/webroot", false, false},
      {"https://cdn.example.com:abc/webroot", false, false},
  };
  // Each URL is asked about twice. The true flag also wants an .exe ending: /webroot passes only
  // with false, while /launchers/DU-1.EXE passes both, so the ending may be in capitals. The row
  // of 2048 letters comes to 2072 characters and otherwise has an accepted form.
  for (const auto& c : cases) {
    EXPECT_EQ(vhmCDNURL241(c.url, false), c.plain) << c.url;
    EXPECT_EQ(vhmCDNURL241(c.url, true), c.exe) << c.url;
  }
}

TEST(VhmCDNURLAddressLikeHostTest, AManagedHostThatBeginsWithAnAddressIsAName) {
  BuildSettings s = BuildSettings::compiled();
  s.managedCDNHost = "203.0.113.5.sslip.io";
  ScopedBuildSettings scoped(s);
  EXPECT_TRUE(vhmCDNURL241("https://203.0.113.5.sslip.io/webroot", false));
  EXPECT_TRUE(vhmCDNURL241("https://203.0.113.5.sslip.io/launchers/DU-1.exe", true));
  // The first URL names a different host, though the managed one begins with it. The others carry
  // a broken port after the right host.
  for (const char* url :
       {"https://203.0.113.5/webroot", "https://203.0.113.5.sslip.io:8443abc",
        "https://203.0.113.5.sslip.io:1:2/webroot", "https://203.0.113.5.sslip.io:abc/webroot"})
    EXPECT_FALSE(vhmCDNURL241(url, false)) << url;
}

TEST(VhmCDNURLWithoutHostTest, NothingIsManagedWithoutAManagedHost) {
  BuildSettings s = BuildSettings::compiled();
  // With an empty setting, the empty host in these URLs would equal the managed host in a plain
  // comparison, so the empty case has to be refused on its own.
  s.managedCDNHost.clear();
  ScopedBuildSettings scoped(s);
  for (const char* url : {"https:///webroot", "https:///launchers/DU-1.exe"}) {
    EXPECT_FALSE(vhmCDNURL241(url, false)) << url;
    EXPECT_FALSE(vhmCDNURL241(url, true)) << url;
  }
}

TEST(LauncherDigestTest, LowerCaseHexOfSixtyFourCharacters) {
  EXPECT_TRUE(isLauncherDigest241(std::string(64, 'a')));
  EXPECT_TRUE(isLauncherDigest241(std::string(32, '0') + std::string(32, 'f')));
  // Each refusal breaks one rule: capitals, one character short, one too many, and a last letter
  // just past f.
  EXPECT_FALSE(isLauncherDigest241(std::string(64, 'A')));
  EXPECT_FALSE(isLauncherDigest241(std::string(63, 'a')));
  EXPECT_FALSE(isLauncherDigest241(std::string(65, 'a')));
  EXPECT_FALSE(isLauncherDigest241(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace duskgate
