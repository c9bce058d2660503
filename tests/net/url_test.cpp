/*
 * Runs tables of URLs through parseHttpsUrl and checks both views the result keeps: the normalised
 * values used for a request and the text as written. Each accepted URL is also rebuilt from its
 * Host header and target and parsed again, so both passes must describe the same request. The
 * second table needs only a refusal and does not look at which error comes back.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using std::nullopt;

TEST(ParseHttpsUrl, GivesTheParts) {
  struct Case {
    std::string url;
    std::string host;
    bool ip;
    uint16_t port;
    std::string hostHeader, target;
    std::string authority, path;  // as written
    // An empty part differs from an absent one: "/a?" has the query "" and keeps its question mark
    // in the target, while "/a" alone would have nullopt.
    std::optional<std::string> query, fragment;
  };
  // Ports are compared as numbers, so "08443" is 8443, and an empty port means 443. In a query a
  // percent sign that starts no escape becomes "%25", but a whole escape such as "%41" stays as it
  // is.
  const Case cases[] = {
      {"https://Example.COM", "example.com", false, 443, "example.com", "/", "Example.COM", "",
       nullopt, nullopt},
      {"https://h.test:8443/a/b?x=1&y#frag", "h.test", false, 8443, "h.test:8443", "/a/b?x=1&y",
       "h.test:8443", "/a/b", "x=1&y", "frag"},
      {"https://h.test/a?", "h.test", false, 443, "h.test", "/a?", "h.test", "/a", "", nullopt},
      {"https://h.test?q", "h.test", false, 443, "h.test", "/?q", "h.test", "", "q", nullopt},
      {"https://h.test#f#g", "h.test", false, 443, "h.test", "/", "h.test", "", nullopt, "f#g"},
      {"https://h.test//a", "h.test", false, 443, "h.test", "//a", "h.test", "//a", nullopt,
       nullopt},
      {"https://h.test/%7Efile%20x", "h.test", false, 443, "h.test", "/%7Efile%20x", "h.test",
       "/%7Efile%20x", nullopt, nullopt},
      {"HTTPS://h.test:/", "h.test", false, 443, "h.test", "/", "h.test:", "/", nullopt, nullopt},
      {"https://h.test:08443", "h.test", false, 8443, "h.test:8443", "/", "h.test:08443", "",
       nullopt, nullopt},
      {"https://127.0.0.1:4433/", "127.0.0.1", true, 4433, "127.0.0.1:4433", "/", "127.0.0.1:4433",
       "/", nullopt, nullopt},
      {"https://[::1]/x", "::1", true, 443, "[::1]", "/x", "[::1]", "/x", nullopt, nullopt},
      {"https://[2001:DB8::1]:8443", "2001:db8::1", true, 8443, "[2001:db8::1]:8443", "/",
       "[2001:DB8::1]:8443", "", nullopt, nullopt},
      // A host is an address only when all of it is one, judged after decoding.
      {"https://203.0.113.5.sslip.io/webroot", "203.0.113.5.sslip.io", false, 443,
       "203.0.113.5.sslip.io", "/webroot", "203.0.113.5.sslip.io", "/webroot", nullopt, nullopt},
      {"https://7.0.0.%33/", "7.0.0.3", true, 443, "7.0.0.3", "/", "7.0.0.%33", "/", nullopt,
       nullopt},
      {"https://H%2Etest/", "h.test", false, 443, "h.test", "/", "H%2Etest", "/", nullopt, nullopt},
      // What a request line cannot carry is escaped there, and only there.
      {"https://h.test/a b|{}^`\"<>[]", "h.test", false, 443, "h.test",
       "/a%20b%7C%7B%7D%5E%60%22%3C%3E%5B%5D", "h.test", "/a b|{}^`\"<>[]", nullopt, nullopt},
      {"https://h.test/更新?q=值 1", "h.test", false, 443, "h.test",
       "/%E6%9B%B4%E6%96%B0?q=%E5%80%BC%201", "h.test", "/更新", "q=值 1", nullopt},
      {"https://pay.example/o?items[]=1&off=100%&p=%41/?", "pay.example", false, 443, "pay.example",
       "/o?items%5B%5D=1&off=100%25&p=%41/?", "pay.example", "/o", "items[]=1&off=100%&p=%41/?",
       nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto u = net::parseHttpsUrl(tc.url);
    // The result is dereferenced below, so a refusal has to end the test here; later rows then do
    // not run.
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->host, tc.host);
    EXPECT_EQ(u->ipLiteral, tc.ip);
    EXPECT_EQ(u->port, tc.port);
    EXPECT_EQ(u->hostHeader(), tc.hostHeader);
    EXPECT_EQ(u->target, tc.target);
    EXPECT_EQ(u->writtenAuthority, tc.authority);
    EXPECT_EQ(u->writtenPath, tc.path);
    EXPECT_EQ(u->query, tc.query);
    EXPECT_EQ(u->fragment, tc.fragment);

    // What the client sends reads back as the same request.
    auto again = net::parseHttpsUrl("https://" + u->hostHeader() + u->target);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->host, u->host);
    EXPECT_EQ(again->ipLiteral, u->ipLiteral);
    // authority() names the port even when it is 443, so this covers host and port together. The
    // written forms are not compared, because the rebuilt URL is already normalised and may differ
    // from the first text.
    EXPECT_EQ(again->authority(), u->authority());
    // Escaping must be stable: a target that already holds "%20" has to come back with "%20" and
    // not "%2520".
    EXPECT_EQ(again->target, u->target);
  }
  // path() decodes where target does not: "%7E" turns into a tilde and "%20" into a space.
  EXPECT_EQ(net::parseHttpsUrl("https://h.test/%7Efile%20x")->path(), "/~file x");
  EXPECT_EQ(net::parseHttpsUrl("https://[::1]/")->authority(), "[::1]:443");
}

TEST(ParseHttpsUrl, RefusesWhatIsNoUsableHttpsUrl) {
  // The port rows sit at the edges: 0, one past 65535, and a number too large for 64 bits, which
  // must not wrap round into the valid range. Some host rows look harmless until decoded, such as
  // "%2F", which turns into a slash inside the host.
  const char* const cases[] = {
      // The authority ends at "/", "?" or "#"; nothing runs on into the path.
      "https://cdn.example:8443abc", "https://cdn.example:abc", "https://cdn.example:1:2",
      "https://1.2.3.4:5abc", "https://[::1]:1:2/", "https://[::1]x/", "https://[::1/",
      // Ports.
      "https://h.test:0/", "https://h.test:65536/", "https://h.test:99999999999999999999/",
      "https://h.test:+1/", "https://h.test: 1/",
      // Scheme, authority, user.
      "http://h.test/", "ftp://h.test/", "https:h.test/", "https:/h.test/", "//h.test/",
      "/relative", "", "https://", "https:///path", "https://:443/", "https://u@h.test/",
      "https://u:p@h.test/",
      // Hosts that are neither a name nor an address, also once decoded.
      "https://h test/", "https://h{}.test/", "https://h!.test/", "https://例え.jp/",
      "https://h%00x.test/", "https://h.test%2F/", "https://h%zz/", "https://01.2.3.4/",
      "https://1.2.3/", "https://256.1.1.1/", "https://1.2.3.4./", "https://0x7f.1/",
      "https://0x7f000001/", "https://a.b.1/", "https://[::1%25eth0]/", "https://[v1.x]/",
      "https://[1.2.3.4]/",
      // Escapes outside the query must be whole.
      "https://h.test/%zz", "https://h.test/a%", "https://h.test/a%4", "https://h.test/#%zz",
      // Characters no URL holds, and white space at either end.
      "https://h.test/a\tb", "https://h.test/a\\b", "https://h.test/a\nb", "https://h.test/a\rb",
      "https://h.test/\x7f", "https://h.test/\xff", " https://h.test/", "https://h.test/ ",
      "https://h.test/\xe3\x80\x80"};
  // C strings are enough here, since "%00" is three plain characters until the parser decodes it.
  // EXPECT lets the loop go on, so one run names every URL that was wrongly accepted.
  for (const char* url : cases) EXPECT_FALSE(net::parseHttpsUrl(url)) << url;
}

}  // namespace
