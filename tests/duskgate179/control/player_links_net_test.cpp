/*
 * Calls fetchLauncherPlayerLinks against a loopback control server and compares the links it
 * returns. The caller hands over the control URL, the revision of the policy in force and that
 * policy's envelope; the links come from a path beside the policy and count only when their
 * revision matches. Failures show as empty links and not as an error, so the tests compare with an
 * empty launcherPlayerLinks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/crypto.h"
#include "duskgate179/control/player_links.h"
#include "duskgate179/startup/build_settings.h"
#include "support/loopback_control_server.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedResponse;

constexpr std::string_view kLinksPath = "/launcher/v1/links";
constexpr std::string_view kEnvelope = "{\"payload\":{},\"signature\":\"s\"}";

class PlayerLinksTest : public ::testing::Test {
 protected:
  // Revision 9 is the one the bodies in the table carry. The envelope matters to the last test,
  // which puts its digest into the build settings.
  launcherPlayerLinks fetch(uint64_t revision = 9, std::string_view envelope = kEnvelope) {
    return fetchLauncherPlayerLinks(base::Context::background(), *control_.client, control_.url(),
                                    revision, envelope);
  }
  void serve(std::string body) { control_.server.serveFile(std::string(kLinksPath), body); }

  testsupport::LoopbackControlServer control_;
};

TEST_F(PlayerLinksTest, AcceptsOnlyDocumentsOfThePolicyRevisionWithValidLinks) {
  const std::string site = "https://www.example.com/";
  const std::string forum = "https://forum.example.com:8443/board?id=1";
  // Spaces after a JSON value are legal, so this text can be padded to an exact size and stay
  // valid. The two size rows then differ by a single byte.
  const std::string padded = "{\"revision\":9,\"website\":\"" + site + "\"}";
  struct Case {
    std::string name;
    std::string body;
    // One bad link empties both fields, so a good website is not shown beside a refused forum.
    launcherPlayerLinks want;
  } cases[] = {
      {"both links",
       "{\"revision\":9,\"website\":\"" + site + "\",\"forum\":\"" + forum + "\"}",
       {site, forum}},
      {"extra member and names in capitals",
       "{\"REVISION\":9,\"Website\":\"" + site + "\",\"motd\":{\"a\":[1]}}",
       {site, ""}},
      {"no links at all", "{\"revision\":9}", {}},
      {"exactly the size limit",
       padded + std::string(kPlayerLinksMaxBytes - padded.size(), ' '),
       {site, ""}},
      {"one byte over the size limit",
       padded + std::string(kPlayerLinksMaxBytes + 1 - padded.size(), ' '),
       {}},
      {"revision one less", "{\"revision\":8,\"website\":\"" + site + "\"}", {}},
      {"revision missing", "{\"website\":\"" + site + "\"}", {}},
      {"forum with a space spoils both",
       "{\"revision\":9,\"website\":\"" + site + "\",\"forum\":\"https://f.example/a b\"}",
       {}},
      {"forum over plain http spoils both",
       "{\"revision\":9,\"website\":\"" + site + "\",\"forum\":\"http://f.example/\"}",
       {}},
      {"forum with a right-to-left override",
       "{\"revision\":9,\"website\":\"" + site + "\",\"forum\":\"https://f.example/\u202e\"}",
       {}},
      {"web site with port 0", "{\"revision\":9,\"website\":\"https://www.example.com:0/\"}", {}},
      {"link of the wrong type", "{\"revision\":9,\"website\":5}", {}},
      {"two JSON values", "{\"revision\":9} {}", {}},
      {"invalid UTF-8", "{\"revision\":9,\"forum\":\"https://f.example/\xff\"}", {}},
      {"not JSON", "<html></html>", {}},
  };
  for (const Case& c : cases) {
    // Serves the next body at the same path, so each row's fetch gets its own answer.
    serve(c.body);
    EXPECT_EQ(fetch(), c.want) << c.name;
  }
  auto requests = control_.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target, kLinksPath);
}

TEST_F(PlayerLinksTest, FetchesNothingBesideAnotherControlPath) {
  serve("{\"revision\":9,\"website\":\"https://www.example.com/\"}");
  // These are another version, a bare question mark and an escaped "p" (%70). None is literally
  // the policy path, so no address for the links is formed and the server sees no request.
  for (std::string_view path :
       {"/launcher/v2/policy", "/launcher/v1/policy?", "/launcher/v1/%70olicy"}) {
    EXPECT_EQ(fetchLauncherPlayerLinks(base::Context::background(), *control_.client,
                                       control_.url(path), 9, kEnvelope),
              launcherPlayerLinks{})
        << path;
  }
  EXPECT_EQ(control_.server.requests().size(), 0u);
}

TEST_F(PlayerLinksTest, FailedFetchesGiveNoLinks) {
  // The body would be acceptable with revision 9, so it is the 404 status that empties the result.
  control_.server.script(std::string(kLinksPath), {{.status = 404, .body = "{\"revision\":9}"}});
  EXPECT_EQ(fetch(), launcherPlayerLinks{});

  // An endpoint that never answers costs no more than the deadline.
  control_.server.script(
      std::string(kLinksPath),
      {{.body = "{\"revision\":9,\"forum\":\"https://f.example/\"}", .delayBeforeHeaders = 30s}});
  auto start = std::chrono::steady_clock::now();
  launcherPlayerLinks got =
      fetchLauncherPlayerLinks(base::Context::background(), *control_.client, control_.url(), 9,
                               kEnvelope, ControlSideFetchOptions{.deadline = 200ms});
  EXPECT_EQ(got, launcherPlayerLinks{});
  // The deadline is 200 ms and the server waits 30 s. The bound of 20 s leaves room for a slow
  // machine and still fails if the call waits for the headers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(PlayerLinksTest, TheKnownPolicyGetsTheOperatorsWebsite) {
  BuildSettings s = BuildSettings::compiled();
  s.launcherSequence = "254";
  s.operatorWebsite = "https://www.operator.example/";
  // The digest is taken over the very envelope that fetch() passes by default, which makes it the
  // known policy.
  s.knownLinksPolicySHA256 = base::sha256Hex(kEnvelope);
  ScopedBuildSettings scoped(s);
  serve("{\"revision\":5,\"forum\":\"https://forum.example/\"}");
  // The document has no website, so the operator's fills the gap, while the forum is taken from
  // the document.
  EXPECT_EQ(fetch(5),
            (launcherPlayerLinks{"https://www.operator.example/", "https://forum.example/"}));
  serve("{\"revision\":5,\"website\":\"https://own.example/\"}");
  // A website in the document wins over the operator's, even for the known policy.
  EXPECT_EQ(fetch(5), (launcherPlayerLinks{"https://own.example/", ""}));
}

}  // namespace
}  // namespace duskgate
