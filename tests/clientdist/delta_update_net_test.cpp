#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "clientdist/delta_journal.h"
#include "clientdist/delta_update.h"
#include "clientdist/install.h"
#include "clientdist/readiness.h"
#include "clientdist/seals.h"
#include "support/https_test_server.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

namespace clientdist {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::ManifestBuilder;
using testsupport::noise;

const std::string kGame = "Veyrmark/Binaries/Win64/Game.exe";
const std::string kPak = "Veyrmark/Content/Paks/base.pak";
const std::string kNewPak = "Veyrmark/Content/Paks/patch.pak";
const std::string kLog = "Veyrmark/Binaries/Win64/debug.log";
constexpr size_t kChunk = 1024;

// Chunks of data/changed.bin: A and B share the outer two.
const std::string kHead = noise(kChunk, "head");
const std::string kMidA = noise(kChunk, "mid-a");
const std::string kMidB = noise(kChunk, "mid-b");
const std::string kTail = noise(kChunk, "tail");

// Shared files, a file whose middle chunk changes, and one file each release
// has alone.
ManifestBuilder releaseA() {
  ManifestBuilder b;
  b.version("1.0.0")
      .entry(kGame)
      .addFile(kGame, noise(3000, "game"), kChunk)
      .addFile(kPak, noise(5000, "pak"), kChunk)
      .addFile("data/shared.txt", noise(1500, "shared"), kChunk)
      .addFileChunks("data/changed.bin", {kHead, kMidA, kTail})
      .addFile("data/only-a.txt", noise(800, "only-a"), kChunk);
  return b;
}

ManifestBuilder releaseB() {
  ManifestBuilder b;
  b.version("2.0.0")
      .entry(kGame)
      .addFile(kGame, noise(3000, "game"), kChunk)
      .addFile(kPak, noise(5000, "pak"), kChunk)
      .addFile("data/shared.txt", noise(1500, "shared"), kChunk)
      .addFileChunks("data/changed.bin", {kHead, kMidB, kTail})
      .addFile("data/new.txt", noise(900, "new"), kChunk)
      .addFile(kNewPak, noise(2000, "new pak"), kChunk);
  return b;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename());
  return out;
}

// Overwrites the start of an existing file in place, as a running program
// that has it open for writing would.
void scribble(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, "XXXX", 4, 0), 4);
  ::close(fd);
}

// The same, with the modification time put back afterwards: only the change
// time still tells.
void scribbleKeepingTime(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  scribble(path);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class DeltaUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::trustTestCa(client, certs.caPem);
    client.connectTimeout = 5s;
    for (const ManifestBuilder* r : {&a, &b})
      for (const auto& [digest, bytes] : r->chunks()) server.serveFile("/chunks/" + digest, bytes);
  }

  std::string root() const { return tmp.join(rootName); }
  std::string dir(const ManifestBuilder& r) const { return root() + "/versions/" + r.identity(); }
  std::string inVersion(const ManifestBuilder& r, const std::string& file) const {
    return rootName + "/versions/" + r.identity() + "/" + file;
  }

  void installed(const ManifestBuilder& r) {
    auto got = Install(base::Context::background(), root(), r.verifiedManifest(),
                       {server.baseURL()}, &client, {});
    ASSERT_TRUE(got) << got.error().message();
    server.clearRequests();
  }

  // Updates from `from` to `to`, logging the phases in order.
  base::Result<std::string> update(const ManifestBuilder& from, const ManifestBuilder& to,
                                   std::function<void(const Progress&)> also = {}) {
    phases.clear();
    const Manifest m0 = from.verifiedManifest(), m1 = to.verifiedManifest();
    return InstallUpdate(base::Context::background(), &client, root(), &m0, &m1,
                         [&, also](const Progress& p) {
                           {
                             std::lock_guard<std::mutex> hold(mu);
                             if (phases.empty() || phases.back() != p.Phase)
                               phases.push_back(p.Phase);
                           }
                           if (also) also(p);
                         },
                         {server.baseURL()});
  }

  std::set<std::string> requestedChunks() const {
    std::set<std::string> out;
    for (const auto& r : server.requests())
      if (r.target.starts_with("/chunks/")) out.insert(r.target.substr(8));
    return out;
  }

  std::set<std::string> chunksOf(const ManifestBuilder& r, const std::string& path) const {
    std::set<std::string> out;
    for (const File& f : r.manifest().Files)
      if (f.Path == path)
        for (const Chunk& c : f.Chunks) out.insert(c.SHA256.hex());
    return out;
  }

  // Every file as released, Ready passing, nothing left in the stage folder,
  // and every stored seal vouching for the bytes its file really holds.
  void expectReady(const ManifestBuilder& r, const std::string& path) {
    EXPECT_EQ(path, dir(r));
    for (const auto& [file, content] : r.contents())
      EXPECT_EQ(base::sha256Hex(tmp.readFile(inVersion(r, file))), base::sha256Hex(content))
          << file;
    auto ready = Ready(root(), r.verifiedManifest());
    ASSERT_TRUE(ready) << ready.error().message();
    EXPECT_THAT(names(tmp.join(rootName + "/.staging")), IsEmpty());
    EXPECT_FALSE(tmp.exists(rootName + "/.ready/.delta-pending"));
    EXPECT_FALSE(recoverDelta(*store()));
    for (const auto& [file, seal] : seals(r))
      EXPECT_EQ(seal.SHA256, base::sha256Hex(tmp.readFile(inVersion(r, file)))) << file;
  }

  // The one stage folder of the update that runs.
  std::string stageDir() const {
    for (const std::string& stage : names(tmp.join(rootName + "/.staging")))
      if (!stage.ends_with(".owner")) return tmp.join(rootName + "/.staging/" + stage);
    ADD_FAILURE() << "no stage folder";
    return "";
  }

  installStore* store() {
    auto opened = openInstallStore(root(), false);
    EXPECT_TRUE(opened) << opened.error().message();
    opened_ = opened ? std::move(*opened) : installStore{};
    return &opened_;
  }

  VerifiedSealMap seals(const ManifestBuilder& r) {
    return readVerifiedSeals(*store(), r.identity()).value_or(VerifiedSealMap{});
  }

  ManifestBuilder a = releaseA();
  ManifestBuilder b = releaseB();
  std::string rootName = "root";
  installStore opened_;
  testsupport::TempDir tmp{"dg-delta"};
  testsupport::ScopedDataHome home{tmp.join("data")};
  testsupport::TestCertificates certs = testsupport::makeTestCertificates();
  testsupport::HttpsTestServer server{{.certs = certs}};
  net::ClientOptions client;
  std::mutex mu;
  std::vector<std::string> phases;
};

const std::vector<std::string> kShared = {kGame, kPak, "data/shared.txt"};

TEST_F(DeltaUpdateTest, UpdateMovesSharedFilesAndReturnsToThePriorRelease) {
  installed(a);
  std::map<std::string, ino_t> inodes;
  for (const std::string& f : kShared) inodes[f] = inodeOf(dir(a) + "/" + f);

  auto got = update(a, b);
  ASSERT_TRUE(got) << got.error().message();
  expectReady(b, *got);
  std::set<std::string> fetched = chunksOf(b, "data/new.txt");
  fetched.merge(chunksOf(b, kNewPak));
  fetched.insert(base::sha256Hex(kMidB));
  EXPECT_EQ(requestedChunks(), fetched);
  for (const std::string& f : kShared) {
    EXPECT_EQ(inodeOf(dir(b) + "/" + f), inodes[f]) << f;
    EXPECT_FALSE(tmp.exists("root/versions/" + a.identity() + "/" + f)) << f;
  }
  // What B does not share stays as the previous release.
  EXPECT_EQ(tmp.readFile("root/versions/" + a.identity() + "/data/only-a.txt"),
            a.contents().at("data/only-a.txt"));
  EXPECT_EQ(phases.front(), "delta-verify");
  EXPECT_EQ(phases.back(), "ready");
  EXPECT_THAT(phases, Contains("delta-assemble"));
  EXPECT_THAT(phases, Contains("delta-reuse"));
  EXPECT_THAT(phases, Not(Contains("prepare")));

  // Back to A: its old folder serves every chunk, and the game's log in it
  // is carried over.
  tmp.writeFile("root/versions/" + a.identity() + "/" + kLog, "log");
  const ino_t logInode = inodeOf(dir(a) + "/" + kLog);
  server.clearRequests();
  got = update(b, a);
  ASSERT_TRUE(got) << got.error().message();
  expectReady(a, *got);
  EXPECT_THAT(requestedChunks(), IsEmpty());
  EXPECT_EQ(inodeOf(dir(a) + "/" + kLog), logInode);
  for (const std::string& f : kShared) EXPECT_EQ(inodeOf(dir(a) + "/" + f), inodes[f]) << f;
  EXPECT_THAT(names(tmp.join("root/.quarantine")), ::testing::SizeIs(1));
  EXPECT_EQ(tmp.readFile("root/versions/" + b.identity() + "/data/new.txt"),
            b.contents().at("data/new.txt"));
}

TEST_F(DeltaUpdateTest, HeldFileWrittenByAnotherProgramIsDownloadedInstead) {
  installed(a);
  const std::string shared = dir(a) + "/data/shared.txt";
  const ino_t game = inodeOf(dir(a) + "/" + kGame);
  bool written = false;
  auto got = update(a, b, [&](const Progress& p) {
    if (p.Phase != "delta-assemble" || written) return;
    written = true;
    scribble(shared);
  });
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(written);
  expectReady(b, *got);
  // The written file stayed where it was; B got a fresh copy.
  EXPECT_EQ(tmp.readFile("root/versions/" + a.identity() + "/data/shared.txt").substr(0, 4),
            "XXXX");
  EXPECT_THAT(requestedChunks(),
              Contains(base::sha256Hex(b.contents().at("data/shared.txt").substr(0, kChunk))));
  EXPECT_EQ(inodeOf(dir(b) + "/" + kGame), game);
}

// Linux lets another program write a held file even during the commit; the
// file must then not reach B, and no seal may vouch for its new bytes. The
// commit is undone and the update runs again in place, proving every file
// anew; a write during that second commit too ends in a full install.
TEST_F(DeltaUpdateTest, HeldFileWrittenDuringTheCommitIsNotPublished) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // one written in each commit
    void (*write)(const std::string&);
    bool moved;  // written once every held file is in the stage, else before the first move
    bool fullInstall;
  };
  const std::vector<Case> cases = {
      {"plain file", {"data/shared.txt"}, scribble, false, false},
      {"package with its time put back", {kPak}, scribbleKeepingTime, false, false},
      {"package moved, time put back", {kPak}, scribbleKeepingTime, true, false},
      {"one file in each of two commits", {"data/shared.txt", kGame}, scribble, false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(root());
    installed(a);
    size_t written = 0;
    auto got = update(a, b, [&](const Progress& p) {
      if (p.Phase != "delta-reuse" || written == tc.files.size()) return;
      if (p.ProcessedBytes != (tc.moved ? p.ProcessTotal : 0)) return;
      const std::string& file = tc.files[written++];
      tc.write(tc.moved ? stageDir() + "/" + file : dir(a) + "/" + file);
    });
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(written, tc.files.size());
    expectReady(b, *got);
    base::Error verified =
        VerifyExistingInstall(base::Context::background(), root(), b.verifiedManifest());
    EXPECT_FALSE(verified) << verified.message();
    EXPECT_EQ(std::find(phases.begin(), phases.end(), "prepare") != phases.end(), tc.fullInstall);
    // The written files stayed in A; B got fresh copies.
    for (const std::string& f : tc.files)
      EXPECT_EQ(tmp.readFile(inVersion(a, f)).substr(0, 4), "XXXX") << f;
  }
}

// When every held file changed before the commit nothing is left to move: the
// update becomes a full install and leaves no journal behind.
TEST_F(DeltaUpdateTest, EveryHeldFileChangedEndsInAFullInstall) {
  ManifestBuilder c, d;
  c.version("1.0.0")
      .entry(kGame)
      .addFile(kGame, noise(3000, "game"), kChunk)
      .addFile("data/c.txt", noise(700, "c"), kChunk);
  d.version("2.0.0")
      .entry(kGame)
      .addFile(kGame, noise(3000, "game"), kChunk)
      .addFile("data/d.txt", noise(700, "d"), kChunk);
  for (const ManifestBuilder* r : {&c, &d})
    for (const auto& [digest, bytes] : r->chunks()) server.serveFile("/chunks/" + digest, bytes);
  installed(c);
  bool written = false;
  auto got = update(c, d, [&](const Progress& p) {
    if (p.Phase != "delta-assemble" || written) return;
    written = true;
    scribble(dir(c) + "/" + kGame);
  });
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(written);
  expectReady(d, *got);
  EXPECT_THAT(phases, Contains("prepare"));
  // The root stays usable for every later run.
  auto again = Install(base::Context::background(), root(), c.verifiedManifest(),
                       {server.baseURL()}, &client, {});
  EXPECT_TRUE(again) << again.error().message();
}

// Earlier builds wrote a journal with no moves when every held file changed,
// published the target, and then refused that journal on every later run.
TEST_F(DeltaUpdateTest, RootLeftWithAJournalOfNoMovesUpdatesAgain) {
  installed(a);
  auto assembled = Install(base::Context::background(), tmp.join("elsewhere"), b.verifiedManifest(),
                           {server.baseURL()}, &client, {});
  ASSERT_TRUE(assembled) << assembled.error().message();
  auto nonce = installNonce();
  ASSERT_TRUE(nonce);
  const deltaJournal j{a.identity(), b.identity(), *nonce, false, "", {}};
  std::filesystem::create_directories(root() + "/.staging");
  std::filesystem::rename(*assembled, root() + "/" + deltaStageDir(j));
  installStore* s = store();
  ASSERT_FALSE(writeDeltaRecord(*s, kDeltaPendingPath, j));
  std::vector<deltaHeld> held;
  std::map<std::string, PackageSeal> sealed;
  ASSERT_FALSE(
      commitDelta(*s, base::Context::background(), j, held, sealed, b.verifiedManifest(), {}));
  ASSERT_TRUE(tmp.exists(rootName + "/.ready/.delta-pending"));

  auto got = update(a, b);
  ASSERT_TRUE(got) << got.error().message();
  expectReady(b, *got);
  got = update(b, a);
  ASSERT_TRUE(got) << got.error().message();
  expectReady(a, *got);
}

// A root's name need not be UTF-8 on Linux; its protected records must still
// read back (the journal above all, which recovery would otherwise refuse for
// ever).
TEST_F(DeltaUpdateTest, RootNamedInAnotherEncoding) {
  rootName = "caf\xE9";
  installed(a);
  auto got = update(a, b);
  ASSERT_TRUE(got) << got.error().message();
  expectReady(b, *got);
  EXPECT_THAT(seals(b), Not(IsEmpty()));
  EXPECT_EQ(deltaPrevious(*store(), b.identity()), a.identity());
  got = update(b, a);
  ASSERT_TRUE(got) << got.error().message();
  expectReady(a, *got);
  EXPECT_THAT(phases, Not(Contains("prepare")));
  EXPECT_THAT(seals(a), Not(IsEmpty()));
}

TEST_F(DeltaUpdateTest, InPlacePathsThatDoNotApplyEndInAFullInstall) {
  ManifestBuilder c;
  c.entry(kGame).addFile(kGame, noise(2000, "other game"), kChunk);
  for (const auto& [digest, bytes] : c.chunks()) server.serveFile("/chunks/" + digest, bytes);
  struct Case {
    std::string name;
    std::function<void()> before;
    const ManifestBuilder* from;
    const ManifestBuilder* to;
  };
  const std::vector<Case> cases = {
      {"same release", [&] { installed(a); }, &a, &a},
      {"nothing shared", [&] { installed(a); }, &a, &c},
      {"target present but not the prior release",
       [&] {
         installed(b);
         installed(a);
       },
       &a, &b},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(root());
    tc.before();
    auto got = update(*tc.from, *tc.to);
    ASSERT_TRUE(got) << got.error().message();
    expectReady(*tc.to, *got);
    EXPECT_THAT(phases, Contains("prepare"));
    EXPECT_THAT(phases, Not(Contains("delta-assemble")));
  }
}

// An assembled package is read back before the commit; bytes that no longer
// match fail the update instead of being committed.
TEST_F(DeltaUpdateTest, AssembledPackageChangedBeforeTheCommitFailsTheUpdate) {
  installed(a);
  bool written = false;
  auto got = update(a, b, [&](const Progress& p) {
    if (p.Phase != "delta-assemble" || p.ProcessedBytes != p.ProcessTotal || written) return;
    for (const std::string& stage : names(tmp.join("root/.staging")))
      if (!stage.ends_with(".owner")) {
        written = true;
        scribble(tmp.join("root/.staging/" + stage + "/" + kNewPak));
      }
  });
  ASSERT_TRUE(written);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "file content hash mismatch");
  EXPECT_FALSE(tmp.exists("root/versions/" + b.identity()));
  EXPECT_FALSE(tmp.exists("root/.ready/" + b.identity() + ".json"));
  EXPECT_THAT(names(tmp.join("root/.staging")), IsEmpty());
  for (const std::string& f : kShared)
    EXPECT_TRUE(tmp.exists("root/versions/" + a.identity() + "/" + f));
  auto ready = Ready(root(), a.verifiedManifest());
  EXPECT_TRUE(ready) << ready.error().message();
}

TEST_F(DeltaUpdateTest, FailedDownloadLeavesTheBaseAndNoStage) {
  installed(a);
  const std::string missing = base::sha256Hex(kMidB);
  server.script("/chunks/" + missing, {{.status = 404}});
  const ino_t game = inodeOf(dir(a) + "/" + kGame);
  auto got = update(a, b);
  ASSERT_FALSE(got);
  for (const auto& [file, content] : a.contents())
    EXPECT_EQ(tmp.readFile("root/versions/" + a.identity() + "/" + file), content) << file;
  EXPECT_EQ(inodeOf(dir(a) + "/" + kGame), game);
  EXPECT_FALSE(tmp.exists("root/versions/" + b.identity()));
  EXPECT_THAT(names(tmp.join("root/.staging")), IsEmpty());
  auto ready = Ready(root(), a.verifiedManifest());
  EXPECT_TRUE(ready) << ready.error().message();
}

}  // namespace
}  // namespace clientdist
