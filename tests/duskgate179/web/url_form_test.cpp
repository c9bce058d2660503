/*
 * Checks how parseUrlForm turns a form body into ordered key and value pairs, decoding plus signs
 * and percent escapes, and that malformed bodies give ErrInvalidForm.
 */
#include "duskgate179/web/url_form.h"

#include <gtest/gtest.h>

namespace duskgate {
namespace {

TEST(UrlForm, ReadsWhatBrowsersSend) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"", {}},
      {"action=login&username=ab+c&password=%E5%AF%86%3D%26",
       {{"action", "login"}, {"username", "ab c"}, {"password", "密=&"}}},
      {"a=1&&a=2&", {{"a", "1"}, {"a", "2"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"%41%62=%7e%7E", {{"Ab", "~~"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto f = parseUrlForm(c.body);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->fields, c.fields);
  }
  // With a repeated key the first value wins; a missing key reads as empty, just like a present
  // but empty one.
  auto f = parseUrlForm("a=1&a=2");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->value("a"), "1");
  EXPECT_EQ(f->value("b"), "");
}

TEST(UrlForm, RefusesMalformedBodies) {
  // Bad escapes are refused in keys and values alike, and so is a raw semicolon.
  for (std::string body : {"a=%", "a=%4", "a=%zz", "a=%4g", "%=1", "a=1;b=2", "a;=1", "x=%%41"}) {
    SCOPED_TRACE(body);
    auto f = parseUrlForm(body);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::is(f.error(), ErrInvalidForm));
  }
}

}  // namespace
}  // namespace duskgate
