/*
 * Checks the pure functions behind the player links, with no server involved. validPlayerLink
 * decides which link text may be used, controlSideURL turns the policy address into one beside it,
 * and resolveLinks253 fills in a missing website for one known policy. The last one reads the
 * build settings, so its test installs a fresh set for each row.
 */
#include "duskgate179/control/player_links.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "duskgate179/startup/build_settings.h"

namespace duskgate {
namespace {

TEST(ValidPlayerLink, AcceptsOnlyPlainHttpsLinks) {
  const std::string longPath = "https://example.com/" + std::string(2048 - 20, 'a');
  ASSERT_EQ(longPath.size(), 2048u);
  // An empty link is valid and stands for no link. Ports run from 1 to 65535; leading zeros are
  // allowed, as in 00443, and a number too long for an integer is refused instead of wrapping
  // round. A percent sign needs two hex digits after it in path, query and fragment alike.
  struct Case {
    // Text such as 論壇 may stand unescaped, but blanks, control characters and marks that change
    // the writing direction may not. The row with \0 passes its length, 21, because a plain C
    // string would end before the zero byte.
    std::string link;
    bool valid;
  } cases[] = {
      {"", true},
      {"https://example.com", true},
      {"https://forum.example.com:8443/board?topic=1&x=%20#top", true},
      {"https://example.com/論壇/公告", true},
      {"https://[::1]:443/", true},
      {"https://example.com:00443/", true},
      {longPath, true},
      {longPath + "a", false},
      {"http://example.com", false},
      {"HTTPS://example.com", false},
      {"https:example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user@example.com/", false},
      {"https://:pw@example.com/", false},
      {"https://example.com:/", false},
      {"https://example.com:", false},
      {"https://example.com:0/", false},
      {"https://example.com:65535/", true},
      {"https://example.com:65536/", false},
      {"https://example.com:99999999999999999999/", false},
      {"https://example.com:8a/", false},
      {"https://exa<mple.com/", false},
      {"https://[::1/", false},
      {"https://example.com/a b", false},
      {"https://example.com/a\tb", false},
      {"https://example.com/\u202eb", false},
      {"https://example.com/\u2066b", false},
      {"https://example.com/\u061c", false},
      {"https://example.com/a\\b", false},
      {"https://example.com/\u00a0", false},
      {"https://example.com/\u3000", false},
      {"https://example.com/\u0085", false},
      {"https://example.com/\x7f", false},
      {std::string("https://example.com/\0", 21), false},
      {"https://example.com/\xff", false},
      {" https://example.com", false},
      {"https://example.com/%zz", false},
      {"https://example.com/a%2", false},
      {"https://example.com/?q=%", false},
      {"https://example.com/#%G0", false},
      {"https://example.com/%E8%AB%96?q=%2F#%41", true},
      {"https://203.0.113.5.sslip.io/forum", true},
      {"https://example.com:8443abc", false},
      {"https://example.com:1:2/", false},
      {"https://example.com:abc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validPlayerLink(c.link), c.valid) << c.link;
}

// The path must match to the letter. An escaped character, a trailing slash or even an empty query
// gives an empty result, which callers can take as nothing to fetch.
TEST(ControlSideURL, ReplacesOnlyTheExactPolicyPath) {
  struct Case {
    // The scheme may be in capitals here, unlike in validPlayerLink.
    std::string controlURL;
    std::string want;
  } cases[] = {
      {"https://control.example:8443/launcher/v1/policy",
       "https://control.example:8443/launcher/v1/links"},
      {"HTTPS://Control.Example/launcher/v1/policy", "HTTPS://Control.Example/launcher/v1/links"},
      {"https://control.example/launcher/v2/policy", ""},
      {"https://control.example/launcher/v1/policy/", ""},
      {"https://control.example/launcher/v1/%70olicy", ""},
      {"https://control.example/launcher%2Fv1/policy", ""},
      {"https://control.example/launcher/v1/policy?", ""},
      {"https://control.example/launcher/v1/policy?x=1", ""},
      {"https://control.example/launcher/v1/policy#top", ""},
      {"http://control.example/launcher/v1/policy", ""},
      {"https://user@control.example/launcher/v1/policy", ""},
      {"https://203.0.113.9.sslip.io/launcher/v1/policy",
       "https://203.0.113.9.sslip.io/launcher/v1/links"},
      {"https://control.example:1:2/launcher/v1/policy", ""},
      {"not a url", ""},
  };
  for (const Case& c : cases) {
    // Scheme, host and port come out as they were written, capitals included; only the path is
    // exchanged.
    EXPECT_EQ(controlSideURL(c.controlURL, "/launcher/v1/links"), c.want) << c.controlURL;
  }
}

TEST(ResolveLinks253, FillsTheWebsiteOnlyForTheKnownPolicy) {
  // The digest covers the whole envelope text, so the "other envelope" row needs just one trailing
  // space to be another policy.
  const std::string known = "{\"payload\":{\"revision\":5},\"signature\":\"known\"}";
  BuildSettings build = BuildSettings::compiled();
  build.operatorWebsite = "https://www.operator.example/";
  build.knownLinksPolicySHA256 = base::sha256Hex(known);
  struct Case {
    std::string name;
    std::string sequence;
    std::string website;
    // The revision is passed in separately from the envelope. With 6 and the known envelope the
    // website stays empty, so a matching digest alone is not enough.
    uint64_t revision;
    std::string envelope;
    std::string digest;  // the build value
    std::string wantWebsite;
  } cases[] = {
      {"known policy, 254", "254", "", 5, known, build.knownLinksPolicySHA256,
       build.operatorWebsite},
      {"known policy, 253", "253", "", 5, known, build.knownLinksPolicySHA256,
       build.operatorWebsite},
      {"own web site kept", "254", "https://site.example/", 5, known, build.knownLinksPolicySHA256,
       "https://site.example/"},
      {"other sequence", "252", "", 5, known, build.knownLinksPolicySHA256, ""},
      {"other revision", "254", "", 6, known, build.knownLinksPolicySHA256, ""},
      {"other envelope", "254", "", 5, known + " ", build.knownLinksPolicySHA256, ""},
      {"no digest built in", "254", "", 5, known, "", ""},
  };
  for (const Case& c : cases) {
    // Each row starts from the same build with operatorWebsite set. An empty result therefore
    // means that the sequence, revision or digest did not fit, not that there was nothing to fill
    // in.
    BuildSettings s = build;
    s.launcherSequence = c.sequence;
    s.knownLinksPolicySHA256 = c.digest;
    ScopedBuildSettings scoped(s);
    launcherPlayerLinks got =
        resolveLinks253(c.website, "https://forum.example/", c.revision, c.envelope);
    EXPECT_EQ(got.Website, c.wantWebsite) << c.name;
    // The forum passes through in every row, whether or not the website was filled.
    EXPECT_EQ(got.Forum, "https://forum.example/") << c.name;
  }
}

}  // namespace
}  // namespace duskgate
