// An in-place update stopped dead at each of its steps and before each move
// of its commit, then the recovery every engine run starts with: the root
// must hold the old release or the new one, ready, never a mix, and no
// player file may be lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "clientdist/cleanup.h"
#include "clientdist/delta_journal.h"
#include "clientdist/delta_update.h"
#include "clientdist/install.h"
#include "clientdist/readiness.h"
#include "support/crash_table.h"
#include "support/https_test_server.h"
#include "support/manifest_builder.h"
#include "support/self_child.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

namespace clientdist {
namespace {

using namespace std::chrono_literals;
using testsupport::ManifestBuilder;
using testsupport::noise;
using testsupport::snapshot;
using testsupport::TempDir;
using testsupport::TreeShot;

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
enum class Before {
  installedA,  // A installed, nothing else
  madeFromB,   // A made from B by an update, B's remains still there
};

struct CrashCase {
  std::string name;
  Before start;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

// One running count over the update's steps and its commit's moves.
void setHooks(bool on) {
  detail::updateStepTestHook = on ? testsupport::crashStepHook : nullptr;
  detail::deltaMoveTestHook = on ? testsupport::crashStepHook : nullptr;
}

const char* const kChildTest = "UpdateCrashChild.DISABLED_UpdateStoppedAtOneStep";

net::ClientOptions clientWith(const std::string& caPem) {
  net::ClientOptions client = testsupport::trustingTestCa(caPem);
  client.connectTimeout = 5s;
  return client;
}

base::Result<std::string> updateAToB(const std::string& root, const std::string& mirror,
                                     const net::ClientOptions& client) {
  const Manifest a = releaseA().verifiedManifest(), b = releaseB().verifiedManifest();
  return InstallUpdate(base::Context::background(), &client, root, &a, &b, {}, {mirror});
}

class UpdateCrashTest : public ::testing::TestWithParam<CrashCase> {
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
    if (GetParam().start == Before::installedA) {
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

  static bool ready(const TempDir& tmp, const ManifestBuilder& r) {
    return static_cast<bool>(Ready(tmp.join("root"), r.verifiedManifest()));
  }

  static void expectBytes(const TempDir& tmp, const ManifestBuilder& r) {
    for (const auto& [path, content] : r.contents())
      EXPECT_EQ(tmp.readFile(version(r) + "/" + path), content) << path;
  }

  // A as it was (B's remains too), or B ready; never both half there.
  void expectOneState(const TempDir& tmp, const TreeShot& oldA, const TreeShot& oldB) const {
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
    if (GetParam().start == Before::madeFromB) {
      EXPECT_EQ(tmp.readFile(version(b) + "/" + kLog), kLogTextB);
    }
  }

  static void expectNothingPending(const TempDir& tmp) {
    EXPECT_FALSE(tmp.exists(std::string("root/") + std::string(kDeltaPendingPath)));
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp.join("root/.staging"), ec))
      ADD_FAILURE() << "left in .staging: " << e.path().filename();
  }

  ManifestBuilder a = releaseA();
  ManifestBuilder b = releaseB();
  testsupport::TestCertificates certs = testsupport::makeTestCertificates();
  testsupport::HttpsTestServer server{{.certs = certs}};
  net::ClientOptions client = clientWith(certs.caPem);
};

TEST_P(UpdateCrashTest, EveryStopLeavesTheOldOrTheNewRelease) {
  TreeShot oldA, oldB;
  testsupport::runCrashTable({
      .childTest = kChildTest,
      .hooks = setHooks,
      .prepare =
          [&](const TempDir& tmp) {
            prepare(tmp);
            oldA = snapshot(tmp.join(version(a)));
            oldB = snapshot(tmp.join(version(b)));
          },
      .run =
          [&](const TempDir& tmp) {
            auto got = updateAToB(tmp.join("root"), server.baseURL(), client);
            return got ? base::Error() : got.error();
          },
      .expectRecovered =
          [&](const TempDir& tmp) {
            expectOneState(tmp, oldA, oldB);
            expectPlayerFiles(tmp);
            expectNothingPending(tmp);
          },
      .expectFinished =
          [&](const TempDir& tmp) {
            ASSERT_TRUE(ready(tmp, b));
            expectBytes(tmp, b);
            expectPlayerFiles(tmp);
            expectNothingPending(tmp);
          },
      .mirror = server.baseURL(),
      .caPem = certs.caPem,
      .tmpPrefix = "dg-ucrash",
  });
}

INSTANTIATE_TEST_SUITE_P(Start, UpdateCrashTest,
                         ::testing::Values(CrashCase{"FromInstalledRelease", Before::installedA},
                                           CrashCase{"BackToThePreviousRelease",
                                                     Before::madeFromB}),
                         [](const auto& info) { return info.param.name; });

// The child's side: the update from A to B, stopped dead before the step
// the parent names. Runs only when started by the table above.
TEST(UpdateCrashChild, DISABLED_UpdateStoppedAtOneStep) {
  const auto args = testsupport::crashChildArgs();
  if (!args) GTEST_SKIP() << "started by UpdateCrashTest only";
  setHooks(true);
  auto got = updateAToB(args->root, args->mirror, clientWith(args->caPem));
  testsupport::endCrashChild("child update", got ? base::Error() : got.error());
}

}  // namespace
}  // namespace clientdist
