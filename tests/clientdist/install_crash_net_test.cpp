// An install stopped dead at each of its steps, then the recovery every
// engine run starts with: the root must hold either what it held before or
// the new release, ready, and no player file may be lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "clientdist/cleanup.h"
#include "clientdist/delta_journal.h"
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

// Files of the player's own; each content is unique so it can be found
// wherever it ends up.
const std::string kNotes = "root/player-notes.txt";
const std::string kChunkNote = "root/.chunks/readme.txt";
const std::string kNotesText = "the player's notes";
const std::string kChunkNoteText = "the player's readme";
const std::string kLogText = "the player's own log";

// A and B share a package, so B's install reuses it from A.
ManifestBuilder releaseA() {
  ManifestBuilder b;
  b.version("1.0.0")
      .entry(kGame)
      .addFile(kGame, noise(5000, "gameA"), 1024)
      .addFile("data/a.pak", noise(3000, "pak"), 1024)
      .addFile("data/deep/notes.txt", noise(700, "notes"), 1024)
      .addFile("empty.txt", "");
  return b;
}

ManifestBuilder releaseB() {
  ManifestBuilder b;
  b.version("2.0.0")
      .entry(kGame)
      .addFile(kGame, noise(5000, "gameB"), 1024)
      .addFile("data/a.pak", noise(3000, "pak"), 1024)
      .addFile("data/b.pak", noise(2000, "bpak"), 1024)
      .addFile("empty.txt", "");
  return b;
}

bool holdsContent(const TreeShot& shot, const std::string& content) {
  for (const auto& [rel, entry] : shot)
    if (entry != "dir" && entry.substr(entry.find(':') + 1) == content) return true;
  return false;
}

// What the root holds before the interrupted install of B.
enum class Before { nothing, intactB, damagedB, installedA };

struct CrashCase {
  std::string name;
  Before start;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

const char* const kChildTest = "InstallCrashChild.DISABLED_InstallStoppedAtOneStep";

void setHooks(bool on) { detail::installStepTestHook = on ? testsupport::crashStepHook : nullptr; }

class InstallCrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    client = testsupport::trustingTestCa(certs.caPem);
    client.connectTimeout = 5s;
    for (const ManifestBuilder* r : {&a, &b})
      for (const auto& [digest, bytes] : r->chunks()) server.serveFile("/chunks/" + digest, bytes);
  }

  base::Result<std::string> install(const TempDir& tmp, const ManifestBuilder& r) const {
    return Install(base::Context::background(), tmp.join("root"), r.verifiedManifest(),
                   {server.baseURL()}, &client, {});
  }

  // The starting state of the case, with the player's files in place.
  void prepare(const TempDir& tmp) const {
    tmp.writeFile(kNotes, kNotesText);
    tmp.writeFile(kChunkNote, kChunkNoteText);
    if (GetParam().start == Before::nothing) return;
    const ManifestBuilder& first = GetParam().start == Before::installedA ? a : b;
    auto got = install(tmp, first);
    ASSERT_TRUE(got) << got.error().message();
    tmp.writeFile(version(first) + "/" + kLog, kLogText);
    if (GetParam().start == Before::damagedB)
      tmp.writeFile(version(b) + "/data/b.pak", noise(2000, "damage"));
  }

  static std::string version(const ManifestBuilder& r) { return "root/versions/" + r.identity(); }

  void expectReady(const TempDir& tmp, const ManifestBuilder& r) const {
    auto ready = Ready(tmp.join("root"), r.verifiedManifest());
    ASSERT_TRUE(ready) << ready.error().message();
    for (const auto& [path, content] : r.contents())
      EXPECT_EQ(tmp.readFile(version(r) + "/" + path), content) << path;
  }

  // B ready, or the root as it was: versions/<B> absent or untouched, A
  // untouched. A damaged B stopped between its move to quarantine and the
  // publication stays there whole, with versions/<B> absent: nothing moves
  // it back, and the next install simply assembles B again.
  void expectOneState(const TempDir& tmp, const TreeShot& oldB, const TreeShot& oldA) const {
    if (GetParam().start == Before::installedA) {
      expectReady(tmp, a);
      EXPECT_EQ(snapshot(tmp.join(version(a))), oldA);
    }
    if (Ready(tmp.join("root"), b.verifiedManifest())) return expectReady(tmp, b);
    if (tmp.exists(version(b))) {
      EXPECT_FALSE(oldB.empty()) << "a B that is neither ready nor the old one";
      EXPECT_EQ(snapshot(tmp.join(version(b))), oldB);
      return;
    }
    if (GetParam().start != Before::damagedB) return;
    bool quarantined = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp.join("root/.quarantine"), ec))
      quarantined = quarantined || snapshot(e.path()) == oldB;
    EXPECT_TRUE(quarantined) << "the damaged B is gone";
  }

  void expectPlayerFiles(const TempDir& tmp) const {
    EXPECT_EQ(tmp.readFile(kNotes), kNotesText);
    EXPECT_EQ(tmp.readFile(kChunkNote), kChunkNoteText);
    if (GetParam().start != Before::nothing) {
      EXPECT_TRUE(holdsContent(snapshot(tmp.join("root")), kLogText)) << "debug log lost";
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp.join("root/.staging"), ec))
      ADD_FAILURE() << "left in .staging: " << e.path().filename();
  }

  ManifestBuilder a = releaseA();
  ManifestBuilder b = releaseB();
  testsupport::TestCertificates certs = testsupport::makeTestCertificates();
  testsupport::HttpsTestServer server{{.certs = certs}};
  net::ClientOptions client;
};

TEST_P(InstallCrashTest, EveryStopLeavesTheOldStateOrTheNewRelease) {
  TreeShot oldB, oldA;
  testsupport::runCrashTable({
      .childTest = kChildTest,
      .hooks = setHooks,
      .prepare =
          [&](const TempDir& tmp) {
            prepare(tmp);
            oldB = snapshot(tmp.join(version(b)));
            oldA = snapshot(tmp.join(version(a)));
          },
      .run =
          [&](const TempDir& tmp) {
            auto got = install(tmp, b);
            return got ? base::Error() : got.error();
          },
      .expectRecovered =
          [&](const TempDir& tmp) {
            expectOneState(tmp, oldB, oldA);
            expectPlayerFiles(tmp);
          },
      .expectFinished =
          [&](const TempDir& tmp) {
            expectReady(tmp, b);
            if (GetParam().start == Before::installedA) expectReady(tmp, a);
            expectPlayerFiles(tmp);
          },
      .mirror = server.baseURL(),
      .caPem = certs.caPem,
  });
}

INSTANTIATE_TEST_SUITE_P(Start, InstallCrashTest,
                         ::testing::Values(CrashCase{"FreshRoot", Before::nothing},
                                           CrashCase{"ReinstallOfIntactRelease", Before::intactB},
                                           CrashCase{"RepairOfDamagedRelease", Before::damagedB},
                                           CrashCase{"OverAnotherRelease", Before::installedA}),
                         [](const auto& info) { return info.param.name; });

// The child's side: the install of B, stopped dead before the step that
// the parent names. Runs only when started by the table above.
TEST(InstallCrashChild, DISABLED_InstallStoppedAtOneStep) {
  const auto args = testsupport::crashChildArgs();
  if (!args) GTEST_SKIP() << "started by InstallCrashTest only";
  net::ClientOptions client = testsupport::trustingTestCa(args->caPem);
  client.connectTimeout = 5s;
  setHooks(true);
  auto got = Install(base::Context::background(), args->root, releaseB().verifiedManifest(),
                     {args->mirror}, &client, {});
  testsupport::endCrashChild("child install", got ? base::Error() : got.error());
}

}  // namespace
}  // namespace clientdist
