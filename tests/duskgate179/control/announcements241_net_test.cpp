/*
 * Runs the announcements fetch against a loopback control server and checks that it yields the
 * parsed list or, when anything goes wrong, an empty one. The fixture holds one server and one
 * policy; a test sets what the server answers at kPath, then calls fetch(), which passes a policy
 * URL from which the announcements address is derived. Since a failure shows up just as an empty
 * vector, the server's request log is what tells a refused URL from a rejected answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "duskgate179/control/announcements241.h"
#include "launchercontrol210/control210.h"
#include "support/loopback_control_server.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPath = "/launcher/v1/announcements";

class AnnouncementsFetchTest : public ::testing::Test {
 protected:
  // Revision and notice must agree with kDocument, or a good answer would be rejected:
  // "Maintenance", a line feed and "Tonight 22:00" form the first entry, and a blank line
  // separates it from "Thanks".
  AnnouncementsFetchTest() {
    policy_.Revision = 3;
    policy_.Notice = "Maintenance\nTonight 22:00\n\nThanks";
  }
  std::vector<nativeAnnouncement241> fetch(std::string_view controlPath = "/launcher/v1/policy") {
    return fetchNativeAnnouncements241(base::Context::background(), *control_.client,
                                       control_.url(controlPath), policy_,
                                       ControlSideFetchOptions{.deadline = 2s});
  }

  testsupport::LoopbackControlServer control_;
  launchercontrol210::Document policy_;
};

const std::string kDocument =
    "{\"revision\":3,\"announcements\":[{\"title\":\"Maintenance\",\"body\":\"Tonight 22:00\"},"
    "{\"title\":\"Thanks\"}]}";

TEST_F(AnnouncementsFetchTest, ReadsTheDocumentBesideThePolicy) {
  control_.server.serveFile(std::string(kPath), kDocument);
  std::vector<nativeAnnouncement241> want = {{"Maintenance", "Tonight 22:00"}, {"Thanks", ""}};
  EXPECT_EQ(fetch(), want);
  ASSERT_EQ(control_.server.requests().size(), 1u);
  EXPECT_EQ(control_.server.requests()[0].target, kPath);

  // The limit counts the body's bytes, white space included.
  control_.server.serveFile(
      std::string(kPath), kDocument + std::string(kAnnouncementsMaxBytes - kDocument.size(), ' '));
  EXPECT_EQ(fetch(), want);
  control_.server.serveFile(
      std::string(kPath),
      kDocument + std::string(kAnnouncementsMaxBytes + 1 - kDocument.size(), ' '));
  // One byte over the limit gives no list, although the JSON before the padding is unchanged.
  EXPECT_TRUE(fetch().empty());
}

TEST_F(AnnouncementsFetchTest, AnyFailureGivesNone) {
  control_.server.serveFile(std::string(kPath), kDocument);
  for (std::string_view path : {"/launcher/v1/policy?", "/launcher/v1/policy#notice",
                                "/launcher/v1/policy/", "/launcher/v1/polic%79"}) {
    EXPECT_TRUE(fetch(path).empty()) << path;
  }
  // A query, a fragment, a trailing slash and an escaped letter are each refused before anything
  // is sent.
  EXPECT_EQ(control_.server.requests().size(), 0u);

  control_.server.script(std::string(kPath), {{.status = 500, .body = kDocument}});
  EXPECT_TRUE(fetch().empty());
  control_.server.script(std::string(kPath),
                         {{.body = kDocument, .truncateAfter = 20, .abruptClose = true}});
  EXPECT_TRUE(fetch().empty());
}

}  // namespace
}  // namespace duskgate
