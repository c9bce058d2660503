/*
 * Checks the parser that accepts an announcements document when its entries re-form the policy's
 * notice, and the frame that lists the accepted entries as plain strings. policy() and body()
 * build the two inputs separately, with the same default revision, so a case can vary the texts,
 * the revision or the raw JSON on its own. The parser returns just a vector, so a refusal and an
 * empty list look alike to the tests. The frame test needs no parsing: it sets the launcher's list
 * directly and switches the build settings around it.
 */
#include "duskgate179/control/announcements241.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"
#include "launchercontrol210/control210.h"

namespace duskgate {
namespace {

using AnnouncementList = std::vector<nativeAnnouncement241>;

launchercontrol210::Document policy(std::string notice, uint64_t revision = 7) {
  launchercontrol210::Document d;
  d.Revision = revision;
  d.Notice = std::move(notice);
  return d;
}

// Lets base::json write the document from the same entry type the parser returns; the names in
// jsonFields() are the keys that appear in the JSON.
struct AnnouncementsBody {
  uint64_t Revision = 7;
  AnnouncementList Announcements;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("revision", &AnnouncementsBody::Revision),
                      field("announcements", &AnnouncementsBody::Announcements)};
  }
};

std::string body(const AnnouncementList& items, uint64_t revision = 7) {
  return base::json::encode(AnnouncementsBody{revision, items});
}

// kTwo re-forms exactly this text: a title and its body are joined by one line feed, entries by
// two. "line three" has an empty body and so adds no trailing line feed.
const std::string kThreeLines = "line one\nline two\n\nline three";
const AnnouncementList kTwo = {{"line one", "line two"}, {"line three", ""}};

// In the cases with a forbidden or blank character, the notice matches the joined entries, so it
// is the character rule that refuses them and not the comparison. One bad entry refuses the whole
// document, as "one blank among good ones" shows.
TEST(ParseNativeAnnouncements241, AcceptsOnlyWhatReformsTheNotice) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string notice;
    bool accepted;
  } cases[] = {
      {"title and body, then a title", body(kTwo), kThreeLines, true},
      {"single line feed before the last line", body(kTwo), "line one\nline two\nline three",
       false},
      {"notice longer by one character", body(kTwo), kThreeLines + ".", false},
      {"notice shorter by one character", body(kTwo), kThreeLines.substr(1), false},
      {"body only", body({{"", "just the body"}}), "just the body", true},
      {"body only is not joined to a line feed", body({{"", "just the body"}}), "\njust the body",
       false},
      {"multi-line body", body({{"t", "a\nb\n\nc"}}), "t\na\nb\n\nc", true},
      {"tab in body", body({{"t", "a\tb"}}), "t\na\tb", true},
      {"tab in title", body({{"a\tb", ""}}), "a\tb", true},
      {"line feed in title", body({{"a\nb", ""}}), "a\nb", false},
      {"carriage return in title", body({{"a\rb", ""}}), "a\rb", false},
      {"carriage return in body", body({{"t", "a\r\nb"}}), "t\na\r\nb", false},
      {"right-to-left override in body", body({{"t", "a\u202eb"}}), "t\na\u202eb", false},
      {"isolate in title", body({{"a\u2067b", ""}}), "a\u2067b", false},
      {"bell in body", body({{"t", "a\ab"}}), "t\na\ab", false},
      {"C1 control in body", body({{"t", "a\u0085b"}}), "t\na\u0085b", false},
      {"delete in title", body({{"a\x7f", ""}}), "a\x7f", false},
      {"title and body all spaces", body({{" ", "  "}}), " \n  ", false},
      {"ideographic spaces only", body({{"\u3000", ""}}), "\u3000", false},
      {"one blank among good ones", body({{"a", ""}, {" ", ""}, {"b", ""}}), "a\n\n \n\nb", false},
      {"other revision, same texts", body(kTwo, 6), kThreeLines, false},
      {"empty list", body({}), "", false},
      {"no list", "{\"revision\":7}", "", false},
      {"null list", "{\"revision\":7,\"announcements\":null}", "", false},
      {"names in any letter case, unknown members",
       "{\"REVISION\":7,\"extra\":[1],\"Announcements\":[{\"Title\":\"a\",\"BODY\":\"b\","
       "\"colour\":\"red\"}]}",
       "a\nb", true},
      {"a second JSON value", body({{"a", ""}}) + " {}", "a", false},
      {"white space after the value", body({{"a", ""}}) + " \n", "a", true},
      {"revision as text", "{\"revision\":\"7\",\"announcements\":[{\"title\":\"a\"}]}", "a",
       false},
      {"negative revision", "{\"revision\":-7,\"announcements\":[{\"title\":\"a\"}]}", "a", false},
      {"not an object", "[]", "", false},
      {"invalid UTF-8", "{\"revision\":7,\"announcements\":[{\"title\":\"\xff\"}]}", "\xff", false},
  };
  for (const Case& c : cases) {
    AnnouncementList got = parseNativeAnnouncements241(c.bytes, policy(c.notice));
    // An empty result counts as a refusal, which is why the "empty list" case expects false even
    // though its joined text equals the empty notice.
    EXPECT_EQ(!got.empty(), c.accepted) << c.name;
  }
}

TEST(ParseNativeAnnouncements241, ReturnsTheAnnouncementsAsRead) {
  EXPECT_EQ(parseNativeAnnouncements241(body(kTwo), policy(kThreeLines)), kTwo);
}

// The notice is built to match at both sizes, so the count alone decides: for 4096 entries it has
// 1 + 4095 * 3 = 12286 characters. With 4097 the result is empty, not cut down to the first 4096.
TEST(ParseNativeAnnouncements241, HoldsAtMost4096) {
  for (size_t n : {size_t{4096}, size_t{4097}}) {
    AnnouncementList items(n, nativeAnnouncement241{"x", ""});
    std::string notice = "x";
    for (size_t i = 1; i < n; ++i) notice += "\n\nx";
    EXPECT_EQ(parseNativeAnnouncements241(body(items), policy(notice)).size(), n == 4096 ? n : 0)
        << n;
  }
}

// The frame is a flat list: a tag, then a title and a body for each entry. An empty title keeps
// its slot, since dropping it would shift the pairs that follow.
TEST(NativeAnnouncementsFrame241, ListsTitleAndBodyInManagedBuildsOnly) {
  launcher l;
  BuildSettings s = BuildSettings::compiled();
  s.vhmManaged = "1";
  {
    // The block ends this override before the unmanaged one below is made, so the two never
    // overlap.
    ScopedBuildSettings managed(s);
    EXPECT_EQ(nativeAnnouncementsFrame241(l), std::vector<std::string>{"announcements"});
    l.cfg.controlAnnouncements241 = {{"t1", "b1"}, {"", "b2"}};
    EXPECT_EQ(nativeAnnouncementsFrame241(l),
              (std::vector<std::string>{"announcements", "t1", "b1", "", "b2"}));
  }
  s.vhmManaged = "";
  ScopedBuildSettings unmanaged(s);
  // The launcher still holds two entries here, so the missing frame comes from the setting. A
  // managed build with no entries gives the tag alone instead.
  EXPECT_EQ(nativeAnnouncementsFrame241(l), std::nullopt);
}

}  // namespace
}  // namespace duskgate
