/*
 * Checks the functions that reduce paths, methods, content types and errors to a fixed vocabulary,
 * and then the log file those words are written to. The classifier tests are tables of input and
 * expected word, with extra limits on the length and alphabet of a shortened path. The file tests
 * create a log with newRelayDiagnostics198(), send it events and read the file back through
 * lines() or relayLogs(). They cover its name and mode, the cap on events shared by all copies of
 * a log, the silent end after a failed write or a failed creation, and the pruning of old files.
 */
#include "duskgate179/session/relay_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "net/errors.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::TempDir;

TEST(RelayClassifiers, RouteAliasAndOtherSafePath) {
  struct Case {
    std::string path, route, otherSafePath;
  };
  // The third column is empty whenever the route has a name of its own. Matching is by exact case
  // and by whole part: "/ppp" counts as a prefix but "/px" does not, and an empty part between or
  // after slashes becomes ":empty". Parts after "v1.0" are masked even when they are known words
  // elsewhere, so "me" survives in "/p/account/me" but not in "/sessions/v1.0/account/me".
  const Case cases[] = {
      {"/pp/sessions/v1.0/authn_token", "authn", ""},
      {"/sessions/v1.0/authn_token", "authn", ""},
      {"/p/MobileAppConfigSdk/app/key", "key", ""},
      {"/MobileAppConfigSdk/app/policy", "policy", ""},
      {"/MobileAppConfigSdk/app/policy/maintenance", "policy", ""},
      {"/sessions/v1.0/abc123", "session", ""},
      {"/ppp", "other", "/:sdkPrefix"},
      {"/px/account", "other", "/:opaque/account"},
      {"/p/account/me", "other", "/:sdkPrefix/account/me"},
      {"/account//me/", "other", "/account/:empty/me/:empty"},
      {"/sessions/v1.0/", "other", "/sessions/v1.0/:empty"},
      {"/sessions/v1.0/abc/def", "other", "/sessions/v1.0/:opaque/:opaque"},
      {"/sessions/v1.0/account/me", "other", "/sessions/v1.0/:opaque/:opaque"},
      {"/SESSIONS/v1.0/me/x", "other", "/:opaque/v1.0/:opaque/:opaque"},
      {"/mobileappconfigsdk/app/key", "other", "/:opaque/app/key"},
      {"/", "other", "/"},
      {"", "other", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(relayRouteAlias198(c.path), c.route);
    EXPECT_EQ(relayOtherSafePath200(c.path), c.otherSafePath);
  }
}

TEST(RelayClassifiers, SafePathStaysShortAndTruncates) {
  std::string twelve;
  // Twelve parts are over the limit of eight, so seven are kept and the marker takes the eighth
  // place.
  for (int i = 0; i < 12; i++) twelve += "/account";
  EXPECT_EQ(relaySafePath200(twelve),
            "/account/account/account/account/account/account/account/:truncated");

  std::string eight, six;
  for (int i = 0; i < 8; i++) eight += "/MobileAppConfigSdk";
  for (int i = 0; i < 6; i++) six += "/MobileAppConfigSdk";
  std::string got = relaySafePath200(eight);
  // Here the length decides, not the number of parts. One part with its slash is 19 characters, so
  // six make 114 and the 11 of "/:truncated" bring it to 125. A seventh would make 144, over the
  // 128 allowed below.
  EXPECT_EQ(got, six + "/:truncated");
  EXPECT_EQ(got.size(), 125u);

  // Exactly eight parts fit without a marker; a ninth is truncation.
  EXPECT_EQ(relaySafePath200("/a/b/c/d/e/f/g/h"),
            "/:opaque/:opaque/:opaque/:opaque/:opaque/:opaque/:opaque/:opaque");
  EXPECT_EQ(relaySafePath200("/me/me/me/me/me/me/me/me/me"), "/me/me/me/me/me/me/me/:truncated");

  // Hostile paths: whatever comes in, only known words and markers go out.
  for (std::string hostile :
       {std::string("/account/eyJhbGciOiJIUzI1NiJ9.secret-token"),
        std::string("/sessions/v1.0/secret-token/me"), std::string(5000, '/') + "x",
        std::string("/account/") + std::string(400, 'a') + "/me",
        std::string("/<script>&/10.0.0.1:443")}) {
    std::string safe = relaySafePath200(hostile);
    SCOPED_TRACE(safe);
    EXPECT_LE(safe.size(), 128u);
    // Eight slashes means eight parts at most, the marker included. The path of 5000 slashes tests
    // this with empty parts, the one with 400 letters tests the length limit above.
    EXPECT_LE(std::count(safe.begin(), safe.end(), '/'), 8);
    // Each part has to be a colon and letters, or a word of letters, digits, underscores and dots.
    // A bare numeric address or the word "secret" would also fit that pattern, so the two searches
    // below are needed as well.
    EXPECT_TRUE(std::regex_match(safe, std::regex("(/(:[a-zA-Z]+|[A-Za-z0-9_.]+))+|/")));
    EXPECT_EQ(safe.find("secret"), std::string::npos);
    EXPECT_EQ(safe.find("10.0.0.1"), std::string::npos);
  }
}

TEST(RelayClassifiers, TunnelMethodAndContentType) {
  // The tunnel name must match to the letter: another case or a trailing slash gives "other".
  EXPECT_EQ(relayTunnelAlias198("/realm/tunnel/lobby"), "lobby");
  EXPECT_EQ(relayTunnelAlias198("/realm/tunnel/world"), "world");
  EXPECT_EQ(relayTunnelAlias198("/realm/tunnel/World"), "other");
  EXPECT_EQ(relayTunnelAlias198("/realm/tunnel/lobby/"), "other");

  for (const char* m : {"GET", "HEAD", "POST", "CONNECT", "OPTIONS"})
    EXPECT_EQ(relayMethod198(m), m);
  // Valid methods outside the list above, such as PUT and DELETE, are folded into OTHER just like
  // misspelled ones, so text sent by a client never becomes the logged method.
  for (const char* m : {"get", "Post", "PUT", "DELETE", "", "GET "})
    EXPECT_EQ(relayMethod198(m), "OTHER") << m;

  // Case, surrounding spaces and everything from the semicolon on are ignored. JSON is recognised
  // by the whole subtype or by a "+json" ending, not by a prefix, which is why "jsonp" and
  // "json-seq" are "other".
  const std::pair<const char*, const char*> types[] = {
      {"Application/JSON; charset=utf-8", "json"},
      {"application/problem+json", "json"},
      {"  application/vnd.x+JSON ;x=1", "json"},
      {"application/jsonp", "other"},
      {"application/json-seq", "other"},
      {"text/html", "text"},
      {"TEXT/plain;charset=x", "text"},
      {"", "other"},
      {"image/png", "other"},
  };
  for (const auto& [type, cls] : types) EXPECT_EQ(relayContentTypeClass200(type), cls) << type;
}

TEST(RelayClassifiers, ErrorClasses) {
  namespace ae = boost::asio::error;
  // The operation text matters as much as the code. The same connection_reset is "connect" during
  // a handshake and "read" while reading a body.
  auto io = [](std::string op, boost::system::error_code ec) {
    return base::Error::make<net::IoError>(std::move(op), ec);
  };
  auto verify = [](long result) {
    return base::Error::make<net::TlsVerifyError>("realm.example", result, "x");
  };
  auto sslReason = [](int reason) {
    // ERR_PACK builds the combined library and reason value that OpenSSL reports, so the
    // classifier sees the same kind of code as after a real handshake failure.
    return boost::system::error_code(ERR_PACK(ERR_LIB_SSL, 0, reason), ae::get_ssl_category());
  };
  // Wrapping must not hide the class, so several entries are wrapped once. A timeout goes before
  // the operation: a connect that timed out is "timeout", not "connect". An error that is only
  // text stays "transport-other", whatever the text says.
  const std::pair<base::Error, std::string> cases[] = {
      {base::Error(), ""},
      {base::wrap(base::ErrCanceled, "proxy"), "canceled"},
      {base::ErrDeadlineExceeded, "timeout"},
      {base::wrap(net::ErrHeaderTimeout, "upstream"), "timeout"},
      {net::ErrConnectTimeout, "timeout"},
      {base::wrap(verify(X509_V_ERR_HOSTNAME_MISMATCH), "dial"), "tls-hostname"},
      {verify(X509_V_ERR_IP_ADDRESS_MISMATCH), "tls-hostname"},
      {verify(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY), "tls-unknown-ca"},
      {verify(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT), "tls-unknown-ca"},
      {verify(X509_V_ERR_CERT_HAS_EXPIRED), "tls-certificate"},
      {verify(X509_V_ERR_INVALID_PURPOSE), "tls-certificate"},
      {io("tls handshake with realm.example", sslReason(SSL_R_WRONG_VERSION_NUMBER)), "tls-record"},
      {io("tls handshake with realm.example", sslReason(SSL_R_PACKET_LENGTH_TOO_LONG)),
       "tls-record"},
      {io("resolve realm.example", ae::host_not_found), "dns"},
      {io("resolve realm.example", ae::host_not_found_try_again), "dns"},
      {io("connect 10.0.0.1 port 443", ae::timed_out), "timeout"},
      {io("read body", ae::eof), "eof"},
      {io("read response header", boost::asio::ssl::error::stream_truncated), "eof"},
      {base::wrap(io("connect 10.0.0.1 port 443", ae::connection_refused), "x"), "connect"},
      {io("tls handshake with realm.example", ae::connection_reset), "connect"},
      {io("read body", ae::connection_reset), "read"},
      {io("write request", ae::broken_pipe), "write"},
      {io("tls handshake with realm.example", sslReason(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)),
       "transport-other"},
      {base::newError("http: proxy error at 10.0.0.1"), "transport-other"},
  };
  for (const auto& [err, cls] : cases) EXPECT_EQ(relayErrorClass198(err), cls) << err.message();
}

// ---- the file ----------------------------------------------------------------

std::vector<std::string> relayLogs(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    // Only the name is looked at, so folders and links that are named like a log are listed too.
    // The pruning test relies on that.
    if (name.starts_with("launcher-relay198-")) out.push_back(name);
  }
  // Directory iteration has no defined order, so the names are sorted before anyone compares them.
  std::sort(out.begin(), out.end());
  return out;
}

// Splits after each line feed and requires the text to end in one. For "a\nb\n" the loop gives "a"
// and "b" and leaves start at 4, the size. An unfinished last line is not returned but fails the
// check.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "last line without a line feed";
  return out;
}

TEST(RelayLog, FileNameModeAndEventLines) {
  TempDir dir;
  base::FakeClock clock;
  // A fixed time and fixed random bytes make the file name predictable: 03:04:05 becomes T030405,
  // and the eight bytes become sixteen lowercase hex digits.
  clock.setWall(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours(3) +
                std::chrono::minutes(4) + std::chrono::seconds(5));
  RelayLogOptions opts;
  opts.clock = &clock;
  opts.random = [](size_t n) -> base::Result<std::string> {
    return std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", n);
  };
  relayDiagnostics198 log = newRelayDiagnostics198(dir.path(), opts);
  ASSERT_TRUE(log);
  EXPECT_EQ(log.path(), dir.join("launcher-relay198-20250102T030405-0123456789abcdef.jsonl"));
  struct stat st {};
  ASSERT_EQ(::stat(log.path().c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Fields that are not set are left out of the line, so this event is written with kind and stage
  // alone.
  log.event({.Kind = "lifecycle", .Stage = "proxy-ready"});
  log.event({.Kind = "platform",
             .Stage = "received",
             .Route = "other",
             .SafePath = relayOtherSafePath200("/p/account/me"),
             .Method = "GET",
             .HostMismatch = true,
             .OriginPresent = true,
             .AbsoluteURL = true});
  // A content length of 0 that was set is written, unlike one that was not set at all.
  log.event({.Kind = "platform",
             .Stage = "upstream",
             .Route = "other",
             .SafePath = "/:opaque",
             .Method = "GET",
             .UpstreamStatus = 404,
             .ContentTypeClass = "text",
             .ContentLength = 0});
  log.event({.Kind = "tunnel", .Stage = "closed", .Tunnel = "<&>", .ContentLength = -1});
  log.close();
  // A second close does nothing, and the event after it is dropped: four lines are expected from
  // five events.
  log.close();
  log.event({.Kind = "tunnel", .Stage = "accepted", .Tunnel = "lobby"});

  EXPECT_EQ(lines(dir.readFile(std::filesystem::path(log.path()).filename().string())),
            (std::vector<std::string>{
                R"({"kind":"lifecycle","stage":"proxy-ready"})",
                R"({"kind":"platform","stage":"received","route":"other",)"
                R"("safePath":"/:sdkPrefix/account/me","method":"GET","hostMismatch":true,)"
                R"("originPresent":true,"absoluteURL":true})",
                R"({"kind":"platform","stage":"upstream","route":"other","safePath":"/:opaque",)"
                R"("method":"GET","upstreamStatus":404,"contentTypeClass":"text",)"
                R"("contentLength":0})",
                R"({"kind":"tunnel","stage":"closed","tunnel":"\u003c\u0026\u003e",)"
                R"("contentLength":-1})",
            }));
}

TEST(RelayLog, KeepsAtMost128EventsAndEachSessionGetsItsOwnFile) {
  TempDir dir;
  relayDiagnostics198 first = newRelayDiagnostics198(dir.path());
  ASSERT_TRUE(first);
  relayDiagnostics198 shared = first;  // the handler, transport and tunnels hold copies
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++)
    writers.emplace_back([&, t] {
      // Four threads send 40 events each, 160 in all, half through each copy. With a count per
      // copy, both would stay at 80 and all 160 would be written; exactly 128 lines show that the
      // copies share one count.
      for (int i = 0; i < 40; i++)
        (t % 2 ? first : shared).event({.Kind = "tunnel", .Stage = "accepted", .Tunnel = "world"});
    });
  for (auto& w : writers) w.join();
  std::string name = std::filesystem::path(first.path()).filename().string();
  auto written = lines(dir.readFile(name));
  ASSERT_EQ(written.size(), 128u);
  // Comparing each line in full also shows that lines from different threads are not mixed.
  for (const auto& l : written)
    EXPECT_EQ(l, R"({"kind":"tunnel","stage":"accepted","tunnel":"world"})");

  // The first log is still open and full. The second starts its own count in its own file and
  // leaves the first file at 128 lines.
  relayDiagnostics198 second = newRelayDiagnostics198(dir.path());
  ASSERT_TRUE(second);
  EXPECT_NE(second.path(), first.path());
  second.event({.Kind = "lifecycle", .Stage = "proxy-ready"});
  EXPECT_EQ(lines(dir.readFile(std::filesystem::path(second.path()).filename().string())).size(),
            1u);
  EXPECT_EQ(lines(dir.readFile(name)).size(), 128u);
}

TEST(RelayLog, AFailedWriteEndsTheLog) {
  TempDir dir;
  relayDiagnostics198 log = newRelayDiagnostics198(dir.path());
  ASSERT_TRUE(log);
  std::string name = std::filesystem::path(log.path()).filename().string();
  log.event({.Kind = "lifecycle", .Stage = "proxy-ready"});
  {
    // The first line takes 43 bytes, so a limit of 50 leaves room for 7 and the next event cannot
    // be written whole. The braces end the limit before the third event, which must be dropped
    // because the log has ended and not because space is short.
    testsupport::FileSizeLimit limit(50);
    ASSERT_TRUE(limit.ok());
    log.event({.Kind = "platform", .Stage = "received", .Route = "session", .Method = "POST"});
  }
  log.event({.Kind = "tunnel", .Stage = "closed", .Tunnel = "lobby"});
  std::string text = dir.readFile(name);
  // Checks only the start, since part of the failed line may have reached the file.
  EXPECT_TRUE(text.starts_with("{\"kind\":\"lifecycle\",\"stage\":\"proxy-ready\"}\n"));
  EXPECT_EQ(text.find("closed"), std::string::npos);
}

TEST(RelayLog, NoLogMeansNothingHappens) {
  TempDir dir;
  dir.makeDir("real");
  std::filesystem::create_directory_symlink(dir.join("real"), dir.join("link"));
  RelayLogOptions noRandom;
  noRandom.random = [](size_t) -> base::Result<std::string> {
    return base::newError("random source failed");
  };
  struct Case {
    std::string name, userDir;
    RelayLogOptions opts;
  };
  // Each case makes creation fail for a different reason. The result tests false but can still be
  // used: event() and close() do nothing and path() is empty, so callers need no check of their
  // own.
  const Case cases[] = {
      {"no user folder", "", {}},
      {"relative", "relative/dir", {}},
      {"missing folder", dir.join("missing"), {}},
      {"linked folder", dir.join("link"), {}},
      {"no randomness", dir.join("real"), noRandom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relayDiagnostics198 log = newRelayDiagnostics198(c.userDir, c.opts);
    EXPECT_FALSE(log);
    log.event({.Kind = "lifecycle", .Stage = "proxy-ready"});
    log.close();
    EXPECT_EQ(log.path(), "");
  }
  // The real folder is the target of the link and also the folder of the case without randomness,
  // so neither may have left a file in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.join("real")));
  EXPECT_FALSE(dir.exists("missing"));
}

TEST(RelayLog, PruningKeepsTheFifteenNewestAndTouchesNothingElse) {
  TempDir dir;
  std::vector<std::string> old;
  for (int i = 0; i < 20; i++) {
    // Days 10..29 of one month; the random part sorts against the time on purpose.
    std::string name = fmt::format("launcher-relay198-202501{:02d}T120000-{:016x}.jsonl", 10 + i,
                                   uint64_t(99 - i));
    dir.writeFile(name, "{}\n");
    old.push_back(name);
  }
  // Each name misses the log pattern in one detail: uppercase hex, an added ending, a date of
  // seven digits, a random part of fifteen. They are dated before all of the logs above, so a
  // looser match would delete them first.
  const std::vector<std::string> strangers = {
      "launcher-relay198-20250101T000000-ABCDEF0123456789.jsonl",
      "launcher-relay198-20250101T000000-0123456789abcdef.jsonl.bak",
      "launcher-relay198-2025011T000000-0123456789abcdef.jsonl",
      "launcher-relay198-20250101T000000-0123456789abcde.jsonl",
      "notes.txt",
  };
  for (const auto& s : strangers) dir.writeFile(s, "keep");
  // Named like a log but a folder and a link: neither counted nor deleted.
  dir.makeDir("launcher-relay198-20240101T000000-0000000000000000.jsonl");
  std::filesystem::create_symlink(
      dir.join("notes.txt"), dir.join("launcher-relay198-20240101T000000-0000000000000001.jsonl"));

  relayDiagnostics198 log = newRelayDiagnostics198(dir.path());
  ASSERT_TRUE(log);
  // Creating a log prunes the twenty old files to the fifteen newest, which drops the first five,
  // and the new file comes on top, making sixteen.
  std::vector<std::string> expected(old.begin() + 5, old.end());
  expected.push_back(std::filesystem::path(log.path()).filename().string());
  expected.push_back("launcher-relay198-20240101T000000-0000000000000000.jsonl");
  expected.push_back("launcher-relay198-20240101T000000-0000000000000001.jsonl");
  for (const auto& s : strangers)
    if (s.starts_with("launcher-relay198-")) expected.push_back(s);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(relayLogs(dir), expected);
  // relayLogs() lists by prefix and would not show this file, so it is checked on its own.
  EXPECT_TRUE(dir.exists("notes.txt"));

  // Pruning alone, as many times as it runs, keeps fifteen of the sixteen.
  pruneRelayLogs213(dir.path());
  pruneRelayLogs213(dir.path());
  // With the new log counted there are sixteen, so the first run removes the oldest one left and
  // the second finds nothing to do.
  EXPECT_FALSE(dir.exists(old[5]));
  EXPECT_TRUE(dir.exists(old[6]));
  EXPECT_EQ(relayLogs(dir).size(), expected.size() - 1);
}

}  // namespace
}  // namespace duskgate
