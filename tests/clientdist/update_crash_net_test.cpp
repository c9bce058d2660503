// An in-place update stopped dead at each of its steps and before each move
// of its commit, then the recovery every engine run starts with: the root
// must hold the old release or the new one, ready, never a mix, and no
// player file may be lost.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "clientdist/cleanup.h"
#include "clientdist/delta_journal.h"
#include "clientdist/delta_update.h"
#include "clientdist/install.h"
#include "clientdist/readiness.h"
#include "support/https_test_server.h"
#include "support/manifest_builder.h"
#include "support/self_child.h"
#include "support/temp_dir.h"

namespace clientdist {
namespace {

using namespace std::chrono_literals;
using testsupport::ManifestBuilder;
using testsupport::noise;
using testsupport::snapshot;
using testsupport::TempDir;
using testsupport::treeShot;

const std::string kGame = "Veyrmark/Binaries/Win64/Game.exe";
const std::string kLog(kToleratedDebugLog);
constexpr size_t kChunk = 1024;

const std::string kNotes = "root/player-notes.txt";
const std::string kNotesText = "the player's notes";
const std::string kLogTextA = "the player's log of A";
const std::string kLogTextB = "the player's log of B";

const std::string kHead = noise(kChunk, "head");
const std::string kTail = noise(kChunk, "tail");

// Shared files, a file whose middle chunk changes, and one file each release
// has alone.
ManifestBuilder releaseA() {
  ManifestBuilder b;
  b.version("1.0.0")
      .entry(kGame)
      .addFile(kGame, noise(3000, "game"), kChunk)
      .addFile("data/shared.pak", noise(5000, "pak"), kChunk)
      .addFileChunks("data/changed.bin", {kHead, noise(kChunk, "mid-a"), kTail})
      .addFile("data/only-a.txt", noise(800, "only-a"), kChunk);
  return b;
}

ManifestBuilder releaseB() {
  ManifestBuilder b;
  b.version("2.0.0")
      .entry(kGame)
      .addFile(kGame, noise(3000, "game"), kChunk)
      .addFile("data/shared.pak", noise(5000, "pak"), kChunk)
      .addFileChunks("data/changed.bin", {kHead, noise(kChunk, "mid-b"), kTail})
      .addFile("data/new/b.pak", noise(2000, "new"), kChunk);
  return b;
}

// What the root holds before the interrupted update from A to B.
enum class before {
  installedA,  // A installed, nothing else
  madeFromB,   // A made from B by an update, B's remains still there
};

struct crashCase {
  std::string name;
  before start;
};

void PrintTo(const crashCase& c, std::ostream* os) { *os << c.name; }

// One running count over the update's steps and its commit's moves.
constexpr int kCrashed = 42;
int gCrashAt = -1;
int gCalls = 0;
std::vector<std::string> gSteps;

void crashHook(int, std::string_view step) {
  gSteps.emplace_back(step);
  if (gCalls++ == gCrashAt) ::_exit(kCrashed);
}

void setHooks(bool on) {
  detail::updateStepTestHook = on ? crashHook : nullptr;
  detail::deltaMoveTestHook = on ? crashHook : nullptr;
}

const char* const kChildTest = "UpdateCrashChild.DISABLED_UpdateStoppedAtOneStep";
const char* const kCrashAtVar = "DG_UPDATE_CRASH_AT";
const char* const kRootVar = "DG_UPDATE_CRASH_ROOT";
const char* const kMirrorVar = "DG_UPDATE_CRASH_MIRROR";
const char* const kCaVar = "DG_UPDATE_CRASH_CA";

net::ClientOptions clientWith(const std::string& caPem) {
  net::ClientOptions client;
  client.tls.systemRoots = false;
  client.tls.extraRootsPem = {caPem};
  client.connectTimeout = 5s;
  return client;
}

base::Result<std::string> updateAToB(const std::string& root, const std::string& mirror,
                                     const net::ClientOptions& client) {
  const Manifest a = releaseA().verifiedManifest(), b = releaseB().verifiedManifest();
  return InstallUpdate(base::Context::background(), &client, root, &a, &b, {}, {mirror});
}

class UpdateCrashTest : public ::testing::TestWithParam<crashCase> {
 protected:
  void SetUp() override {
    for (const ManifestBuilder* r : {&a, &b})
      for (const auto& [digest, bytes] : r->chunks()) server.serveFile("/chunks/" + digest, bytes);
  }

  static std::string version(const ManifestBuilder& r) { return "root/versions/" + r.identity(); }

  // The starting state of the case, with the player's files in place.
  void prepare(const TempDir& tmp) const {
    tmp.writeFile(kNotes, kNotesText);
    const Manifest ma = a.verifiedManifest(), mb = b.verifiedManifest();
    const std::string root = tmp.join("root");
    if (GetParam().start == before::installedA) {
      auto got = Install(base::Context::background(), root, ma, {server.baseURL()}, &client, {});
      ASSERT_TRUE(got) << got.error().message();
    } else {
      auto got = Install(base::Context::background(), root, mb, {server.baseURL()}, &client, {});
      ASSERT_TRUE(got) << got.error().message();
      tmp.writeFile(version(b) + "/" + kLog, kLogTextB);
      got = InstallUpdate(base::Context::background(), &client, root, &mb, &ma, {},
                          {server.baseURL()});
      ASSERT_TRUE(got) << got.error().message();
    }
    tmp.writeFile(version(a) + "/" + kLog, kLogTextA);
  }

  int updateInChild(const TempDir& tmp, int crashAt) const {
    tmp.writeFile("ca.pem", certs.caPem);
    return testsupport::runSelfTest(kChildTest, {fmt::format("{}={}", kCrashAtVar, crashAt),
                                                 fmt::format("{}={}", kRootVar, tmp.join("root")),
                                                 fmt::format("{}={}", kMirrorVar, server.baseURL()),
                                                 fmt::format("{}={}", kCaVar, tmp.join("ca.pem"))});
  }

  // What every install, update and maintenance run does first.
  static base::Error recover(const TempDir& tmp) {
    return testsupport::recoverInstallRoot(tmp.join("root"));
  }

  static bool ready(const TempDir& tmp, const ManifestBuilder& r) {
    return static_cast<bool>(Ready(tmp.join("root"), r.verifiedManifest()));
  }

  static void expectBytes(const TempDir& tmp, const ManifestBuilder& r) {
    for (const auto& [path, content] : r.contents())
      EXPECT_EQ(tmp.readFile(version(r) + "/" + path), content) << path;
  }

  // A as it was (B's remains too), or B ready; never both half there.
  void expectOneState(const TempDir& tmp, const treeShot& oldA, const treeShot& oldB) const {
    if (ready(tmp, b)) {
      expectBytes(tmp, b);
      EXPECT_FALSE(ready(tmp, a)) << "A ready although its shared files moved to B";
      return;
    }
    auto readyA = Ready(tmp.join("root"), a.verifiedManifest());
    ASSERT_TRUE(readyA) << "neither release ready: " << readyA.error().message();
    expectBytes(tmp, a);
    EXPECT_EQ(snapshot(tmp.join(version(a))), oldA);
    EXPECT_EQ(snapshot(tmp.join(version(b))), oldB) << "B neither ready nor as it was";
  }

  void expectPlayerFiles(const TempDir& tmp) const {
    EXPECT_EQ(tmp.readFile(kNotes), kNotesText);
    EXPECT_EQ(tmp.readFile(version(a) + "/" + kLog), kLogTextA);
    if (GetParam().start == before::madeFromB) {
      EXPECT_EQ(tmp.readFile(version(b) + "/" + kLog), kLogTextB);
    }
  }

  static void expectNothingPending(const TempDir& tmp) {
    EXPECT_FALSE(tmp.exists(std::string("root/") + std::string(kDeltaPendingPath)));
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp.join("root/.staging"), ec))
      ADD_FAILURE() << "left in .staging: " << e.path().filename();
  }

  // The steps of one uninterrupted update from the case's start.
  std::vector<std::string> steps() const {
    TempDir tmp{"dg-ucrash"};
    testsupport::ScopedDataHome home(tmp.join("data"));
    prepare(tmp);
    gSteps.clear();
    gCalls = 0;
    gCrashAt = -1;
    setHooks(true);
    auto got = updateAToB(tmp.join("root"), server.baseURL(), client);
    setHooks(false);
    EXPECT_TRUE(got) << got.error().message();
    return gSteps;
  }

  ManifestBuilder a = releaseA();
  ManifestBuilder b = releaseB();
  testsupport::TestCertificates certs = testsupport::makeTestCertificates();
  testsupport::HttpsTestServer server{{.certs = certs}};
  net::ClientOptions client = clientWith(certs.caPem);
};

TEST_P(UpdateCrashTest, EveryStopLeavesTheOldOrTheNewRelease) {
  const std::vector<std::string> names = steps();
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  RecordProperty("steps", list);
  ASSERT_FALSE(names.empty());

  int k = 0;
  for (;; ++k) {
    SCOPED_TRACE(k < static_cast<int>(names.size()) ? "stopped before " + names[k] : "not stopped");
    ASSERT_LE(k, static_cast<int>(names.size()));
    TempDir tmp{"dg-ucrash"};
    testsupport::ScopedDataHome home(tmp.join("data"));
    prepare(tmp);
    const treeShot oldA = snapshot(tmp.join(version(a)));
    const treeShot oldB = snapshot(tmp.join(version(b)));

    const int child = updateInChild(tmp, k);
    ASSERT_TRUE(child == kCrashed || child == 0) << "child exit " << child;
    base::Error err = recover(tmp);
    ASSERT_FALSE(err) << err.message();
    const treeShot recovered = snapshot(tmp.join("root"));
    err = recover(tmp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(snapshot(tmp.join("root")), recovered) << "the second recovery changed the root";

    expectOneState(tmp, oldA, oldB);
    expectPlayerFiles(tmp);
    expectNothingPending(tmp);

    auto again = updateAToB(tmp.join("root"), server.baseURL(), client);
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_TRUE(ready(tmp, b));
    expectBytes(tmp, b);
    expectPlayerFiles(tmp);
    expectNothingPending(tmp);
    if (child == 0) break;
  }
  EXPECT_EQ(k, static_cast<int>(names.size()));
}

INSTANTIATE_TEST_SUITE_P(Start, UpdateCrashTest,
                         ::testing::Values(crashCase{"FromInstalledRelease", before::installedA},
                                           crashCase{"BackToThePreviousRelease",
                                                     before::madeFromB}),
                         [](const auto& info) { return info.param.name; });

// The child's side: the update from A to B, stopped dead before the step
// the parent names. Runs only when started by the table above.
TEST(UpdateCrashChild, DISABLED_UpdateStoppedAtOneStep) {
  const char* crashAt = std::getenv(kCrashAtVar);
  if (!crashAt) GTEST_SKIP() << "started by UpdateCrashTest only";
  gCrashAt = std::atoi(crashAt);
  setHooks(true);
  auto got = updateAToB(std::getenv(kRootVar), std::getenv(kMirrorVar),
                        clientWith(testsupport::readWholeFile(std::getenv(kCaVar))));
  if (!got) std::fprintf(stderr, "child update: %s\n", got.error().message().c_str());
  std::fflush(stderr);
  ::_exit(got ? 0 : 1);
}

}  // namespace
}  // namespace clientdist
