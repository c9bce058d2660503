/*
 * Drives FetchPackage end to end against a local HTTPS server and a temporary folder, then checks
 * validPackageURL and objectProgress directly. In the fetch tests the server is scripted first, a
 * Collector takes the bytes handed to the consumer, and the result is judged from four sides: the
 * returned error, the recorded requests, the files left in the chunk folder and the progress
 * pairs. An Error converts to true when it holds a failure, so ASSERT_FALSE around a fetch means
 * success. The fixture is built anew for each test, so no cached object or request count carries
 * over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "clientdist/package_fetch.h"
#include "support/https_test_server.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

namespace clientdist {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpsTestServer;
using testsupport::pattern;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// Large enough that Collector's 8192-byte buffer needs many reads. The second argument selects the
// content: the OtherBytes case passes 8 to get different bytes of the same length.
const std::string kPackage = pattern(200000, 7);
const std::string kDigest = base::sha256Hex(kPackage);
const int64_t kSize = static_cast<int64_t>(kPackage.size());
// Length of the partial file in the resume test, so 150000 of the 200000 bytes remain to be
// fetched.
constexpr int64_t kHave = 50000;
using ProgressAt = std::pair<int64_t, int64_t>;
constexpr char kPath[] = "/launcher/shell-package.zip";

// Reads everything the consumer is given.
struct Collector {
  // Appended to across calls and not reset, so a test that fetches twice uses a second Collector.
  std::string got;
  int calls = 0;
  // Returned once the reader is drained. The default, empty error means the consumer accepted the
  // package.
  base::Error fail;

  // The returned function keeps a pointer to this Collector, which must therefore outlive the
  // fetch it is passed to.
  PackageConsumeFunc func() {
    return [this](base::Reader& r) -> base::Error {
      ++calls;
      char buf[8192];
      for (;;) {
        auto n = r.read(buf);
        if (!n) return n.error();
        // A read of zero bytes marks the end of the object, while a read error is returned at once
        // and leaves the bytes so far in got.
        if (*n == 0) break;
        got.append(buf, *n);
      }
      return fail;
    };
  }
};

class PackageFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client has to trust the generated CA, otherwise the TLS handshake with the test server
    // would fail before any package logic runs.
    net::ClientOptions o = testsupport::trustingTestCa(certs.caPem);
    auto c = net::HttpsClient::create(o);
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
  }

  std::string url(const std::string& path = kPath) { return server.baseURL() + path; }
  std::string folder() { return tmp.join("pkg"); }
  // Relative to the temp folder, as the TempDir helpers expect, whereas folder() gives the joined
  // path that FetchPackage takes. A finished object is named by its digest, a partial one by
  // ".resume-" and the digest.
  std::string cached(const std::string& name) { return "pkg/.chunks/" + name; }

  // Appends each progress pair to seen, which is not cleared between calls. The defaults describe
  // the correct package, so a test overrides just the part it is about.
  base::Error fetch(Collector& sink, const std::vector<std::string>& urls,
                    const base::Context& ctx = base::Context::background(),
                    const std::string& digest = kDigest, int64_t size = kSize) {
    auto notify = [this](int64_t done, int64_t total) { seen.emplace_back(done, total); };
    return FetchPackage(ctx, client, folder(), urls, notify, size, digest, {}, sink.func(),
                        timings);
  }

  // Must be declared before server, whose initializer reads it; members are initialized in
  // declaration order.
  testsupport::TestCertificates certs = testsupport::makeTestCertificates();
  HttpsTestServer server{{.certs = certs}};
  testsupport::TempDir tmp{"dg-package"};
  std::shared_ptr<net::HttpsClient> client;
  // Waits of 5 ms keep the tests quick when a fetch goes on to further passes.
  ResumeTimings timings{.secondPassWait = 5ms, .thirdPassWait = 5ms};
  std::vector<std::pair<int64_t, int64_t>> seen;
};

TEST_F(PackageFetchTest, FetchesVerifiesHandsOutAndClearsOtherPackages) {
  // The leftovers are named by a real digest, in finished and partial form, because names of that
  // shape are what the cleanup removes. notes.txt does not match and has to survive.
  const std::string other = base::sha256Hex("an older package");
  tmp.writeFile(cached(other), "an older package");
  tmp.writeFile(cached(".resume-" + other), "an older");
  tmp.writeFile(cached("notes.txt"), "not ours to judge");
  server.serveFile(kPath, kPackage);

  Collector sink;
  ASSERT_FALSE(fetch(sink, {url()}));
  EXPECT_EQ(sink.calls, 1);
  EXPECT_TRUE(sink.got == kPackage) << sink.got.size();
  EXPECT_EQ(server.requestCount(kPath), 1u);
  // After the consumer succeeds, neither the finished object nor its partial file stays behind.
  EXPECT_FALSE(tmp.exists(cached(kDigest)));
  EXPECT_FALSE(tmp.exists(cached(".resume-" + kDigest)));
  EXPECT_FALSE(tmp.exists(cached(other)));
  EXPECT_FALSE(tmp.exists(cached(".resume-" + other)));
  EXPECT_TRUE(tmp.exists(cached("notes.txt")));
  // The lock file is left in place after the fetch; it is not treated as a leftover to clear.
  EXPECT_TRUE(tmp.exists("pkg/.install.lock"));
  ASSERT_GE(seen.size(), 2u);
  // Progress opens with a report at zero, before any byte is counted, and closes on exactly the
  // full size.
  EXPECT_EQ(seen.front(), ProgressAt(0, kSize));
  EXPECT_EQ(seen.back(), ProgressAt(kSize, kSize));
  for (const auto& [done, total] : seen) EXPECT_LE(done, total);
}

TEST_F(PackageFetchTest, LaterRoutesServeWhenTheFirstFails) {
  server.script("/broken", {{.status = 404}});
  server.serveFile(kPath, kPackage);
  Collector sink;
  ASSERT_FALSE(fetch(sink, {url("/broken"), url()}));
  EXPECT_TRUE(sink.got == kPackage);
  // A single request shows that the 404 route was not tried again once the second route had
  // delivered.
  EXPECT_EQ(server.requestCount("/broken"), 1u);
}

TEST_F(PackageFetchTest, PartialFileContinuesWithARangeRequest) {
  // The partial file holds a true prefix of the package, so joining it with the remainder gives
  // the expected digest.
  tmp.writeFile(cached(".resume-" + kDigest), kPackage.substr(0, kHave));
  server.setHandler([](const RecordedRequest& r) -> ScriptedResponse {
    // The offset must equal the partial file's length: 50000 bytes on disk ask for "bytes=50000-".
    // Any other request gets a 400, so a restart from zero could not pass unnoticed.
    if (r.header("Range") != fmt::format("bytes={}-", kHave)) return {.status = 400};
    return {.status = 206,
            .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", kHave, kSize - 1, kSize)}},
            .body = kPackage.substr(kHave)};
  });

  Collector sink;
  ASSERT_FALSE(fetch(sink, {url()}));
  EXPECT_TRUE(sink.got == kPackage);
  ASSERT_EQ(server.requests().size(), 1u);
  ASSERT_FALSE(seen.empty());
  // Bytes already on disk count as done from the first report, so progress starts at 50000 and not
  // at zero.
  EXPECT_EQ(seen.front(), ProgressAt(kHave, kSize));
  EXPECT_FALSE(tmp.exists(cached(".resume-" + kDigest)));
}

TEST_F(PackageFetchTest, RedirectIsNotFollowed) {
  server.script(kPath, {{.status = 302, .headers = {{"Location", url("/elsewhere")}}}});
  // The target would deliver the correct package, so the failure can come only from refusing the
  // redirect and not from bad content.
  server.serveFile("/elsewhere", kPackage);

  Collector sink;
  base::Error err = fetch(sink, {url()});
  const auto* failed = base::as<ChunkDownloadError>(err);
  ASSERT_TRUE(failed) << err.message();
  EXPECT_EQ(failed->Digest, kDigest);
  // The refusal ends the fetch after one attempt, and the specific cause stays reachable through
  // the wrapping ChunkDownloadError.
  EXPECT_EQ(failed->Attempts, 1);
  EXPECT_TRUE(base::is(err, ErrPackageRedirectRefused)) << err.message();
  EXPECT_THAT(err.message(), ::testing::HasSubstr("package redirect refused"));
  EXPECT_EQ(server.requestCount(kPath), 1u);
  EXPECT_EQ(server.requestCount("/elsewhere"), 0u);
  EXPECT_EQ(sink.calls, 0);
  EXPECT_FALSE(tmp.exists(cached(kDigest)));
}

struct WrongObjectCase {
  std::string name;
  ScriptedResponse answer;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const WrongObjectCase& c, std::ostream* os) { *os << c.name; }

class PackageFetchWrongObjectTest : public PackageFetchTest,
                                    public ::testing::WithParamInterface<WrongObjectCase> {};

// The consumer must not run at all, because by the time it sees a byte the size and digest have to
// be settled.
TEST_P(PackageFetchWrongObjectTest, NothingIsPublishedOrHandedOut) {
  server.script(kPath, {GetParam().answer});
  Collector sink;
  base::Error err = fetch(sink, {url()});
  ASSERT_TRUE(base::as<ChunkDownloadError>(err)) << err.message();
  EXPECT_EQ(sink.calls, 0);
  EXPECT_FALSE(tmp.exists(cached(kDigest)));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PackageFetchWrongObjectTest,
    ::testing::Values(WrongObjectCase{"OtherBytes", {.body = pattern(kPackage.size(), 8)}},
                      WrongObjectCase{"Longer", {.body = kPackage + "x"}},
                      WrongObjectCase{"Shorter", {.body = kPackage.substr(1)}}),
    [](const auto& info) { return info.param.name; });

TEST_F(PackageFetchTest, FailedConsumerKeepsTheObjectForTheNextCall) {
  server.serveFile(kPath, kPackage);
  Collector refusing;
  refusing.fail = base::newError("signature of the package refused");
  base::Error err = fetch(refusing, {url()});
  // The consumer's error comes back with its message unchanged, not wrapped as a download error.
  EXPECT_EQ(err.message(), "signature of the package refused");
  EXPECT_TRUE(tmp.exists(cached(kDigest)));

  // Clearing the record makes the later empty check speak for the second call alone, which must be
  // served from the kept object.
  server.clearRequests();
  Collector sink;
  ASSERT_FALSE(fetch(sink, {url()}));
  EXPECT_TRUE(sink.got == kPackage);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(tmp.exists(cached(kDigest)));
}

// The reader stops one byte past the size, so a file that grew after its
// check shows as longer without being read whole.
TEST_F(PackageFetchTest, ConsumerSeesAtMostOneByteBeyondTheSize) {
  server.serveFile(kPath, kPackage);
  Collector sink;
  PackageConsumeFunc grow = [&](base::Reader& r) {
    // Runs inside the consumer, after the object was checked. It appends 12 bytes, of which the
    // reader passes on one: 200001 bytes arrive, enough for a consumer to notice the excess.
    std::ofstream(tmp.join(cached(kDigest)), std::ios::app) << "grown beyond";
    return sink.func()(r);
  };
  ASSERT_FALSE(FetchPackage(base::Context::background(), client, folder(), {url()}, nullptr, kSize,
                            kDigest, {}, grow, timings));
  EXPECT_EQ(sink.got.size(), kPackage.size() + 1);
}

TEST_F(PackageFetchTest, HeldFolderLockMakesTheFetchWaitForItsDeadline) {
  server.serveFile(kPath, kPackage);
  // A second store on the same folder plays the part of another installer and holds the lock for
  // the rest of the test.
  auto other = openInstallStore(folder(), true);
  ASSERT_TRUE(other) << other.error().message();
  auto held = other->lock(base::Context::background());
  ASSERT_TRUE(held) << held.error().message();

  Collector sink;
  base::Error err = fetch(sink, {url()}, base::Context::background().withTimeout(300ms));
  EXPECT_TRUE(base::is(err, base::ErrDeadlineExceeded)) << err.message();
  // No request went out, which shows that the folder lock is taken before any download starts.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(sink.calls, 0);
}

TEST_F(PackageFetchTest, RefusedRequestsOpenNothing) {
  const std::string good = url();
  struct Refusal {
    std::vector<std::string> urls;
    std::string digest;
    int64_t size;
    // False passes a null consumer; withClient does the same for the client.
    bool consumer;
    bool withClient;
    std::string want;
  };
  // Each row departs from a valid request in one respect. The digest of 64 capital A's has the
  // right length but the wrong case, and a good first URL does not excuse a bad second one.
  const std::vector<Refusal> cases = {
      {{}, kDigest, kSize, true, true, "invalid package request"},
      {{good}, "", kSize, true, true, "invalid package request"},
      {{good}, std::string(64, 'A'), kSize, true, true, "invalid package request"},
      {{good}, kDigest, 0, true, true, "invalid package request"},
      {{good}, kDigest, -1, true, true, "invalid package request"},
      {{good}, kDigest, kSize, false, true, "invalid package request"},
      {{good}, kDigest, kSize, true, false, "invalid package request"},
      {{good, good + "/"}, kDigest, kSize, true, true, "invalid package URL"},
      {{"HTTPS" + good.substr(5)}, kDigest, kSize, true, true, "invalid package URL"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.urls) + " " + c.digest);
    Collector sink;
    base::Error err =
        FetchPackage(base::Context::background(), c.withClient ? client : nullptr, folder(), c.urls,
                     nullptr, c.size, c.digest, {}, c.consumer ? sink.func() : nullptr, timings);
    EXPECT_EQ(err.message(), c.want);
    // The arguments are checked before the install folder is created, so a refused call leaves no
    // trace on disk.
    EXPECT_FALSE(tmp.exists("pkg"));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(PackageURLTest, OnlyTheCanonicalHttpsFormPasses) {
  // An escape passes where the character needs one, as in %20 for a space, but not for an
  // unreserved character such as %7E for the tilde. An encoded slash is refused in either letter
  // case, and a bare "?" or "#" counts even with nothing after it.
  const std::pair<const char*, bool> cases[] = {
      {"https://cdn.example.test/launcher/pkg.zip", true},
      {"https://cdn.example.test:8443/a%20b/pkg.zip", true},
      {"https://127.0.0.1/pkg", true},
      {"https://[::1]:9/pkg", true},
      {"HTTPS://cdn.example.test/pkg.zip", false},
      {"http://cdn.example.test/pkg.zip", false},
      {"https:///pkg.zip", false},
      {"https://user@cdn.example.test/pkg.zip", false},
      {"https://cdn.example.test/pkg.zip?", false},
      {"https://cdn.example.test/pkg.zip?v=1", false},
      {"https://cdn.example.test/pkg.zip#", false},
      {"https://cdn.example.test/pkg.zip#top", false},
      {"https://cdn.example.test/launcher/", false},
      {"https://cdn.example.test/a%2Fb", false},
      {"https://cdn.example.test/a%2fb", false},
      {"https://cdn.example.test/a%7Eb", false},
      {"https://cdn.example.test/a!b", false},
      {"https://cdn.example.test/a b", false},
      {"not a url", false},
      {"https://203.0.113.5.sslip.io/pkg.zip", true},
      {"https://cdn.example.test:8443abc", false},
      {"https://cdn.example.test:1:2/pkg.zip", false},
      {"https://cdn.example.test:abc/pkg.zip", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(validPackageURL(url), want) << url;
}

TEST(ObjectProgressTest, CountsWhatWasWrittenAndCapsTheReport) {
  std::string sink;
  std::vector<std::pair<int64_t, int64_t>> seen;
  // The sink takes at most 3 bytes per call and reports an error when that cuts the input short,
  // which imitates a partial write.
  objectProgress p{.out = [&](std::string_view b) -> std::pair<size_t, base::Error> {
                     size_t n = std::min<size_t>(b.size(), 3);
                     sink.append(b.substr(0, n));
                     return {n, n < b.size() ? base::newError("short write") : base::Error()};
                   },
                   .done = 4,
                   .total = 6,
                   .notify = [&](int64_t d, int64_t t) { seen.emplace_back(d, t); }};
  // Starting from done = 4, these 2 bytes reach the total exactly and report {6, 6}.
  auto [n, err] = p.Write("ab");
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(err);
  auto [m, err2] = p.Write("cdef");
  // Of 4 bytes, 3 were written, and those still count despite the error: done goes from 6 to 9
  // while the report stays capped at the total of 6.
  EXPECT_EQ(m, 3u);
  EXPECT_EQ(err2.message(), "short write");
  EXPECT_EQ(p.done, 9);
  EXPECT_EQ(sink, "abcde");
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{6, 6}, {6, 6}}));
}

}  // namespace
}  // namespace clientdist
