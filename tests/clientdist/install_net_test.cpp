/*
 * Runs real installs against a local HTTPS server and a temporary root, then judges them by the
 * files, modes, progress events, errors and chunk requests they leave behind. A test builds a
 * release with ManifestBuilder, serves its chunks by digest and calls Install through the fixture.
 * The server's request log is the evidence for reuse: a chunk that was not requested came from
 * disk, so a test clears the log before the install it wants to measure. Parameterized tests cover
 * repair, refusal and argument errors. The last two tests need no server and check mirror URLs and
 * install targets directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "clientdist/chunk_download.h"
#include "clientdist/install.h"
#include "clientdist/readiness.h"
#include "clientdist/space_plan.h"
#include "platform/files.h"
#include "support/https_test_server.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

namespace clientdist {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testsupport::ManifestBuilder;
using testsupport::noise;

const std::string kGame = "Veyrmark/Binaries/Win64/Game.exe";

// An entry, a file whose chunks another file repeats, and an empty file.
ManifestBuilder release() {
  // At 1024 bytes a chunk, the game file gives five chunks (four full, one of 904), the pak three
  // and the notes one. The copy adds no new chunk, so there are nine to fetch, 8700 bytes, while
  // the files on disk add up to 11700. Tests below rely on both sums.
  ManifestBuilder b;
  std::string pak = noise(3000, "pak");
  b.entry(kGame)
      .addFile(kGame, noise(5000, "game"), 1024)
      .addFile("data/a.pak", pak, 1024)
      .addFile("data/copy.pak", pak, 1024)
      .addFile("data/deep/notes.txt", noise(700, "notes"), 1024)
      .addFile("empty.txt", "");
  return b;
}

// A directory that cannot be opened gives an empty list, because the error_code form of the
// iterator starts at its end instead of throwing. An IsEmpty check on the result therefore passes
// both for an empty folder and for one that was never created. The order of the names is
// unspecified.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename());
  return out;
}

uint32_t permOf(const std::string& path) {
  // lstat reports on the link itself, so a symlink in a file's place would not pass with its
  // target's mode. The 07777 mask keeps the setuid, setgid and sticky bits, so a stray one also
  // breaks a comparison with 0700 or 0600.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Phases in the order the callback saw them, and the last event.
class ProgressLog {
 public:
  // The returned callback holds a pointer to this log, so the log must outlive the install that
  // uses it. The optional second function is copied in and sees each event after it has been
  // recorded.
  ProgressFunc func(std::function<void(const Progress&)> also = {}) {
    return [this, also](const Progress& p) {
      {
        std::lock_guard<std::mutex> hold(mu_);
        // Only a change of phase is recorded, so a run of events from one phase counts once. A
        // phase that is entered again later appears again, which is how a second attempt shows up
        // as a second "prepare".
        if (phases_.empty() || phases_.back() != p.Phase) phases_.push_back(p.Phase);
        last_ = p;
      }
      // Called after the lock is released: mu_ is not recursive, so a function that read this log
      // while it was held would deadlock.
      if (also) also(p);
    };
  }
  std::vector<std::string> phases() const {
    std::lock_guard<std::mutex> hold(mu_);
    return phases_;
  }
  Progress last() const {
    std::lock_guard<std::mutex> hold(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> phases_;
  Progress last_;
};

class InstallTest : public ::testing::Test {
 protected:
  // The client must trust the certificate authority made for this fixture, or the TLS handshake
  // with the local server would fail.
  void SetUp() override {
    testsupport::trustTestCa(client, certs.caPem);
    client.connectTimeout = 5s;
  }

  // The prefix lets one server stand in for several mirrors: chunks served under "/good" are found
  // only through a base URL that ends in that path.
  void serve(const ManifestBuilder& b, const std::string& prefix = "") {
    for (const auto& [digest, bytes] : b.chunks())
      server.serveFile(prefix + "/chunks/" + digest, bytes);
  }

  base::Result<std::string> install(const Manifest& m, const ProgressFunc& progress = {},
                                    const base::Context& ctx = base::Context::background()) {
    return Install(ctx, root(), m, {server.baseURL()}, &client, progress);
  }

  // Installs b and forgets the requests it made.
  void installed(const ManifestBuilder& b) {
    // A failed ASSERT returns from this helper alone, not from the calling test, and gtest allows
    // it only in functions that return void. Clearing the log last means that later request checks
    // see just the next install.
    serve(b);
    auto got = install(b.verifiedManifest());
    ASSERT_TRUE(got) << got.error().message();
    server.clearRequests();
  }

  std::set<std::string> requestedChunks() const {
    // A set, so repeated requests for one chunk collapse; tests that care about the number use
    // requestCount. Only targets at the server's root are matched, and 8 is the length of
    // "/chunks/".
    std::set<std::string> out;
    for (const auto& r : server.requests())
      if (r.target.starts_with("/chunks/")) out.insert(r.target.substr(8));
    return out;
  }

  std::string root() const { return tmp.join("root"); }
  std::string version(const ManifestBuilder& b) const { return "root/versions/" + b.identity(); }

  // Every file as released, with its mode, Ready passing, no stage left.
  void expectInstalled(const ManifestBuilder& b) {
    // The folder list below is fixed, so a release passed here must contain data/deep and
    // Veyrmark. Tests whose release lacks them compare the game file directly instead.
    const std::string dir = version(b);
    for (const auto& [path, content] : b.contents()) {
      EXPECT_EQ(tmp.readFile(dir + "/" + path), content) << path;
      // The entry file alone is executable, 0700; other files get 0600. Comparing exact modes also
      // catches permissions granted to group or others.
      EXPECT_EQ(permOf(tmp.join(dir + "/" + path)), path == kGame ? 0700u : 0600u) << path;
    }
    for (const std::string& d : {dir, dir + "/data", dir + "/data/deep", dir + "/Veyrmark"})
      EXPECT_EQ(permOf(tmp.join(d)), 0700u) << d;
    auto ready = Ready(root(), b.verifiedManifest());
    ASSERT_TRUE(ready) << ready.error().message();
    EXPECT_EQ(*ready, tmp.join(dir));
    EXPECT_THAT(names(tmp.join("root/.staging")), ::testing::IsEmpty());
  }

  // Members are initialized in the order of declaration, so certs must stay above server, which is
  // built from it.
  testsupport::TestCertificates certs = testsupport::makeTestCertificates();
  testsupport::HttpsTestServer server{{.certs = certs}};
  testsupport::TempDir tmp{"dg-install"};
  net::ClientOptions client;
};

TEST_F(InstallTest, FreshRootGetsTheExactRelease) {
  ManifestBuilder b = release();
  serve(b);
  ProgressLog log;
  auto got = install(b.verifiedManifest(), log.func());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp.join(version(b)));
  expectInstalled(b);
  // One request per digest, although data/a.pak and data/copy.pak both need the pak's three
  // chunks: a shared chunk is downloaded once and used for both files.
  for (const auto& [digest, bytes] : b.chunks())
    EXPECT_EQ(server.requestCount("/chunks/" + digest), 1u) << digest;
  EXPECT_EQ(log.phases().front(), "prepare");
  EXPECT_THAT(log.phases(), Contains("download"));
  EXPECT_THAT(log.phases(), Contains("verify"));
  EXPECT_EQ(log.last().Phase, "ready");
  EXPECT_EQ(log.last().Completed, log.last().Total);
  // The total counts distinct chunk bytes, 8700, so the pak is counted once even though two files
  // are written from it.
  EXPECT_EQ(log.last().Total, 5000 + 3000 + 700);
  // The cache is emptied once the release is verified.
  for (const std::string& name : names(tmp.join("root/.chunks"))) ADD_FAILURE() << name;
}

// The size of the file at path under some stage folder of root, or -1.
int64_t stagedSize(const std::string& root, const std::string& path) {
  // The stage folder's name is not known here, so each entry of .staging is tried. The error_code
  // calls matter because this runs while an install creates and removes these folders: a path that
  // vanishes between two calls gives no exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root + "/.staging", ec)) {
    std::filesystem::path p = e.path() / path;
    if (std::filesystem::is_regular_file(p, ec))
      return static_cast<int64_t>(std::filesystem::file_size(p, ec));
  }
  return -1;
}

// The game file is written while the last chunk (of the notes) is held back;
// the player still sees the download, then the verify phase with its
// counts, never the two mixed.
TEST_F(InstallTest, FilesAreAssembledWhileTheLastChunkIsOnItsWay) {
  ManifestBuilder b = release();
  // The notes fit in one chunk, 700 bytes against a limit of 1024, so the hash of the whole
  // content is also the chunk's digest. It is left out of the served files so that its request
  // reaches the handler.
  const std::string held = base::sha256Hex(noise(700, "notes"));
  for (const auto& [digest, bytes] : b.chunks())
    if (digest != held) server.serveFile("/chunks/" + digest, bytes);
  // Atomic because the server's handler sets it while the test's own thread is busy in install.
  std::atomic<bool> gameWritten{false};
  server.setHandler([&](const testsupport::RecordedRequest& r) {
    testsupport::ScriptedResponse out;
    if (r.target != "/chunks/" + held) {
      out.status = 404;
      return out;
    }
    // The wait's limit only turns a serial assembly into a failure, not a hang.
    for (int i = 0; i < 3000 && !gameWritten; ++i) {
      // Only the full 5000 bytes count, so a partly written file keeps the handler waiting. The
      // loop gives up after 3000 waits of 10 ms, about 30 seconds; the chunk is then sent anyway
      // and the check of gameWritten after the install fails.
      gameWritten = stagedSize(root(), kGame) == 5000;
      if (!gameWritten) std::this_thread::sleep_for(10ms);
    }
    out.body = noise(700, "notes");
    return out;
  });
  std::vector<Progress> events;
  std::mutex mu;
  auto got = install(b.verifiedManifest(), [&](const Progress& p) {
    std::lock_guard lock(mu);
    events.push_back(p);
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(gameWritten);
  expectInstalled(b);

  std::vector<std::string> phases;
  // Starts below zero so that a first verify event with 0 bytes passes the check that progress
  // never goes back.
  int64_t processed = -1;
  for (const Progress& p : events) {
    if (phases.empty() || phases.back() != p.Phase) phases.push_back(p.Phase);
    if (p.Phase != "verify") continue;
    EXPECT_GE(p.ProcessedBytes, processed);
    processed = p.ProcessedBytes;
    // Unlike the download total, this counts bytes written to files, so the pak counts twice: 5000
    // + 3000 + 3000 + 700 = 11700.
    EXPECT_EQ(p.ProcessTotal, 5000 + 3000 + 3000 + 700);
  }
  // The exact list also proves that the phases do not interleave: a download event after the first
  // verify event would add a second "download" entry.
  EXPECT_EQ(phases, (std::vector<std::string>{"prepare", "local-verify", "cache-verify", "download",
                                              "verify", "ready"}));
  EXPECT_EQ(processed, 5000 + 3000 + 3000 + 700);
}

// Files written before the download failed go with the stage; the verified
// chunks stay, so the next attempt fetches only the one that was missing.
TEST_F(InstallTest, AFailedDownloadAfterFilesWereWrittenKeepsOnlyTheChunks) {
  ManifestBuilder b = release();
  const std::string missing = base::sha256Hex(noise(700, "notes"));
  std::vector<std::string> others;
  for (const auto& [digest, bytes] : b.chunks()) {
    if (digest == missing) continue;
    server.serveFile("/chunks/" + digest, bytes);
    others.push_back(digest);
  }
  // The refusal waits until every other chunk is cached, so what the next
  // attempt fetches does not depend on how far the others got.
  server.setHandler([&](const testsupport::RecordedRequest&) {
    // Eight of the nine chunks are awaited, by the names they have in .chunks. Without this wait
    // the 404 could end the install while some were still in flight, and the second attempt would
    // have to fetch those too.
    for (int i = 0; i < 3000; ++i) {
      bool all = std::all_of(others.begin(), others.end(), [&](const std::string& d) {
        return std::filesystem::exists(root() + "/.chunks/" + d);
      });
      if (all) break;
      std::this_thread::sleep_for(10ms);
    }
    testsupport::ScriptedResponse out;
    out.status = 404;
    return out;
  });
  auto first = install(b.verifiedManifest());
  ASSERT_FALSE(first);
  const auto* failed = base::as<ChunkDownloadError>(first.error());
  ASSERT_NE(failed, nullptr) << first.error().message();
  EXPECT_EQ(failed->Digest, missing);
  EXPECT_THAT(names(tmp.join("root/versions")), ::testing::IsEmpty());
  EXPECT_THAT(names(tmp.join("root/.staging")), ::testing::IsEmpty());

  // A served file takes precedence over the handler, which is still set, so the second attempt
  // gets this chunk at once.
  server.serveFile("/chunks/" + missing, noise(700, "notes"));
  server.clearRequests();
  auto second = install(b.verifiedManifest());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(requestedChunks(), (std::set<std::string>{missing}));
  expectInstalled(b);
}

TEST_F(InstallTest, InstalledReleaseIsAcceptedWithoutDownloading) {
  ManifestBuilder b = release();
  installed(b);
  ProgressLog log;
  auto got = install(b.verifiedManifest(), log.func());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(server.requests().size(), 0u);
  // No "download" phase at all: the installed files are verified in place and accepted.
  EXPECT_EQ(log.phases(), (std::vector<std::string>{"prepare", "verify", "ready"}));
  expectInstalled(b);
}

// A damaged install and the chunks its repair must fetch: the rest is
// reused from the damaged folder itself.
struct RepairCase {
  std::string name;
  std::function<void(const testsupport::TempDir&, const std::string& dir)> damage;
  std::string damagedFile;
};

// InstallTest is not parameterized itself, so the parameter interface is added beside it; TEST_P
// needs both.
class InstallRepairTest : public InstallTest, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(InstallRepairTest, RepairsAndQuarantinesTheOldFolder) {
  ManifestBuilder b = release();
  installed(b);
  GetParam().damage(tmp, version(b));
  ProgressLog log;
  auto got = install(b.verifiedManifest(), log.func());
  ASSERT_TRUE(got) << got.error().message();
  expectInstalled(b);
  EXPECT_THAT(log.phases(), Contains("recheck"));
  // The expected requests are the damaged file's chunks alone: five for the game file, one for the
  // notes. This works only for a file whose content no other file repeats; after damage to
  // data/a.pak its chunks could still be taken from data/copy.pak.
  std::set<std::string> want;
  for (const File& f : b.manifest().Files)
    if (f.Path == GetParam().damagedFile)
      for (const Chunk& c : f.Chunks) want.insert(c.SHA256.hex());
  EXPECT_EQ(requestedChunks(), want);
  auto quarantined = names(tmp.join("root/.quarantine"));
  ASSERT_EQ(quarantined.size(), 1u);
  // The quarantined folder keeps the release identity and gains a suffix after the dash. The
  // suffix is not checked.
  EXPECT_TRUE(quarantined[0].starts_with(b.identity() + "-")) << quarantined[0];
}

INSTANTIATE_TEST_SUITE_P(
    Damage, InstallRepairTest,
    ::testing::Values(RepairCase{"CorruptedFile",
                                 [](const testsupport::TempDir& t, const std::string& dir) {
                                   // The new content has the same size, 5000 bytes, and the same
                                   // mode as the original, so only reading the file can reveal the
                                   // damage.
                                   t.writeFile(dir + "/" + kGame, noise(5000, "other"), 0700);
                                 },
                                 kGame},
                      RepairCase{"MissingFile",
                                 [](const testsupport::TempDir& t, const std::string& dir) {
                                   ASSERT_EQ(::unlink(t.join(dir + "/data/deep/notes.txt").c_str()),
                                             0);
                                 },
                                 "data/deep/notes.txt"}),
    [](const auto& info) { return info.param.name; });

// Content in the version folder's place that no repair may touch.
struct RefusalCase {
  std::string name;
  bool installFirst;
  std::string file;  // written under the version folder's path
  base::Error sentinel;
  std::string message;  // "{id}" is the release identity
};

class InstallRefusalTest : public InstallTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(InstallRefusalTest, LeavesTheFolderAlone) {
  const RefusalCase& c = GetParam();
  ManifestBuilder b = release();
  if (c.installFirst) installed(b);
  // The chunks are on offer even where nothing was installed first, so the zero requests checked
  // at the end come from the refusal and not from a failed download.
  serve(b);
  // With an empty file part this is the version folder's own path, so the write below puts a
  // regular file where the folder belongs.
  const std::string rel = version(b) + c.file;
  tmp.writeFile(rel, "foreign");
  auto got = install(b.verifiedManifest());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), c.sentinel)) << got.error().message();
  std::string want = c.message;
  if (size_t at = want.find("{id}"); at != std::string::npos) want.replace(at, 4, b.identity());
  EXPECT_EQ(got.error().message(), want);
  EXPECT_EQ(tmp.readFile(rel), "foreign");
  EXPECT_EQ(requestedChunks().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Content, InstallRefusalTest,
    ::testing::Values(
        RefusalCase{"ExtraFile", true, "/data/extra.txt", ErrUnlistedContent,
                    "installed version contains unlisted content: versions/{id}/data/extra.txt"},
        RefusalCase{"FileAsVersionFolder", false, "", ErrUnsafeClientInstallPath,
                    "unsafe client install path: version is not a directory"}),
    [](const auto& info) { return info.param.name; });

TEST_F(InstallTest, CancelledInstallResumesWithTheMissingChunksOnly) {
  ManifestBuilder b;
  b.entry(kGame).addFile(kGame, noise(64 * 1024, "many"), 1024);
  // The file splits into 64 chunks, and each answer is delayed by 5 ms. That leaves part of the
  // download outstanding when the first completed chunk triggers the cancel, as the check that
  // fewer than all were kept requires.
  for (const auto& [digest, bytes] : b.chunks())
    server.script("/chunks/" + digest, {{.body = bytes, .delayBeforeHeaders = 5ms}});
  base::Context ctx = base::Context::background().withCancel();
  auto cancelOnFirstChunk = [&](const Progress& p) {
    if (p.Phase == "download" && p.Completed > 0) ctx.cancel();
  };
  ProgressLog log;
  auto first = install(b.verifiedManifest(), log.func(cancelOnFirstChunk), ctx);
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::is(first.error(), base::ErrCanceled)) << first.error().message();

  std::set<std::string> kept;
  for (const std::string& name : names(tmp.join("root/.chunks"))) {
    // A partial or temporary download would not be named by a digest, so it fails here; the next
    // line checks that what is kept really hashes to its name. Both must hold, since the second
    // install does not fetch these chunks again.
    ASSERT_TRUE(IsDigest(name)) << "left behind: " << name;
    EXPECT_EQ(base::sha256Hex(tmp.readFile("root/.chunks/" + name)), name);
    kept.insert(name);
  }
  ASSERT_GE(kept.size(), 1u);
  ASSERT_LT(kept.size(), b.chunks().size());
  EXPECT_THAT(names(tmp.join("root/.staging")), ::testing::IsEmpty());

  server.clearRequests();
  auto second = install(b.verifiedManifest());
  ASSERT_TRUE(second) << second.error().message();
  std::set<std::string> missing;
  for (const auto& [digest, bytes] : b.chunks())
    if (!kept.contains(digest)) missing.insert(digest);
  EXPECT_EQ(requestedChunks(), missing);
  EXPECT_EQ(tmp.readFile(version(b) + "/" + kGame), b.contents().at(kGame));
}

// Cancelled while the files are being assembled side by side: nothing is
// published, no stage is left, and the next install completes from the cache.
TEST_F(InstallTest, CancelDuringAssemblyPublishesNothing) {
  ManifestBuilder b;
  b.entry(kGame)
      .addFile(kGame, noise(256 * 1024, "game"), 1024)
      .addFile("data/a.pak", noise(64 * 1024, "a"), 1024)
      .addFile("data/b.pak", noise(64 * 1024, "b"), 1024)
      .addFile("data/deep/notes.txt", noise(700, "notes"), 1024)
      .addFile("empty.txt", "");
  serve(b);
  base::Context ctx = base::Context::background().withCancel();
  auto cancelWhileAssembling = [&](const Progress& p) {
    // Verify events with bytes processed come after the download has ended, so the cancel falls
    // into assembly with the cache complete. That is why the second install may request nothing.
    // The large files, 256 KiB and twice 64 KiB, leave work to interrupt.
    if (p.Phase == "verify" && p.ProcessedBytes > 0) ctx.cancel();
  };
  auto first = install(b.verifiedManifest(), cancelWhileAssembling, ctx);
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::is(first.error(), base::ErrCanceled)) << first.error().message();
  EXPECT_THAT(names(tmp.join("root/versions")), ::testing::IsEmpty());
  EXPECT_THAT(names(tmp.join("root/.staging")), ::testing::IsEmpty());
  // A readiness record left here would vouch for a release that was never published.
  EXPECT_THAT(names(tmp.join("root/.ready")), ::testing::IsEmpty());

  server.clearRequests();
  auto second = install(b.verifiedManifest());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_THAT(requestedChunks(), ::testing::IsEmpty());
  expectInstalled(b);
}

TEST_F(InstallTest, MirrorsAreTriedInOrder) {
  ManifestBuilder b = release();
  serve(b, "/good");
  // Nothing is served under /bad. The slash at the end of "/good/" must not lead to a double slash
  // in the chunk's target, or the counts below would not match.
  auto got = Install(base::Context::background(), root(), b.verifiedManifest(),
                     {server.baseURL() + "/bad", server.baseURL() + "/good/"}, &client, {});
  ASSERT_TRUE(got) << got.error().message();
  expectInstalled(b);
  for (const auto& [digest, bytes] : b.chunks()) {
    // Each chunk starts again at the first mirror: one failure there does not drop that mirror for
    // the chunks that follow.
    EXPECT_EQ(server.requestCount("/bad/chunks/" + digest), 1u);
    EXPECT_EQ(server.requestCount("/good/chunks/" + digest), 1u);
  }
}

TEST_F(InstallTest, FailingMirrorsGiveAChunkDownloadError) {
  ManifestBuilder b = release();
  auto got = install(b.verifiedManifest());
  ASSERT_FALSE(got);
  const auto* failed = base::as<ChunkDownloadError>(got.error());
  ASSERT_NE(failed, nullptr) << got.error().message();
  // Which chunk's failure is reported is not fixed, so the test only asks that it belongs to the
  // release.
  EXPECT_TRUE(b.chunks().contains(failed->Digest)) << failed->Digest;
  EXPECT_THAT(names(tmp.join("root/versions")), ::testing::IsEmpty());
  EXPECT_THAT(names(tmp.join("root/.staging")), ::testing::IsEmpty());
}

TEST_F(InstallTest, TooLittleSpaceStopsBeforeAnyDownload) {
  ManifestBuilder b = release();
  serve(b);
  // The probe replaces the real disk query and reports 4096 bytes free, less than the 8700 bytes
  // of chunks alone.
  DiskSpaceProbe tiny = [](const std::string&) -> base::Result<InstallDiskSpace> {
    return InstallDiskSpace{.Available = 4096, .AllocationUnit = 4096};
  };
  auto got = installWithOptions(base::Context::background(), root(), b.verifiedManifest(),
                                {server.baseURL()}, &client, {}, tiny, {});
  ASSERT_FALSE(got);
  const auto* space = base::as<InsufficientSpaceError>(got.error());
  ASSERT_NE(space, nullptr) << got.error().message();
  EXPECT_EQ(space->Plan.AvailableBytes, 4096);
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_THAT(names(tmp.join("root/versions")), ::testing::IsEmpty());
}

// An older release whose receipt vouches for a file the new release shares;
// the file changes after reuse planned to read it unhashed.
TEST_F(InstallTest, ChangedReceiptSourceRetriesWithoutReceipts) {
  const std::string shared = noise(4096, "shared");
  ManifestBuilder old;
  old.version("0.9").entry(kGame).addFile(kGame, shared, 1024);
  installed(old);
  ManifestBuilder b;
  // new.dat exists nowhere on disk, so its two chunks force a download phase. The callback below
  // needs that phase to change the old file after the reuse plan has been made.
  b.entry(kGame).addFile(kGame, shared, 1024).addFile("new.dat", noise(2000, "new"), 1024);
  serve(b);
  bool changed = false;
  auto changeOldFile = [&](const Progress& p) {
    if (p.Phase != "download" || changed) return;
    changed = true;
    // Same length and mode as before, but other content. The chunks planned from this file no
    // longer match their digests when they are read.
    tmp.writeFile(version(old) + "/" + kGame, noise(4096, "changed"), 0700);
  };
  ProgressLog log;
  auto got = install(b.verifiedManifest(), log.func(changeOldFile));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(changed);
  const std::vector<std::string> phases = log.phases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "prepare"), 2);
  EXPECT_EQ(tmp.readFile(version(b) + "/" + kGame), shared);
  // The second attempt hashed the changed file and fetched what it lost.
  const std::set<std::string> requested = requestedChunks();
  // The game file comes first both in the order added and in byte order, 'V' before 'n'. Its four
  // chunks are tested for membership, not equality, because those of new.dat are requested as
  // well.
  for (const Chunk& c : b.manifest().Files[0].Chunks) {
    EXPECT_TRUE(requested.contains(c.SHA256.hex())) << c.SHA256.hex();
  }
}

// Refusals that come before the root is opened.
struct EarlyCase {
  std::string name;
  bool identity;
  std::vector<std::string> mirrors;  // "{base}" is the test server's URL
  std::string message;
};

class InstallEarlyRefusalTest : public InstallTest,
                                public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(InstallEarlyRefusalTest, TouchesNothing) {
  const EarlyCase& c = GetParam();
  ManifestBuilder b = release();
  std::vector<std::string> mirrors;
  for (std::string m : c.mirrors) {
    // 6 is the length of "{base}"; what follows is kept, so "{base}/?x=1" becomes the server's URL
    // with a query.
    if (m.starts_with("{base}")) m = server.baseURL() + m.substr(6);
    mirrors.push_back(m);
  }
  Manifest m = c.identity ? b.verifiedManifest() : b.manifest();
  auto got = Install(base::Context::background(), root(), m, mirrors, &client, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), c.message);
  EXPECT_FALSE(tmp.exists("root"));
}

const std::string kMirrorsRequired = "one to sixteen trusted HTTPS mirrors required";
const std::string kBadMirror = "mirror must be a configured absolute HTTPS base URL";

INSTANTIATE_TEST_SUITE_P(
    Arguments, InstallEarlyRefusalTest,
    ::testing::Values(
        EarlyCase{"NoIdentity", false, {"{base}"}, "verified manifest identity required"},
        EarlyCase{"NoMirror", true, {}, kMirrorsRequired},
        EarlyCase{"SeventeenMirrors", true, std::vector<std::string>(17, "{base}"),
                  kMirrorsRequired},
        EarlyCase{"PlainHttp", true, {"http://127.0.0.1/"}, kBadMirror},
        EarlyCase{"Query", true, {"{base}/?x=1"}, kBadMirror}),
    [](const auto& info) { return info.param.name; });

TEST(InstallMirrorsTest, AcceptsOnlyPlainHttpsBaseURLs) {
  struct MirrorCase {
    std::string url;
    bool ok;
  };
  const std::vector<MirrorCase> cases = {
      {"https://cdn.test", true},
      {"HTTPS://cdn.test/base/", true},
      {"https://cdn.test:8443/a/b", true},
      {"https://cdn.test/?", false},
      {"https://cdn.test/#top", false},
      {"https://user@cdn.test/", false},
      {"https://cdn.test/a%2Fb", false},
      {"https://cdn.test/a%20b", false},
      {"https:cdn.test/path", false},
      {"https:///path", false},
      {"ftp://cdn.test/", false},
      {"cdn.test/path", false},
      {"", false},
      {"https://203.0.113.5.sslip.io/base", true},
      {"https://cdn.test:8443abc", false},
      {"https://cdn.test:1:2/", false},
      {"https://cdn.test:abc", false},
  };
  for (const MirrorCase& c : cases) {
    // Each URL is passed as the only mirror, so the result depends on that URL alone.
    auto got = installMirrors({c.url});
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.url;
    if (!got) {
      EXPECT_EQ(got.error().message(), kBadMirror) << c.url;
    }
  }
  // The hosts are given against alphabetical order to show that the caller's order is kept. The
  // URL's path ends up in target.
  auto order = installMirrors({"https://b.test/x", "https://a.test/y"});
  ASSERT_TRUE(order);
  EXPECT_EQ((*order)[0].host, "b.test");
  EXPECT_EQ((*order)[1].target, "/y");
  // Sixteen is still allowed, the upper edge of the range.
  EXPECT_TRUE(installMirrors(std::vector<std::string>(16, "https://a.test")));
}

TEST(CheckInstallTargetTest, OpensTheFolderOrItsParentWithoutCreating) {
  testsupport::TempDir tmp{"dg-target"};
  tmp.makeDir("plain/existing");
  tmp.writeFile("file", "x");
  // The link leads to a real folder, so "link" and "link/new" can only be refused for passing
  // through a symlink, not for what lies behind it.
  ASSERT_EQ(::symlink(tmp.join("plain").c_str(), tmp.join("link").c_str()), 0);
  struct TargetCase {
    std::string rel;
    bool ok;
    bool unsafe;  // refused on safety grounds (else: not found)
  };
  const std::vector<TargetCase> cases = {
      {"plain/existing", true, false}, {"plain/new", true, false}, {"link/new", false, true},
      {"link", false, true},           {"file", false, true},      {"file/new", false, true},
      {"absent/new", false, false},
  };
  for (const TargetCase& c : cases) {
    base::Error err = CheckInstallTarget(tmp.join(c.rel));
    // An Error converts to true when it holds a failure, so !err means the target was accepted.
    EXPECT_EQ(!err, c.ok) << c.rel << ": " << err.message();
    if (err) {
      EXPECT_EQ(base::is(err, ErrUnsafeClientInstallPath), c.unsafe)
          << c.rel << ": " << err.message();
      if (!c.unsafe) {
        EXPECT_TRUE(platform::isNotFound(err)) << c.rel << ": " << err.message();
      }
    }
  }
  // "plain/new" was accepted because its parent exists, yet the check must not have created it.
  EXPECT_FALSE(tmp.exists("plain/new"));
  EXPECT_FALSE(tmp.exists("absent"));
}

}  // namespace
}  // namespace clientdist
