#include "net/url.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseHttpsUrl, TakesHostPortAndTargetAsWritten) {
  struct Case {
    const char* url;
    std::string host;
    uint16_t port;
    std::string target, authority, hostHeader;
  };
  const Case cases[] = {
      {"https://Example.COM", "example.com", 443, "/", "example.com:443", "example.com"},
      {"https://h.test:8443/a/b?x=1&y#frag", "h.test", 8443, "/a/b?x=1&y", "h.test:8443",
       "h.test:8443"},
      {"https://h.test/a?", "h.test", 443, "/a?", "h.test:443", "h.test"},
      {"https://h.test?q", "h.test", 443, "/?q", "h.test:443", "h.test"},
      {"https://h.test/%7Efile%20x", "h.test", 443, "/%7Efile%20x", "h.test:443", "h.test"},
      {"https://127.0.0.1:4433/", "127.0.0.1", 4433, "/", "127.0.0.1:4433", "127.0.0.1:4433"},
      {"https://[::1]/x", "::1", 443, "/x", "[::1]:443", "[::1]"},
      {"HTTPS://h.test:/", "h.test", 443, "/", "h.test:443", "h.test"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto u = net::parseHttpsUrl(tc.url);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->host, tc.host);
    EXPECT_EQ(u->port, tc.port);
    EXPECT_EQ(u->target, tc.target);
    EXPECT_EQ(u->authority(), tc.authority);
    EXPECT_EQ(u->hostHeader(), tc.hostHeader);
  }
  EXPECT_TRUE(net::parseHttpsUrl("https://[::1]/")->ipLiteral);
  EXPECT_FALSE(net::parseHttpsUrl("https://h.test/")->ipLiteral);
}

TEST(ParseHttpsUrl, RefusesWhatTheClientCannotUse) {
  for (const char* url : {"http://h.test/", "ftp://h.test/", "https:///path", "https://u:p@h.test/",
                          "https://h.test:0/", "https://h.test:70000/", "https://h%00x.test/",
                          "/relative", "https://h test/", ""}) {
    EXPECT_FALSE(net::parseHttpsUrl(url)) << url;
  }
}

}  // namespace
