/*
 * Runs obtainChunks against loopback HTTPS servers and checks what reaches the chunk cache, which
 * requests were made and which progress and errors came back. The fixture opens a store, makes an
 * install client that accepts the test certificates and shortens the timers; run then hands over
 * mirrors and wanted chunks. Handlers, progress callbacks and hooks may be called on other
 * threads, so the tests guard what these share. After each fixture test TearDown inspects the
 * cache folder, whether the run succeeded or not. The last two tests check the joining of chunk
 * URLs and the sorting of transfer errors without a server.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "clientdist/chunk_download.h"
#include "support/https_test_server.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

// Scripted responses name only the fields that matter to a case.

namespace clientdist {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::HttpsTestServer;
using testsupport::pattern;
using testsupport::ScriptedResponse;

// The unique chunks of a release in manifest order, each with its first file.
std::vector<wantedChunk> wantedOf(const Manifest& m) {
  // Insertion into seen fails for a digest already met, so a chunk shared by two files is listed
  // once, under the file that comes first. Progress events and error texts name that file.
  std::vector<wantedChunk> out;
  std::set<std::string> seen;
  for (const File& f : m.Files) {
    for (const Chunk& c : f.Chunks) {
      if (seen.insert(c.SHA256.hex()).second) out.push_back({c, f.Path});
    }
  }
  return out;
}

// A shared chunk counts once here, as it is fetched once. The result is the total that run passes
// on and that the last progress event must reach.
int64_t totalOf(const std::vector<wantedChunk>& w) {
  int64_t n = 0;
  for (const wantedChunk& c : w) n += c.chunk.Size;
  return n;
}

std::string chunkPath(const std::string& digest) { return "/chunks/" + digest; }

class ChunkDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = openInstallStore(tmp.join("root"), true);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    net::ClientOptions o = testsupport::trustingTestCa(certs.caPem);
    o.connectTimeout = 5s;
    o.totalTimeout = 1s;  // an install client must drop it
    auto c = newInstallClient(&o);
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
    // Long enough not to fire on a busy machine; tests about stalls lower them. The waits between
    // passes are cut to milliseconds, or a chunk tried three times would cost seconds in each
    // test.
    settings.responseTimeout = 5s;
    settings.bodyIdleTimeout = 5s;
    settings.secondPassWait = 10ms;
    settings.thirdPassWait = 20ms;
  }

  // Running this here covers failed and cancelled runs too, without a call in each test.
  void TearDown() override { expectCacheClean(); }

  // The path is appended as written, so a test can pass trailing slashes and see how the download
  // code joins them.
  static net::HttpsUrl mirrorOf(const HttpsTestServer& s, const std::string& path = "") {
    auto u = net::parseHttpsUrl(s.baseURL() + path);
    EXPECT_TRUE(u) << u.error().message();
    return *u;
  }

  // Every chunk of the release, served by s under prefix.
  static void serveRelease(HttpsTestServer& s, const testsupport::ManifestBuilder& b,
                           const std::string& prefix = "") {
    for (const auto& [digest, bytes] : b.chunks()) s.serveFile(prefix + chunkPath(digest), bytes);
  }

  // Wraps obtainChunks with the fixture's store, client and settings. verified maps a digest to
  // the stamp its cached file had when it was checked earlier; an empty map means no cached chunk
  // is vouched for.
  base::Error run(const std::vector<net::HttpsUrl>& mirrors, const std::vector<wantedChunk>& wanted,
                  const ProgressFunc& progress = {},
                  const std::map<std::string, fileStamp>& verified = {},
                  const base::Context& ctx = base::Context::background()) {
    return obtainChunks(store, ctx, client, mirrors, verified, totalOf(wanted), wanted, progress,
                        settings);
  }

  std::string cached(const std::string& digest) { return tmp.readFile("root/.chunks/" + digest); }

  // What every run must leave: no temporary file, and no cache name whose
  // bytes are not its digest's.
  void expectCacheClean() { testsupport::expectChunkCacheClean(tmp.join("root/.chunks")); }

  // Declared before server, whose initializer reads it. Further servers in the tests use the same
  // certificates, so the one client can reach them all.
  testsupport::TestCertificates certs = testsupport::makeTestCertificates();
  HttpsTestServer server{{.certs = certs}};
  testsupport::TempDir tmp{"dg-chunks"};
  installStore store;
  std::shared_ptr<net::HttpsClient> client;
  ChunkDownloadSettings settings;
};

TEST_F(ChunkDownloadTest, InstallClientHasNoOverallTimeout) {
  // SetUp asked for a total of one second. Zero shows that it was dropped, while the added root
  // certificate in the next line was kept.
  EXPECT_EQ(client->options().totalTimeout.count(), 0);
  EXPECT_EQ(client->options().tls.extraRootsPem, std::vector<std::string>{certs.caPem});
}

TEST_F(ChunkDownloadTest, DownloadsEveryChunkOnceAndReportsProgress) {
  testsupport::ManifestBuilder b;
  // 30000 bytes in chunks of 4096 make 8, and 9000 bytes in chunks of 1000 make 9. The copy adds
  // none, so about 17 chunks are wanted, enough to keep several workers busy.
  b.addFile("Bin/Game.exe", pattern(30000, 1))
      .addFile("data/pack.dat", pattern(9000, 2), 1000)
      .addFile("data/copy.dat", pattern(30000, 1));  // same chunks as the first file
  auto wanted = wantedOf(b.manifest());
  ASSERT_GT(wanted.size(), 10u);

  // The first mirror has nothing; the second counts what is in flight.
  HttpsTestServer empty{{.certs = certs}};
  // Guards asked and the two counters, which requests handled at the same time would otherwise
  // change together.
  std::mutex mu;
  std::map<std::string, int> asked;
  int inFlight = 0, maxInFlight = 0;
  server.setHandler([&](const testsupport::RecordedRequest& r) {
    std::string digest = r.target.substr(r.target.rfind('/') + 1);
    {
      std::lock_guard lock(mu);
      ++asked[r.target];
      maxInFlight = std::max(maxInFlight, ++inFlight);
    }
    // Holding a request for 20 ms, without the lock, lets others arrive meanwhile, so maxInFlight
    // shows real overlap.
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    --inFlight;
    auto it = b.chunks().find(digest);
    // Only the exact path is answered, so the two slashes at the end of the mirror "/cdn//" must
    // be reduced to one.
    if (r.target != "/cdn/chunks/" + digest || it == b.chunks().end())
      return ScriptedResponse{.status = 404};
    // The encoding name is written in capitals on purpose: it must be compared without regard to
    // case.
    return ScriptedResponse{.headers = {{"Content-Encoding", "IDENTITY"}}, .body = it->second};
  });

  std::vector<Progress> events;
  std::atomic<bool> inside = false;
  auto progress = [&](const Progress& p) {
    // exchange returns the old value, so true means another call is still inside. The events
    // vector has no lock of its own and depends on calls not overlapping.
    EXPECT_FALSE(inside.exchange(true)) << "callback entered twice at once";
    events.push_back(p);
    inside = false;
  };
  base::Error err = run({mirrorOf(empty), mirrorOf(server, "/cdn//")}, wanted, progress);
  ASSERT_FALSE(err) << err.message();

  for (const wantedChunk& w : wanted) {
    EXPECT_EQ(cached(w.chunk.SHA256.hex()), b.chunks().at(w.chunk.SHA256.hex()));
    EXPECT_EQ(asked["/cdn/chunks/" + w.chunk.SHA256.hex()], 1) << w.file;
    // The 404 of the first mirror sends the chunk on to the second within the same pass, and the
    // first is not asked again.
    EXPECT_EQ(empty.requestCount(chunkPath(w.chunk.SHA256.hex())), 1u);
  }
  EXPECT_LE(maxInFlight, 4);
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("Accept-Encoding"), "identity");
    EXPECT_FALSE(r.hasHeader("Cache-Control")) << "first pass";
  }

  ASSERT_EQ(events.size(), wanted.size());
  std::set<std::string> files;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Phase, phaseDownload);
    EXPECT_EQ(events[i].Total, totalOf(wanted));
    EXPECT_EQ(events[i].Source, "");
    EXPECT_EQ(events[i].ProcessTotal, 0);
    if (i > 0) {
      // Strictly greater, because an event stands for a finished chunk and no chunk is empty.
      EXPECT_GT(events[i].Completed, events[i - 1].Completed);
    }
    files.insert(events[i].File);
  }
  EXPECT_EQ(events.back().Completed, totalOf(wanted));
  // data/copy.dat is absent, since its chunks are credited to Bin/Game.exe.
  EXPECT_EQ(files, (std::set<std::string>{"Bin/Game.exe", "data/pack.dat"}));
}

// One answer a single mirror gives, and what must follow. attempts is the number of requests
// expected: 3 when the failure is worth trying again in the later passes, 1 when the mirror is
// given up for this chunk at once.
struct FailureCase {
  std::string name;
  ScriptedResponse response;
  int attempts;
  std::string tail;  // the end of the error text, after the mirror's host
};

// GoogleTest finds this function by argument lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const std::string kChunk = pattern(4096, 7);

std::string chunked(const std::string& body) {
  // Writes the body as one piece of chunked transfer coding, its length in hexadecimal, and then
  // the closing zero piece: 4096 bytes start with "1000", 100 bytes with "64". There is no
  // Content-Length, so a wrong size shows up while the body is read.
  return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
}

std::vector<FailureCase> failureCases() {
  const std::vector<std::pair<std::string, std::string>> te = {{"Transfer-Encoding", "chunked"}};
  std::string flipped = kChunk;
  // Changing one bit keeps the size right, so the digest alone can reveal it.
  flipped[100] ^= 1;
  // Too little data, stalls, broken connections, 429 and 503 are expected three times. Too much
  // data, wrong bytes, an unsupported encoding, 404 and a redirect are expected once. A declared
  // length therefore counts differently on either side of 4096: 4095 is tried again, 4097 is not.
  return {
      {"NotFound", {.status = 404}, 1, "HTTP 404"},
      {"Unavailable", {.status = 503}, 3, "HTTP 503"},
      {"TooManyRequests", {.status = 429}, 3, "HTTP 429"},
      {"RedirectNotFollowed",
       {.status = 302, .headers = {{"Location", "/elsewhere"}}},
       1,
       "HTTP 302"},
      {"DeclaredOneShort",
       {.body = kChunk, .contentLength = 4095},
       3,
       "線路回傳的長度 4095，應為 4096 位元組"},
      {"DeclaredOneMore",
       {.body = kChunk, .contentLength = 4097},
       1,
       "線路回傳的長度 4097，應為 4096 位元組"},
      {"GzipRefused",
       {.headers = {{"Content-Encoding", "gzip"}}, .body = kChunk},
       1,
       "不支援的分塊編碼 \"gzip\""},
      {"OneByteTooMany",
       {.headers = te, .body = chunked(kChunk + "x")},
       1,
       "分塊大小或 SHA-256 與簽名清單不符"},
      {"WrongBytes", {.body = flipped}, 1, "分塊大小或 SHA-256 與簽名清單不符"},
      {"ShortCleanEnd",
       {.headers = te, .body = chunked(kChunk.substr(0, 100))},
       3,
       "已接收 100/4096 位元組：unexpected EOF"},
      {"BodyStalls",
       {.body = kChunk, .delayBetweenBodyBytes = 3s, .bodyPieceSize = 1000},
       3,
       "/4096 位元組：等待分塊資料逾時：context deadline exceeded"},
      {"HeadStalls",
       {.body = kChunk, .delayBeforeHeaders = 3s},
       3,
       "等待分塊回應逾時：context deadline exceeded"},
      {"Truncated",
       {.body = kChunk, .truncateAfter = 100, .abruptClose = true},
       3,
       "/4096 位元組："},
      {"Reset", {.resetConnection = true}, 3, ""},
  };
}

class ChunkFailureTest : public ChunkDownloadTest,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ChunkFailureTest, FailsTheChunkAfterItsAttempts) {
  const FailureCase& c = GetParam();
  // The stalling cases pause for 3 s, ten times these limits, so the timers end the wait and not
  // the server.
  settings.responseTimeout = 300ms;
  settings.bodyIdleTimeout = 300ms;
  testsupport::ManifestBuilder b;
  b.addFile("a.bin", kChunk);
  auto wanted = wantedOf(b.manifest());
  const std::string digest = wanted[0].chunk.SHA256.hex();
  server.script(chunkPath(digest), {c.response});
  // Good bytes wait at the redirect's target. If the client followed the redirect, the run would
  // succeed and the RedirectNotFollowed case would fail.
  server.serveFile("/elsewhere", kChunk);

  base::Error err = run({mirrorOf(server)}, wanted);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(),
              StartsWith(fmt::format("chunk for a.bin: 分塊 {}，嘗試 {} 次，127.0.0.1:{}：", digest,
                                     c.attempts, server.port())));
  EXPECT_THAT(err.message(), HasSubstr(c.tail));
  const auto* dl = base::as<ChunkDownloadError>(err);
  ASSERT_NE(dl, nullptr);
  EXPECT_EQ(dl->Digest, digest);
  EXPECT_EQ(dl->Attempts, c.attempts);
  // The cause must be a chunkSourceError, which marks a failure of the mirror as opposed to one of
  // the local disk.
  EXPECT_TRUE(base::as<chunkSourceError>(dl->Cause));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), size_t(c.attempts));
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].target, chunkPath(digest));
    EXPECT_EQ(reqs[i].header("Accept-Encoding"), "identity");
    // Requests after the first ask caches on the way for a fresh copy, so that a bad answer is not
    // simply repeated.
    EXPECT_EQ(reqs[i].header("Cache-Control"), i == 0 ? "" : "no-cache") << i;
  }
  EXPECT_FALSE(tmp.exists("root/.chunks/" + digest));
}

INSTANTIATE_TEST_SUITE_P(Responses, ChunkFailureTest, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ChunkDownloadTest, SlowButMovingBodyIsNotIdle) {
  settings.responseTimeout = 300ms;
  settings.bodyIdleTimeout = 300ms;
  testsupport::ManifestBuilder b;
  b.addFile("a.bin", kChunk);
  auto wanted = wantedOf(b.manifest());
  // Eight pieces 150 ms apart: longer than either timer, never idle for it.
  server.script(chunkPath(wanted[0].chunk.SHA256.hex()),
                {{.body = kChunk, .delayBetweenBodyBytes = 150ms, .bodyPieceSize = 512}});

  base::Error err = run({mirrorOf(server)}, wanted);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(cached(wanted[0].chunk.SHA256.hex()), kChunk);
  // A single request shows that no timer fired and no second attempt was needed.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ChunkDownloadTest, TwoFailingMirrorsReportTheSecondAfterFourAttempts) {
  HttpsTestServer second{{.certs = certs}};
  testsupport::ManifestBuilder b;
  b.addFile("a.bin", kChunk);
  auto wanted = wantedOf(b.manifest());
  const std::string digest = wanted[0].chunk.SHA256.hex();
  // The 404 drops this mirror after the first pass, while the 503 keeps the other in all three.
  // That makes 1 + 3 = 4 attempts, and the error names the mirror that failed last.
  server.script(chunkPath(digest), {{.status = 404}});
  second.script(chunkPath(digest), {{.status = 503}});

  base::Error err = run({mirrorOf(server), mirrorOf(second)}, wanted);
  EXPECT_EQ(err.message(),
            fmt::format("chunk for a.bin: 分塊 {}，嘗試 4 次，127.0.0.1:{}：HTTP 503", digest,
                        second.port()));
  EXPECT_EQ(server.requestCount(chunkPath(digest)), 1u);
  EXPECT_EQ(second.requestCount(chunkPath(digest)), 3u);
}

TEST_F(ChunkDownloadTest, WaitsOneThenTwoSecondsBetweenPasses) {
  settings = ChunkDownloadSettings{};  // the real waits
  testsupport::ManifestBuilder b;
  b.addFile("a.bin", kChunk);
  auto wanted = wantedOf(b.manifest());
  server.script(chunkPath(wanted[0].chunk.SHA256.hex()), {{.status = 503}});

  auto start = std::chrono::steady_clock::now();
  base::Error err = run({mirrorOf(server)}, wanted);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(base::as<ChunkDownloadError>(err)) << err.message();
  EXPECT_EQ(server.requestCount(chunkPath(wanted[0].chunk.SHA256.hex())), 3u);
  // The passes start at 0, 1 and 3 seconds, so three requests can't be over in less than 1 + 2
  // seconds.
  EXPECT_GE(took, 3s);
}

TEST_F(ChunkDownloadTest, FirstFailureStopsTheRun) {
  testsupport::ManifestBuilder b;
  // 12288 bytes in chunks of 1024 make 12, well above the number of workers, so chunks are still
  // waiting when the first one fails.
  b.addFile("a.bin", pattern(12 * 1024, 3), 1024);
  auto wanted = wantedOf(b.manifest());
  ASSERT_EQ(wanted.size(), 12u);

  base::Error err = run({mirrorOf(server)}, wanted);  // every chunk answers 404
  ASSERT_TRUE(base::as<ChunkDownloadError>(err));
  EXPECT_THAT(err.message(), StartsWith("chunk for a.bin: 分塊 "));
  // The search starts at position 1 to skip the prefix just checked; a hit would mean that the
  // errors of two workers were joined.
  EXPECT_EQ(err.message().find("chunk for", 1), std::string::npos) << "one chunk reported";
  // A worker stops at its first failure, so no chunk is asked twice and at
  // most one per worker.
  EXPECT_LE(server.requests().size(), 4u);
}

TEST_F(ChunkDownloadTest, KeepsGoodCacheReplacesBadAndChecksVerifiedStamps) {
  testsupport::ManifestBuilder b;
  b.addFile("a.bin", pattern(4 * 4096, 4));
  auto wanted = wantedOf(b.manifest());
  ASSERT_EQ(wanted.size(), 4u);
  serveRelease(server, b);
  // Four chunks, four states: wrong bytes in the cache, good bytes without a stamp, good bytes
  // with a stamp, and, for wanted[3], not cached at all.
  const std::string& bad = wanted[0].chunk.SHA256.hex();
  const std::string& good = wanted[1].chunk.SHA256.hex();
  const std::string& verified = wanted[2].chunk.SHA256.hex();
  std::string wrong = b.chunks().at(bad);
  // The damaged copy keeps its size, so it must be hashed to be found out and replaced.
  wrong[0] ^= 1;
  tmp.writeFile("root/.chunks/" + bad, wrong);
  tmp.writeFile("root/.chunks/" + good, b.chunks().at(good));
  tmp.writeFile("root/.chunks/" + verified, b.chunks().at(verified));
  auto stamp = store.openRegular(".chunks/" + verified, platform::kReadOnly, 0);
  ASSERT_TRUE(stamp) << stamp.error().message();

  base::Error err = run({mirrorOf(server)}, wanted, {}, {{verified, stamp->Stamp}});
  ASSERT_FALSE(err) << err.message();
  for (const wantedChunk& w : wanted)
    EXPECT_EQ(cached(w.chunk.SHA256.hex()), b.chunks().at(w.chunk.SHA256.hex()));
  EXPECT_EQ(server.requestCount(chunkPath(bad)), 1u);
  EXPECT_EQ(server.requestCount(chunkPath(good)), 0u);
  EXPECT_EQ(server.requestCount(chunkPath(verified)), 0u);
  EXPECT_EQ(server.requestCount(chunkPath(wanted[3].chunk.SHA256.hex())), 1u);

  // The same cached chunk touched after the space plan stamped it.
  timespec later[2] = {{1000000000, 0}, {1000000000, 0}};
  // Gives the file a new modification time and leaves its bytes alone. The stamp no longer
  // matches, and the run has to stop with an error although the content is still good and the
  // server could supply it.
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.join("root/.chunks/" + verified).c_str(), later, 0), 0);
  err = run({mirrorOf(server)}, wanted, {}, {{verified, stamp->Stamp}});
  EXPECT_EQ(err.message(),
            "chunk for a.bin: verified cache changed after disk preflight; retry installation");
}

TEST_F(ChunkDownloadTest, LocalChunksAreReportedNotDownloaded) {
  testsupport::ManifestBuilder b;
  b.addFile("a.bin", pattern(3 * 4096, 5));
  auto wanted = wantedOf(b.manifest());
  serveRelease(server, b);
  const std::string& local = wanted[1].chunk.SHA256.hex();
  // The test writes no such file, and the run still succeeds: at this stage a local chunk is
  // counted by its entry and not opened.
  store.local214[local] = localChunk214{.path = "versions/old/a.bin", .offset = 4096};

  std::vector<Progress> events;
  base::Error err =
      run({mirrorOf(server)}, wanted, [&](const Progress& p) { events.push_back(p); });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(server.requestCount(chunkPath(local)), 0u);
  EXPECT_FALSE(tmp.exists("root/.chunks/" + local));
  ASSERT_EQ(events.size(), 3u);
  int localEvents = 0;
  // The comparison adds 1 for each event of the local phase and 0 otherwise.
  for (const Progress& p : events) localEvents += p.Phase == phaseLocalReuse;
  EXPECT_EQ(localEvents, 1);
  // The total of 12288 includes the local chunk, so progress reaches its end although one third
  // was not downloaded.
  EXPECT_EQ(events.back().Completed, 3 * 4096);
}

TEST_F(ChunkDownloadTest, ResumeHandsChunksToTheResumableDownloader) {
  testsupport::ManifestBuilder b;
  b.addFile("a.bin", pattern(2 * 4096, 6));
  auto wanted = wantedOf(b.manifest());
  auto mirrors = std::vector<net::HttpsUrl>{mirrorOf(server, "/a"), mirrorOf(server, "/b")};
  // IdleTimeout and MinBytesPerSecond are left unset, so the stub below sees what they are filled
  // in with, while SlowWindow must arrive as given.
  store.download = DownloadOptions{.Resume = true, .SlowWindow = 3s};

  std::mutex mu;
  std::vector<std::string> paths;
  // Takes the place of the resumable downloader, to see what it is handed without any transfer.
  settings.resumable = [&](const installStore&, const base::Context&,
                           const std::shared_ptr<net::HttpsClient>& c, resumeRoutes& routes,
                           const std::string& objectPath, const Chunk& chunk,
                           const ChunkSourceLabelFunc& onSource) {
    EXPECT_EQ(c, client);
    {
      // The workers share one resumeRoutes, so its order and options are read under its own lock.
      std::lock_guard lock(routes.mu);
      EXPECT_EQ(routes.order.size(), 2u);
      EXPECT_EQ(routes.order[1].target, "/b");
      EXPECT_TRUE(routes.options.Resume);
      EXPECT_EQ(routes.options.IdleTimeout, 15s);
      EXPECT_EQ(routes.options.SlowWindow, 3s);
      EXPECT_EQ(routes.options.MinBytesPerSecond, 262144);
    }
    {
      std::lock_guard lock(mu);
      paths.push_back(objectPath);
    }
    EXPECT_EQ(objectPath, "/chunks/" + chunk.SHA256.hex());
    onSource("https://route.example/a");
    // Success is returned without a file being written, so the run goes by the downloader's result
    // alone; the cache stays empty.
    return base::Error();
  };
  std::vector<Progress> events;
  base::Error err = run(mirrors, wanted, [&](const Progress& p) { events.push_back(p); });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_EQ(server.requests().size(), 0u);
  // One label event (the second call repeats the label), then one per chunk.
  ASSERT_EQ(events.size(), 3u);
  // A label event belongs to no chunk, so it has an empty File and adds nothing to Completed.
  EXPECT_EQ(events[0].File, "");
  EXPECT_EQ(events[0].Completed, 0);
  for (const Progress& p : events) {
    EXPECT_EQ(p.Source, "https://route.example/a");
    EXPECT_EQ(p.Phase, phaseDownload);
  }
}

TEST_F(ChunkDownloadTest, ProgressCallbackNeverHoldsUpAWorker) {
  // A callback that waits for another worker, as a window's thread might,
  // must not keep that worker from reporting.
  testsupport::ManifestBuilder b;
  b.addFile("a.bin", pattern(2 * 4096, 6));
  auto wanted = wantedOf(b.manifest());
  ASSERT_EQ(wanted.size(), 2u);
  store.download = DownloadOptions{.Resume = true};
  std::mutex mu;
  std::condition_variable labelled;
  int labels = 0;
  settings.resumable = [&](const installStore&, const base::Context&,
                           const std::shared_ptr<net::HttpsClient>&, resumeRoutes&,
                           const std::string&, const Chunk& chunk,
                           const ChunkSourceLabelFunc& onSource) {
    // For the first worker this call leads into the callback below, which blocks. The second
    // worker's call has to return all the same, or labels would stay at 0 until the wait runs out.
    onSource("https://route.example/" + chunk.SHA256.hex());
    {
      std::lock_guard lock(mu);
      ++labels;
    }
    labelled.notify_all();
    return base::Error();
  };

  std::atomic<bool> inside = false;
  bool first = true, otherLabelled = false;
  std::vector<Progress> events;
  auto progress = [&](const Progress& p) {
    EXPECT_FALSE(inside.exchange(true)) << "callback entered twice at once";
    events.push_back(p);
    // exchange makes this branch run for the first event alone; later events pass straight
    // through.
    if (std::exchange(first, false)) {
      std::unique_lock lock(mu);
      // The first label is still on its way out, so this waits for the other
      // worker's. Bounded only so that a deadlock fails instead of hanging.
      otherLabelled = labelled.wait_for(lock, 20s, [&] { return labels == 1; });
    }
    inside = false;
  };
  base::Error err = run({mirrorOf(server)}, wanted, progress);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(otherLabelled) << "the second worker waited for the first one's callback";
  // The labels contain the digests and so differ; had they been equal, the second would not have
  // produced an event of its own.
  ASSERT_EQ(events.size(), 4u) << "two labels and two chunks";
  for (size_t i = 1; i < events.size(); ++i)
    EXPECT_GE(events[i].Completed, events[i - 1].Completed) << "events keep their order";
  EXPECT_EQ(events.back().Completed, totalOf(wanted));
}

TEST_F(ChunkDownloadTest, ResumeContinuesPartialChunksByDefault) {
  testsupport::ManifestBuilder b;
  b.addFile("a.bin", pattern(3 * 4096, 9));
  auto wanted = wantedOf(b.manifest());
  ASSERT_EQ(wanted.size(), 3u);
  const std::string& partial = wanted[1].chunk.SHA256.hex();
  const std::string& bytes = b.chunks().at(partial);
  // An unfinished download is kept as .resume- and the digest. The first 1000 of 4096 bytes are
  // put there, as if an earlier run had been interrupted.
  tmp.writeFile("root/.chunks/.resume-" + partial, bytes.substr(0, 1000));
  server.setHandler([&](const testsupport::RecordedRequest& r) {
    const std::string& body = b.chunks().at(r.target.substr(r.target.rfind('/') + 1));
    if (!r.hasHeader("Range")) return ScriptedResponse{.body = body};
    // A request with a Range is answered with "bytes 1000-4095/4096" and the 3096 bytes that are
    // missing.
    return ScriptedResponse{
        .status = 206,
        .headers = {{"Content-Range",
                     fmt::format("bytes 1000-{}/{}", body.size() - 1, body.size())}},
        .body = body.substr(1000)};
  });
  // settings.resumable stays empty in this test, so the built-in resumable downloader does the
  // work.
  store.download = DownloadOptions{.Resume = true};

  std::vector<Progress> events;
  base::Error err =
      run({mirrorOf(server, "/r/")}, wanted, [&](const Progress& p) { events.push_back(p); });
  ASSERT_FALSE(err) << err.message();
  for (const wantedChunk& w : wanted)
    EXPECT_EQ(cached(w.chunk.SHA256.hex()), b.chunks().at(w.chunk.SHA256.hex()));
  EXPECT_FALSE(tmp.exists("root/.chunks/.resume-" + partial));
  for (const auto& r : server.requests()) {
    // The chunk with a partial file asks for the rest from byte 1000; the two others must send no
    // Range at all.
    EXPECT_EQ(r.header("Range"), r.target == "/r/chunks/" + partial ? "bytes=1000-" : "")
        << r.target;
  }
  EXPECT_EQ(server.requests().size(), 3u);
  ASSERT_FALSE(events.empty());
  // The label is the mirror's address as it was given, with its trailing slash.
  EXPECT_EQ(events.front().Source, server.baseURL() + "/r/");
}

TEST_F(ChunkDownloadTest, CancellationEndsTheRunPromptly) {
  // With the idle limit at 60 s and 30 s between pieces, neither can end the run within the 20 s
  // allowed below; that leaves the cancellation.
  settings.bodyIdleTimeout = 60s;
  testsupport::ManifestBuilder b;
  b.addFile("a.bin", pattern(6 * 4096, 8));
  auto wanted = wantedOf(b.manifest());
  std::atomic<int> started = 0;
  server.setHandler([&](const testsupport::RecordedRequest& r) {
    ++started;
    // substr(8) cuts off "/chunks/", which leaves the digest.
    return ScriptedResponse{.body = b.chunks().at(r.target.substr(8)),
                            .delayBetweenBodyBytes = 30s,
                            .bodyPieceSize = 1000};
  });

  base::Context ctx = base::Context::background().withCancel();
  // Cancels from a second thread, because run blocks this one. It waits for four requests, one for
  // each worker, so this number has to change together with the number of workers.
  std::jthread pause([&] {
    while (started < 4) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // the bodies have begun
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  base::Error err = run({mirrorOf(server)}, wanted, {}, {}, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(base::is(err, base::ErrCanceled)) << err.message();
  // Cancelling must not look like a failed mirror to the caller.
  EXPECT_FALSE(base::as<ChunkDownloadError>(err));
  // The text depends on where the cancellation is noticed: inside a chunk it carries the file's
  // name, between chunks it is the bare context error.
  if (err.message() != "context canceled") {
    EXPECT_THAT(err.message(), StartsWith("chunk for a.bin: "));
  }
  EXPECT_LT(took, 20s) << "cancellation must end the body waits";
  for (const wantedChunk& w : wanted)
    EXPECT_FALSE(tmp.exists("root/.chunks/" + w.chunk.SHA256.hex()));
}

using testsupport::FileSizeLimit;

TEST_F(ChunkDownloadTest, WriteFailureStopsAtOnceWithoutTemporaryFile) {
  HttpsTestServer second{{.certs = certs}};
  testsupport::ManifestBuilder b;
  b.addFile("a.bin", kChunk);
  auto wanted = wantedOf(b.manifest());
  serveRelease(server, b);
  serveRelease(second, b);

  base::Error err;
  {
    // Files may grow to 1000 bytes while the limit is in force, so writing the 4096-byte chunk
    // breaks off midway. The scope keeps the limit away from the checks that follow.
    FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.ok());
    err = run({mirrorOf(server), mirrorOf(second)}, wanted);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(base::errnoOf(err), EFBIG) << err.message();
  EXPECT_FALSE(base::as<ChunkDownloadError>(err)) << "no further passes or mirrors";
  EXPECT_THAT(err.message(), StartsWith("chunk for a.bin: 已接收 "));
  // Both mirrors hold good bytes, so one request in total shows that a local write error is not
  // answered by asking again elsewhere.
  EXPECT_EQ(server.requests().size() + second.requests().size(), 1u);
  EXPECT_FALSE(tmp.exists("root/.chunks/" + wanted[0].chunk.SHA256.hex()));
}

// The finisher, with the plain (false) and the resumable (true) download.
class ChunkFinisherTest : public ChunkDownloadTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base SetUp has to come first: it assigns a newly opened store, which would wipe out the
  // download options set here.
  void SetUp() override {
    ChunkDownloadTest::SetUp();
    store.download = DownloadOptions{.Resume = GetParam()};
  }

  // One chunk per file, so an event's File names its chunk; the last one
  // large enough for write-back to start while it is written.
  void makeRelease(int files) {
    // The seed i + 1 gives each file different bytes; equal files would collapse into a single
    // wanted chunk.
    for (int i = 0; i < files; ++i) b.addFile(fmt::format("f{}.bin", i), pattern(4096, i + 1));
    const std::string big = pattern(3 * 1024 * 1024 + 1000, 99);
    // The chunk size equals the file size, so the 3,146,728 bytes form one chunk.
    b.addFile("big.bin", big, big.size());
    wanted = wantedOf(b.manifest());
    serveRelease(server, b);
  }

  bool inCache(const std::string& cachePath) { return tmp.exists("root/" + cachePath); }

  testsupport::ManifestBuilder b;
  std::vector<wantedChunk> wanted;
};

TEST_P(ChunkFinisherTest, ReportsAChunkOnlyAfterItsFlush) {
  makeRelease(8);
  std::mutex mu;
  std::set<std::string> flushed;  // cache paths
  settings.flush = [&](const platform::Fd& file, std::string_view cachePath) {
    // The hook is called between the writing and the move to the final name. Publishing first
    // could leave a name whose bytes are lost when the power fails.
    EXPECT_FALSE(inCache(std::string(cachePath))) << "published before its flush";
    base::Error err = platform::syncFile(file);
    // The lock is taken after the sync, so finishers can flush side by side and just the insertion
    // waits.
    std::lock_guard lock(mu);
    flushed.insert(std::string(cachePath));
    return err;
  };
  std::vector<Progress> events;
  auto progress = [&](const Progress& p) {
    events.push_back(p);
    if (p.File.empty()) return;  // a source label
    const wantedChunk* w = nullptr;
    // Keeps the entry whose file matches the event; makeRelease gives one chunk to a file, so
    // there is at most one.
    for (const wantedChunk& c : wanted) w = c.file == p.File ? &c : w;
    ASSERT_NE(w, nullptr) << p.File;
    const std::string cachePath = chunkCachePath(w->chunk.SHA256.hex());
    EXPECT_TRUE(inCache(cachePath)) << p.File << " reported before its move";
    std::lock_guard lock(mu);
    EXPECT_TRUE(flushed.contains(cachePath)) << p.File << " reported before its flush";
  };

  base::Error err = run({mirrorOf(server)}, wanted, progress);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(flushed.size(), wanted.size());
  for (const wantedChunk& w : wanted)
    EXPECT_EQ(cached(w.chunk.SHA256.hex()), b.chunks().at(w.chunk.SHA256.hex())) << w.file;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Completed, totalOf(wanted));
  size_t chunkEvents = 0;
  // The resumable download adds label events without a File, so the chunk events are counted apart
  // from them.
  for (const Progress& p : events) chunkEvents += !p.File.empty();
  EXPECT_EQ(chunkEvents, wanted.size());
}

TEST_P(ChunkFinisherTest, FailingFlushFailsTheRunAndPublishesNothing) {
  makeRelease(8);
  const wantedChunk& failing = wanted[2];
  const std::string failingPath = chunkCachePath(failing.chunk.SHA256.hex());
  settings.flush = [&](const platform::Fd& file, std::string_view cachePath) {
    // One chosen chunk fails with EIO and the others are flushed normally, so the error must name
    // this file even though its neighbours succeed.
    if (cachePath == failingPath) return base::sysError("fsync", "", EIO);
    return platform::syncFile(file);
  };

  base::Error err = run({mirrorOf(server)}, wanted);
  ASSERT_TRUE(err);
  EXPECT_EQ(base::errnoOf(err), EIO) << err.message();
  EXPECT_THAT(err.message(), StartsWith("chunk for " + failing.file + ": fsync"));
  EXPECT_FALSE(base::as<ChunkDownloadError>(err)) << "a local failure, not the source's";
  EXPECT_FALSE(inCache(failingPath));
  // The bytes had arrived intact, so a failing flush gives no reason to ask the mirror again.
  EXPECT_EQ(server.requestCount(chunkPath(failing.chunk.SHA256.hex())), 1u) << "no further attempt";
  const std::string partial = "root/.chunks/.resume-" + failing.chunk.SHA256.hex();
  if (!GetParam()) {
    EXPECT_FALSE(tmp.exists(partial));
    return;
  }
  // The resumable download keeps its partial file; the next run publishes it
  // without asking the route again.
  EXPECT_EQ(tmp.readFile(partial), b.chunks().at(failing.chunk.SHA256.hex()));
  // An empty hook brings back the normal flush for the second run.
  settings.flush = {};
  err = run({mirrorOf(server)}, wanted);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(cached(failing.chunk.SHA256.hex()), b.chunks().at(failing.chunk.SHA256.hex()));
  // The count is still 1 after two runs: the partial file was complete and was published from
  // disk.
  EXPECT_EQ(server.requestCount(chunkPath(failing.chunk.SHA256.hex())), 1u);
}

TEST_P(ChunkFinisherTest, CancelWhileChunksWaitForTheFinisherJoinsEverything) {
  // Seventeen chunks with the large one, so that chunks are left over while the finishers are held
  // up.
  makeRelease(16);
  base::Context ctx = base::Context::background().withCancel();
  std::mutex mu;
  std::condition_variable changed;
  int flushing = 0;
  bool returned = false;
  std::set<std::string> flushed;
  // Every finisher thread is held in its flush until the run is cancelled,
  // so the workers behind it wait to hand over.
  settings.flush = [&](const platform::Fd& file, std::string_view cachePath) {
    {
      std::lock_guard lock(mu);
      // returned is set after run comes back, so a flush that starts later is caught here.
      EXPECT_FALSE(returned) << "a flush after the run returned";
      ++flushing;
    }
    changed.notify_all();
    // The wait ends as soon as the context is cancelled. The sync after it still runs, because a
    // flush that has begun must be completed.
    ctx.waitFor(20s);  // bounded only so that a fault fails instead of hanging
    base::Error err = platform::syncFile(file);
    std::lock_guard lock(mu);
    --flushing;
    flushed.insert(std::string(cachePath));
    return err;
  };
  std::jthread pause([&] {
    std::unique_lock lock(mu);
    changed.wait_for(lock, 20s, [&] { return flushing == kChunkFinishers; });
    // The lock is released before the pause; the hook needs it to finish its count once the run is
    // cancelled.
    lock.unlock();
    // Give the workers time to block on a full finisher.
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  std::vector<Progress> events;
  base::Error err = run(
      {mirrorOf(server)}, wanted, [&](const Progress& p) { events.push_back(p); }, {}, ctx);
  {
    std::lock_guard lock(mu);
    returned = true;
    EXPECT_EQ(flushing, 0) << "a finisher still running";
  }
  EXPECT_TRUE(base::is(err, base::ErrCanceled)) << err.message();
  EXPECT_LE(flushed.size(), static_cast<size_t>(kChunkFinishers)) << "nothing begun after cancel";
  // What was begun is finished and counted; nothing else is under its name.
  int64_t published = 0;
  for (const wantedChunk& w : wanted) {
    const std::string cachePath = chunkCachePath(w.chunk.SHA256.hex());
    // The two must agree in both directions: a flushed chunk has been moved to its name, and a
    // chunk under its name has been flushed.
    EXPECT_EQ(inCache(cachePath), flushed.contains(cachePath)) << w.file;
    if (inCache(cachePath)) published += w.chunk.Size;
  }
  // Without a published chunk there may be no event at all, which counts as 0 bytes.
  EXPECT_EQ(events.empty() ? 0 : events.back().Completed, published);
  // Leaves a thread that outlived the run some time to show itself through the check in the hook
  // or the counter below.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(flushing, 0);
}

INSTANTIATE_TEST_SUITE_P(Downloads, ChunkFinisherTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Resumable" : "Plain"; });

TEST(ChunkURLTest, JoinsTheMirrorPath) {
  // Slashes at the end of the mirror's path are dropped, however many, and one is put before
  // "chunks". A port that was written out stays, also 443, and so do the brackets of an IPv6
  // address.
  struct {
    std::string mirror, want;
  } cases[] = {
      {"https://cdn.example", "https://cdn.example/chunks/d"},
      {"https://cdn.example/", "https://cdn.example/chunks/d"},
      {"https://cdn.example:8443/game/v1//", "https://cdn.example:8443/game/v1/chunks/d"},
      {"https://[::1]:443/x", "https://[::1]:443/x/chunks/d"},
  };
  for (const auto& c : cases) {
    auto u = net::parseHttpsUrl(c.mirror);
    ASSERT_TRUE(u) << c.mirror;
    EXPECT_EQ(chunkURL(*u, "d"), c.want) << c.mirror;
  }
}

TEST(ChunkTransferErrorTest, ClassifiesRetryableFailures) {
  // source says whether the error is to be laid on the mirror; retry matters just for those. A
  // full disk is neither, timeouts and a broken stream are worth another try, and a certificate
  // that fails verification is not.
  struct {
    std::string name;
    base::Error err;
    bool source, retry;
  } cases[] = {
      {"file", base::wrap(base::sysError("write", "", ENOSPC), "已接收 1/2 位元組"), false, false},
      {"io", base::Error::make<net::IoError>("read body", boost::system::error_code()), true, true},
      {"read timeout", base::wrap(net::ErrReadTimeout, "x"), true, true},
      {"connect timeout", net::ErrConnectTimeout, true, true},
      {"deadline", base::ErrDeadlineExceeded, true, true},
      {"eof", ErrUnexpectedEOF, true, true},
      {"tls", base::Error::make<net::TlsVerifyError>("h", 18, "self-signed"), true, false},
      {"other", base::newError("invalid header name"), true, false},
  };
  for (const auto& c : cases) {
    // Sorting an error must not change its text or hide the original, which callers still look for
    // with base::is.
    base::Error got = chunkTransferError(c.err);
    EXPECT_EQ(got.message(), c.err.message()) << c.name;
    EXPECT_TRUE(base::is(got, c.err)) << c.name;
    // Looks at the outermost error and not down the chain, so the mark has to be the outer layer.
    const auto* src = got.impl() ? dynamic_cast<const chunkSourceError*>(got.impl()) : nullptr;
    EXPECT_EQ(src != nullptr, c.source) << c.name;
    if (src) {
      EXPECT_EQ(src->retry(), c.retry) << c.name;
    }
  }
}

}  // namespace
}  // namespace clientdist
