/*
 * Runs version maintenance against an HTTPS realm on loopback and checks which laid-out releases
 * survive. The fixture lays three releases into one root, ages two of the ready markers and gives
 * the launcher the manifest of the third. Each test first scripts the release that the realm
 * names, then arms a record and starts it under the launcher's mutex. Once the record is gone from
 * the launcher, the version folders on disk show the outcome.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/crypto.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/remote.h"
#include "support/https_test_server.h"
#include "support/laid_out_release.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::ManifestBuilder;

void setMtime(const std::string& path, int64_t seconds) {
  // The array holds access time, then modification time. AT_SYMLINK_NOFOLLOW stamps a link itself
  // and not its target.
  timespec both[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Three releases in a root, the newest ready, and a realm on loopback.
class MaintenanceRun : public ::testing::Test {
 protected:
  MaintenanceRun() {
    for (const ManifestBuilder* r : {&a_, &b_, &c_}) testsupport::layOutRelease(root(), *r);
    // Only a and b are stamped, 1000 and 2000 seconds after the epoch. The marker of c keeps its
    // present-day time, so the age order is a, b, c.
    setMtime(root() + "/.ready/" + a_.identity() + ".json", 1000);
    setMtime(root() + "/.ready/" + b_.identity() + ".json", 2000);
    tmp_.writeFile("ca.pem", server_.certs().caPem);
    launcherConfig cfg;
    cfg.Server = server_.baseURL();
    cfg.TrustedCA = tmp_.join("ca.pem");
    auto realm = remote(cfg);
    // A constructor cannot use ASSERT macros, so a failed realm is recorded here and the
    // dereference below is guarded.
    EXPECT_TRUE(realm) << realm.error().message();
    if (realm) l_.realm = *realm;
    l_.installRoot = root();
    l_.installConfirmed = true;
    l_.manifest = std::make_shared<const clientdist::Manifest>(c_.verifiedManifest());
    l_.maintenanceDelay = std::chrono::milliseconds(1);
    // A launcher file no other process runs.
    l_.maintainedExecutable = tmp_.join(
        "launcher/L-" + base::sha256Hex(std::to_string(::getpid())).substr(0, 8) + ".exe");
  }

  std::string root() const { return tmp_.join("game"); }
  bool has(const ManifestBuilder& r) const { return tmp_.exists("game/versions/" + r.identity()); }
  void announce(const ManifestBuilder& r) {
    server_.script("/realm/v1/release",
                   {{.body = R"({"release":")" + r.identity() + R"(","preDownload":true})"}});
  }
  // Arms and starts maintenance and waits for it to drop its record.
  void runMaintenance() {
    auto record = std::make_shared<versionMaintenance>();
    record->root = root();
    record->manifest = l_.manifest;
    {
      std::lock_guard lock(l_.mu);
      l_.versionMaintenance = record;
      l_.resumeVersionMaintenanceLocked();
      ASSERT_TRUE(record->run);
    }
    // Polls for at least 20 seconds, 4000 rounds of 5 ms. The sleep lies outside the locked block,
    // so other threads can take the mutex between looks.
    for (int i = 0; i < 4000; i++) {
      {
        std::lock_guard lock(l_.mu);
        if (!l_.versionMaintenance) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "maintenance did not end";
  }

  testsupport::TempDir tmp_{"dg-maintain-net"};
  testsupport::HttpsTestServer server_;
  ManifestBuilder a_ = testsupport::smallRelease("a"), b_ = testsupport::smallRelease("b"),
                  c_ = testsupport::smallRelease("c");
  // Declared last and so destroyed first, while the server and the temporary folder still exist.
  launcher l_;
};

TEST_F(MaintenanceRun, RetiresTheOldestWhenTheRealmAnnouncesTheKeptRelease) {
  announce(c_);
  runMaintenance();
  EXPECT_FALSE(has(a_));
  EXPECT_TRUE(has(b_));
  EXPECT_TRUE(has(c_));
}

// Same layout as above, but the realm names b while the launcher holds the manifest of c. That
// mismatch alone must keep even the oldest release, a.
TEST_F(MaintenanceRun, RetiresNothingWhileTheRealmAnnouncesAnotherRelease) {
  announce(b_);
  runMaintenance();
  EXPECT_TRUE(has(a_));
  EXPECT_TRUE(has(b_));
  EXPECT_TRUE(has(c_));
}

}  // namespace
}  // namespace duskgate
