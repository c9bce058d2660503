/*
 * The launcher's download of its own update is run against a loopback HTTPS server and a temporary
 * folder that holds the shell. The PackageJob fixture puts update 255 in force through a signed
 * policy; tests then start a job, wait until its queue closes, and read the outcome from the
 * frame, the job state and the folder. Other tests call the package writer or verifier directly.
 * Build settings are changed through scoped overrides, and request counts show that a refusal came
 * before any download. The last test needs no fixture and checks message texts alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "duskgate179/control/managed_policy241.h"
#include "duskgate179/launcher.h"
#include "duskgate179/selfupdate/native_package241.h"
#include "duskgate179/session/realm_api.h"
#include "duskgate179/session/sign_in.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/errors.h"
#include "launchercontrol210/control210.h"
#include "platform/files.h"
#include "support/elf_fixture.h"
#include "support/https_test_server.h"
#include "support/korrin_policies.h"
#include "support/temp_dir.h"
#include "support/test_signer.h"
#include "support/trusting_client.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using launchercontrol210::Update;

// This name is in the test certificate, the build settings and the update's URL alike; they must
// agree, or the host check or the TLS handshake fails.
const std::string kCDN = "cdn.example.test";
// The sibling on disk does not keep this file name. Its own name is built from the sequence and
// the digest.
const std::string kPackagePath = "/launchers/DU-Verivari-255.exe";
// 64 hex digits, the length of a 32-byte key. Tests that set it as the built-in key get the job
// that replaces the shell instead of the one that writes a sibling.
const std::string kPinnedKey(64, '1');

// The first literal is split after `\x7f` because the E that follows is a hex digit and would be
// read as part of the escape.
std::string packageBytes() {
  std::string b =
      "\x7f"
      "ELF launcher 255 ";
  while (b.size() < 5000) b += "payload ";
  // 18 bytes of header plus 623 repeats of 8 bytes make 5002, the first length that reaches 5000.
  return b;
}

// Starts from the compiled settings and overrides what these tests depend on, so that the outcome
// does not hang on how the test binary was built.
BuildSettings managedBuild() {
  BuildSettings s = BuildSettings::compiled();
  s.vhmManaged = "1";
  s.vhmThreeRoutes.clear();
  s.vhmCDNOnly.clear();
  s.korrinEdition.clear();
  // Without a built-in key a start downloads a sibling beside the shell.
  s.builtinControlKey.clear();
  // One below the offered 255. An update whose sequence equals this value is refused as not newer.
  s.launcherSequence = "254";
  s.managedCDNHost = kCDN;
  return s;
}

// A managed bridge launcher whose control policy offers update 255 from a
// loopback CDN, with the native shell in a folder of its own.
class PackageJob : public ::testing::Test {
 protected:
  // Order matters in the body: the package must exist before its digest and size are taken, and
  // the update must be filled in before offer signs it.
  PackageJob()
      : settings_(managedBuild()),
        server_({.certs = testsupport::makeTestCertificates({kCDN}, {})}) {
    net::ClientOptions o = testsupport::trustingTestCa(server_.certs().caPem);
    // Connections meant for port 443 of the CDN go to the loopback server's port, while the URL
    // and the certificate name stay those of the CDN.
    o.connectTo = {{kCDN + ":443", server_.port()}};
    client_ = net::HttpsClient::create(std::move(o)).value();
    package_ = packageBytes();
    update_.Version = "2.55.0";
    update_.Sequence = 255;
    update_.URL = "https://" + kCDN + kPackagePath;
    // Digest and size come from the same bytes that a test later serves, so an unchanged download
    // passes both checks.
    update_.SHA256 = base::sha256Hex(package_);
    update_.Size = int64_t(package_.size());
    dir_.writeFile("shell/DU-Shell.exe", "the native shell", 0700);
    l_ = std::make_unique<launcher>();
    l_->nativeMode = true;
    l_->downloadClient = client_;
    l_->cfg.desktopLauncher = shell();
    offer(update_);
  }

  std::string shell() const { return dir_.join("shell/DU-Shell.exe"); }
  // Follows update_ as it is at the time of the call, since the name contains digits of the
  // digest.
  std::string sibling() const { return dir_.join("shell/" + siblingLauncherName241(update_)); }

  // Lists the whole folder, so a comparison also catches a partial or temporary file that a failed
  // download left behind.
  std::vector<std::string> shellFolder() const {
    auto fd = platform::openPath(dir_.join("shell"), platform::kPathOnly | platform::kDirectory);
    return platform::listDir(*fd).value();
  }

  // The configuration as start-up leaves it: the policy verified, its
  // update in force.
  void offer(const Update& u) {
    launchercontrol210::Document d;
    d.Schema = 1;
    d.Revision = 3;
    // Issued a minute ago and expiring in a day, the policy is within its period when it is
    // verified just below.
    d.IssuedAt = testsupport::secondsFromNow(-60);
    d.ExpiresAt = testsupport::secondsFromNow(86400);
    d.Mirrors = std::vector<std::string>{defaultCDNRoute()};
    d.Launcher = std::make_shared<const Update>(u);
    std::string envelope = testsupport::signedPolicy(signer_, d);
    // The policy goes through the real parser and signature check, and the update put in force is
    // the verified one, not the argument. Tests that need an update in force without this step
    // assign controlUpdate210 themselves.
    auto verified = launchercontrol210::ParseAndVerify(
        envelope, signer_.publicKey(), base::Time::fromSystem(std::chrono::system_clock::now()));
    // A failed assertion leaves only this method; both configuration fields then keep their former
    // values.
    ASSERT_TRUE(verified.has_value()) << verified.error().message();
    l_->cfg.controlPolicy210 = envelope;
    l_->cfg.controlUpdate210 = verified->Launcher;
  }

  // The six strings are a tag, the version, whether the update is required, whether a job runs,
  // the path of a ready sibling, and the message. A build that is not managed gives an empty
  // vector.
  std::vector<std::string> frame() const { return l_->nativeLauncherUpdateFrame241(); }

  // Copies the state under the launcher's mutex, since a background job may be changing the
  // original.
  nativeLauncherPackage241 job() const {
    std::lock_guard lock(l_->mu);
    return l_->nativeLauncherPackage;
  }

  // Starts by command and waits for the job's end.
  std::string startAndWait() {
    // An empty string means the job was started. The result is returned only after the wait, so a
    // caller can look at the finished state at once.
    std::string refusal = l_->startNativeLauncherDownload241();
    waitForJob();
    return refusal;
  }

  void waitForJob() {
    // Taken before waiting, because the launcher drops its own `done` when the job ends.
    auto done = job().done;
    if (!done) return;  // over already
    // Nothing is ever expected from this queue: its closing marks the end of the job. The pop must
    // therefore fail with ErrQueueClosed; running into the 60 seconds gives a different error and
    // fails the test.
    auto popped = done->pop(base::Context::background().withTimeout(60s));
    ASSERT_FALSE(popped.has_value());
    EXPECT_TRUE(base::is(popped.error(), base::ErrQueueClosed)) << popped.error().message();
  }

  // Calls the package writer without the launcher's job around it, so a test sees the exact error
  // instead of the one message that the job shows for several failures.
  base::Result<std::string> write(const Update& u) {
    return writeNativeLauncherPackage241(base::Context::background(), *client_, shell(), nullptr,
                                         u);
  }

  // Declared first: the override is in force before the other members are built and is lifted
  // after they are gone.
  ScopedBuildSettings settings_;
  testsupport::HttpsTestServer server_;
  testsupport::TempDir dir_;
  testsupport::TestSigner signer_;
  std::shared_ptr<net::HttpsClient> client_;
  std::string package_;
  Update update_;
  // Last, so its jobs end while the server still answers.
  std::unique_ptr<launcher> l_;
};

// The job state is set by hand and no download runs, so this checks only how the launcher's state
// is turned into the frame.
TEST_F(PackageJob, TheFrameShowsEachState) {
  const std::string v = update_.Version;
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<std::string> want;
  } cases[] = {
      {"idle", [] {}, {"launcher-update", v, "false", "false", "", ""}},
      {"running",
       [&] {
         // The frame reports a running job whenever a cancel function is set; what the function
         // does is of no matter here.
         l_->nativeLauncherPackage.cancel = [] {};
         l_->nativeLauncherPackage.message = std::string(kPackageStarted);
       },
       {"launcher-update", v, "false", "true", "", std::string(kPackageStarted)}},
      {"sibling ready",
       [&] {
         l_->nativeLauncherPackage.path = sibling();
         l_->nativeLauncherPackage.message = std::string(kPackageSiblingReady);
       },
       {"launcher-update", v, "false", "false", sibling(), std::string(kPackageSiblingReady)}},
      {"hand-off",
       [&] {
         // A hand-off is not shown as running. The message alone tells the shell about it.
         l_->nativeLauncherPackage.handoff = true;
         l_->nativeLauncherPackage.message = std::string(kPackageRestarting);
       },
       {"launcher-update", v, "false", "false", "", std::string(kPackageRestarting)}},
      {"required",
       [&] {
         // The flag is signed along with the rest of the update, so it reaches the frame by way of
         // the verified policy.
         Update u = update_;
         u.Required = true;
         offer(u);
       },
       {"launcher-update", v, "true", "false", "", ""}},
      {"no update offered, a message kept",
       [&] {
         // With no update in force the frame withholds the kept message as well as the version.
         l_->cfg.controlUpdate210 = nullptr;
         l_->nativeLauncherPackage.message = "kept";
       },
       {"launcher-update", "", "false", "false", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the job and the update are put back first, because setups leave changes behind: one
    // makes the update required and another removes it.
    l_->nativeLauncherPackage = {};
    offer(update_);
    c.setup();
    EXPECT_EQ(frame(), c.want);
  }

  // The partner placeholder shows why play waits, whatever the job says.
  BuildSettings partner = managedBuild();
  partner.korrinEdition = "1";
  ScopedBuildSettings s(partner);
  // Required, but with no URL, digest or size, so there is nothing to download. It is assigned
  // directly rather than through offer.
  Update placeholder = update_;
  placeholder.Required = true;
  placeholder.URL.clear();
  placeholder.SHA256.clear();
  placeholder.Size = 0;
  l_->cfg.controlUpdate210 = std::make_shared<const Update>(placeholder);
  l_->nativeLauncherPackage.message = "from the last job";
  EXPECT_EQ(frame(), (std::vector<std::string>{"launcher-update", v, "true", "false", "",
                                               std::string(kPackagePartnerPending)}));

  // Not being managed outranks even the partner edition's placeholder text: no frame is made at
  // all, not one with empty fields.
  BuildSettings unmanaged = managedBuild();
  unmanaged.vhmManaged = "0";
  ScopedBuildSettings off(unmanaged);
  EXPECT_EQ(frame(), std::vector<std::string>{});
}

// Play is blocked when the build is managed, the update is required, and either the bridge or the
// partner edition is in use. A required update in a plain window blocks nothing, yet the same
// window in the partner edition does.
TEST_F(PackageJob, ARequiredUpdateBlocksPlay) {
  struct Case {
    std::string name, managed, partner;
    bool bridge, required, blocks;
  } cases[] = {
      {"bridge, required", "1", "", true, true, true},
      {"bridge, optional", "1", "", true, false, false},
      {"window, required", "1", "", false, true, false},
      {"window, partner edition, required", "1", "1", false, true, true},
      {"not managed", "0", "1", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildSettings b = managedBuild();
    b.vhmManaged = c.managed;
    b.korrinEdition = c.partner;
    ScopedBuildSettings s(b);
    l_->nativeMode = c.bridge;
    Update u = update_;
    u.Required = c.required;
    offer(u);
    EXPECT_EQ(l_->nativeLauncherUpdateRequired241(), c.blocks);
    // Sign-in must obey the same rule. Rows that do not block skip the call, as this fixture has
    // no sign-in service to answer it.
    if (c.blocks) {
      EXPECT_EQ(l_->signIn(base::Context::background(), loginInput{"player", "secret", "", ""}),
                kSignInUpdateLauncher);
    }
  }
  // By now the managed settings are back and bridge mode is still on from the last row, so only
  // the missing update can make the answer false.
  l_->cfg.controlUpdate210 = nullptr;
  EXPECT_FALSE(l_->nativeLauncherUpdateRequired241());
}

// Two rows meet two reasons at once and so fix the order of the checks: the partner text comes
// before the lack of bridge mode, and busy comes before a bad shell path. No refusal may start a
// job or send a request.
TEST_F(PackageJob, StartsAreRefusedInOrder) {
  // A proper shell exists behind the link, so the link in its path is the only thing left to
  // refuse.
  dir_.writeFile("real/DU-Shell.exe", "shell");
  ASSERT_EQ(::symlink(dir_.join("real").c_str(), dir_.join("linked").c_str()), 0);
  struct Case {
    std::string name;
    std::function<void(BuildSettings&)> build;
    std::function<void()> setup;
    std::string_view want;
  } cases[] = {
      {"partner placeholder", [](BuildSettings& b) { b.korrinEdition = "1"; },
       [&] {
         Update u = update_;
         u.Required = true;
         u.URL.clear();
         l_->cfg.controlUpdate210 = std::make_shared<const Update>(u);
         // Bridge mode alone would give kPackageNoUpdate, so this row shows that the partner text
         // is chosen first.
         l_->nativeMode = false;
       },
       kPackagePartnerPending},
      {"not managed", [](BuildSettings& b) { b.vhmManaged = "0"; }, [] {}, kPackageNoUpdate},
      {"outside bridge mode", nullptr, [&] { l_->nativeMode = false; }, kPackageNoUpdate},
      {"no update", nullptr, [&] { l_->cfg.controlUpdate210 = nullptr; }, kPackageNoUpdate},
      {"update on another host", nullptr,
       [&] {
         Update u = update_;
         // Only the host differs from the managed CDN, and the user is told that there is no
         // update rather than shown an error.
         u.URL = "https://other.example.test" + kPackagePath;
         l_->cfg.controlUpdate210 = std::make_shared<const Update>(u);
       },
       kPackageNoUpdate},
      {"a job running", nullptr, [&] { l_->nativeLauncherPackage.cancel = [] {}; }, kPackageBusy},
      {"handed off", nullptr, [&] { l_->nativeLauncherPackage.handoff = true; }, kPackageBusy},
      {"release work, shell also invalid", nullptr,
       [&] {
         // The shell path is relative too, which by itself would give kPackageNoShell.
         l_->releaseView.Busy = true;
         l_->cfg.desktopLauncher = "relative/DU-Shell.exe";
       },
       kPackageBusy},
      {"game starting", nullptr, [&] { l_->starting = true; }, kPackageBusy},
      {"game running", nullptr, [&] { l_->running = true; }, kPackageBusy},
      {"realm switch", nullptr, [&] { l_->nativeRealms.switching = true; }, kPackageBusy},
      {"relative shell", nullptr, [&] { l_->cfg.desktopLauncher = "shell/DU-Shell.exe"; },
       kPackageNoShell},
      {"shell not an .exe", nullptr, [&] { l_->cfg.desktopLauncher = dir_.join("shell/sh"); },
       kPackageNoShell},
      {"shell behind a link", nullptr,
       [&] { l_->cfg.desktopLauncher = dir_.join("linked/DU-Shell.exe"); }, kPackageNoShell},
      {"this update failed before", [](BuildSettings& b) { b.builtinControlKey = kPinnedKey; },
       [&] { dir_.writeFile("shell/DU-Shell.exe.update-failed", "255 " + update_.SHA256 + "\n"); },
       kPackageFailedBefore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildSettings b = managedBuild();
    if (c.build) c.build(b);
    ScopedBuildSettings s(b);
    // A new launcher for each row, because flags such as running, switching or handoff would carry
    // over and turn later answers into kPackageBusy.
    l_ = std::make_unique<launcher>();
    l_->nativeMode = true;
    l_->downloadClient = client_;
    l_->cfg.desktopLauncher = shell();
    offer(update_);
    c.setup();
    EXPECT_EQ(l_->startNativeLauncherDownload241(), c.want);
    // A refused start must leave the one automatic attempt of this process unused.
    EXPECT_FALSE(l_->nativeUpdateAttempted);
    // This refusal is also kept as the job's message, so the frame goes on showing it. The marker
    // is then deleted because the folder, unlike the launcher, outlives the row.
    if (c.want == kPackageFailedBefore) {
      EXPECT_EQ(frame().back(), kPackageFailedBefore);
      std::remove(dir_.join("shell/DU-Shell.exe.update-failed").c_str());
    }
  }
  EXPECT_EQ(server_.requests().size(), 0u);
}

// The path enters the frame once the file is complete and checked. A second start then finds that
// file and accepts it without asking the server again.
TEST_F(PackageJob, TheSiblingIsDownloadedVerifiedAndNamedOnlyThen) {
  server_.serveFile(kPackagePath, package_);
  EXPECT_EQ(startAndWait(), "");
  EXPECT_TRUE(l_->nativeUpdateAttempted);
  EXPECT_EQ(frame(), (std::vector<std::string>{"launcher-update", "2.55.0", "false", "false",
                                               sibling(), std::string(kPackageSiblingReady)}));
  // The name is spelled out here because sibling() takes it from the function being tested: the
  // sequence 255, then the first eight digits of the digest.
  EXPECT_EQ(sibling(), dir_.join("shell/DU-Verivari255-" + update_.SHA256.substr(0, 8) + ".exe"));
  EXPECT_EQ(dir_.readFile("shell/" + siblingLauncherName241(update_)), package_);
  EXPECT_EQ(shellFolder(),
            (std::vector<std::string>{"DU-Shell.exe", siblingLauncherName241(update_)}));
  // Clearing both is what allows the next start, since a set cancel function makes a start answer
  // kPackageBusy.
  EXPECT_EQ(job().cancel, nullptr);
  EXPECT_EQ(job().done, nullptr);

  // A new start is allowed, and the verified sibling is taken as it is.
  EXPECT_EQ(startAndWait(), "");
  // Still one request after two starts.
  EXPECT_EQ(server_.requestCount(kPackagePath), 1u);
  EXPECT_EQ(frame()[4], sibling());
}

// The start itself is accepted; the failure appears in the job's message. The first body has the
// signed length, so only the digest can expose it, while the second is 5003 bytes against 5002.
TEST_F(PackageJob, ADamagedPackageIsRefusedAndLeavesNothing) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"other bytes", std::string(package_.size(), 'x')},
      {"one byte more", package_ + "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.serveFile(kPackagePath, c.body);
    EXPECT_EQ(startAndWait(), "");
    EXPECT_EQ(frame(), (std::vector<std::string>{"launcher-update", "2.55.0", "false", "false", "",
                                                 std::string(kPackageSiblingFailed)}));
    EXPECT_EQ(shellFolder(), std::vector<std::string>{"DU-Shell.exe"});
  }
}

// The size is compared before the digest: the longer file is wrong in both and reports
// ErrSiblingSize. Nothing is downloaded to repair a wrong file.
TEST_F(PackageJob, AnExistingSiblingMustMatchTheSignedUpdate) {
  struct Case {
    std::string name, content;
    base::Error want;  // null: accepted
  } cases[] = {
      {"right bytes", package_, {}},
      {"other bytes of the signed size", std::string(package_.size(), 'y'), ErrSiblingDigest},
      {"longer", package_ + "!", ErrSiblingSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.writeFile("shell/" + siblingLauncherName241(update_), c.content, 0700);
    auto got = write(update_);
    if (!c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, sibling());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::is(got.error(), c.want)) << got.error().message();
    }
    // A refused file stays as it was found, neither deleted nor overwritten.
    EXPECT_EQ(dir_.readFile("shell/" + siblingLauncherName241(update_)), c.content);
  }
  EXPECT_EQ(server_.requests().size(), 0u);

  // A folder in its place is no launcher either.
  std::remove(sibling().c_str());
  // The folder gets the same error as a file of the wrong length, not one of its own.
  dir_.makeDir("shell/" + siblingLauncherName241(update_));
  auto folder = write(update_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(base::is(folder.error(), ErrSiblingSize)) << folder.error().message();
}

// A correct digest and size are not enough in the partner edition: the file must also carry the
// marker tag in its section 304.
TEST_F(PackageJob, ThePartnerEditionWantsItsMarker) {
  BuildSettings b = managedBuild();
  b.korrinEdition = "1";
  ScopedBuildSettings s(b);
  const std::string tag = buildSettings().korrinMarkerTag;
  struct Case {
    std::string name, content;
    bool ok;
  } cases[] = {
      {"marked", testsupport::makeElf({{".text", "code"}, {".rsrc.rcdata.304", tag}}).bytes, true},
      {"unmarked", testsupport::makeElf({{".text", "code"}}).bytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Update u = update_;
    // Digest and size are taken from this row's content, which leaves the marker as the only
    // difference between the rows.
    u.SHA256 = base::sha256Hex(c.content);
    u.Size = int64_t(c.content.size());
    // The name follows u, not update_. As it contains digest digits, the two rows write two
    // different files.
    dir_.writeFile("shell/" + siblingLauncherName241(u), c.content, 0700);
    base::Error err =
        verifyNativeLauncherPackage241(dir_.join("shell/" + siblingLauncherName241(u)), u);
    if (c.ok)
      EXPECT_FALSE(err) << err.message();
    else
      EXPECT_TRUE(base::is(err, errKorrinMismatch)) << err.message();
  }
  // Without a sibling in place the partner edition downloads none.
  EXPECT_FALSE(write(update_).has_value());
  EXPECT_EQ(server_.requests().size(), 0u);
}

// Each row spoils one property of a good update. The writer is called directly, so it must make
// these checks itself and not rely on an earlier policy check. An explicit port is refused even
// when it is 443, the default for HTTPS.
TEST_F(PackageJob, UnsignedLookingUpdatesAndBadDestinationsAreRefused) {
  struct Case {
    std::string name;
    std::function<void(Update&)> change;
  } cases[] = {
      {"another host", [](Update& u) { u.URL = "https://other.example.test" + kPackagePath; }},
      {"a port", [](Update& u) { u.URL = "https://" + kCDN + ":443" + kPackagePath; }},
      {"a dot segment", [](Update& u) { u.URL = "https://" + kCDN + "/./launchers/a.exe"; }},
      {"a dot-dot segment", [](Update& u) { u.URL = "https://" + kCDN + "/x/../a.exe"; }},
      {"not an executable", [](Update& u) { u.URL = "https://" + kCDN + "/launchers/a.zip"; }},
      {"upper-case digest",
       [](Update& u) {
         // The digest keeps its value and changes only its letters, yet the update is refused: the
         // lower-case form is required.
         for (char& ch : u.SHA256) ch = char(std::toupper(static_cast<unsigned char>(ch)));
       }},
      {"not newer", [](Update& u) { u.Sequence = 254; }},
      {"empty", [](Update& u) { u.Size = 0; }},
      {"too large", [](Update& u) { u.Size = kLauncherPackageMaxBytes + 1; }},
  };
  for (const auto& c : cases) {
    Update u = update_;
    c.change(u);
    auto got = write(u);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(base::is(got.error(), ErrInvalidLauncherUpdate)) << c.name;
  }

  // A shell that already carries the sibling's name, in any letter case.
  std::string name = siblingLauncherName241(update_);
  // To a case-sensitive file system this is another file than the sibling. It is refused all the
  // same, because elsewhere both names would mean one file and the download would land on the
  // shell.
  for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  dir_.writeFile("shell/" + name, "shell", 0700);
  auto same = writeNativeLauncherPackage241(base::Context::background(), *client_,
                                            dir_.join("shell/" + name), nullptr, update_);
  ASSERT_FALSE(same.has_value());
  EXPECT_TRUE(base::is(same.error(), ErrInvalidSiblingDestination));
  EXPECT_EQ(server_.requests().size(), 0u);
}

// The server reports that the request has arrived and then holds back its answer, so the
// cancellation hits a transfer in progress and not one still to begin.
TEST_F(PackageJob, CancelStopsTheDownload) {
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  server_.setHandler([&](const testsupport::RecordedRequest&) {
    {
      std::lock_guard lock(mu);
      asked = true;
    }
    cv.notify_all();
    return testsupport::ScriptedResponse{.body = package_, .delayBeforeHeaders = 30s};
  });
  ASSERT_EQ(l_->startNativeLauncherDownload241(), "");
  // Must be fetched before cancelling, as the launcher clears it once the job is over.
  auto done = job().done;
  {
    std::unique_lock lock(mu);
    // The predicate also covers a request that arrived before this wait began.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return asked; }));
  }
  EXPECT_EQ(frame()[3], "true");
  // job() has released the mutex by the time it returns, so the copy is called without holding it.
  std::function<void()> cancel = job().cancel;
  ASSERT_TRUE(cancel);
  cancel();
  auto popped = done->pop(base::Context::background().withTimeout(30s));
  EXPECT_TRUE(!popped && base::is(popped.error(), base::ErrQueueClosed));
  // A cancelled download ends in the same state and text as a damaged one, and no partial file
  // stays behind.
  EXPECT_EQ(frame(), (std::vector<std::string>{"launcher-update", "2.55.0", "false", "false", "",
                                               std::string(kPackageSiblingFailed)}));
  EXPECT_EQ(shellFolder(), std::vector<std::string>{"DU-Shell.exe"});
}

// nativeUpdateAttempted is set when an automatic or commanded job starts, not when the attempt is
// put off. Once set, it stops further automatic attempts but not a command.
TEST_F(PackageJob, TheAutomaticUpdateIsTriedOncePerProcess) {
  BuildSettings b = managedBuild();
  b.builtinControlKey = kPinnedKey;
  ScopedBuildSettings s(b);

  // Not while something else runs, nor in a bridge that acknowledges an update.
  l_->releaseView.Busy = true;
  l_->tryAutomaticNativeLauncherUpdate242();
  EXPECT_FALSE(l_->nativeUpdateAttempted);
  l_->releaseView.Busy = false;
  // The callback's presence alone holds the update back, although it reports no error.
  l_->cfg.nativeUpdateAck242 = [] { return base::Error(); };
  l_->tryAutomaticNativeLauncherUpdate242();
  EXPECT_FALSE(l_->nativeUpdateAttempted);
  l_->cfg.nativeUpdateAck242 = nullptr;

  // The shell replacement fails here; the failure stays until a command.
  l_->tryAutomaticNativeLauncherUpdate242();
  EXPECT_TRUE(l_->nativeUpdateAttempted);
  waitForJob();
  EXPECT_EQ(job().message, kPackageReplaceFailed);
  EXPECT_FALSE(job().handoff);
  // Had this call started a job, cancel and done would be set again, at least briefly; the message
  // of the first failure must stand.
  l_->tryAutomaticNativeLauncherUpdate242();
  EXPECT_EQ(job().cancel, nullptr);
  EXPECT_EQ(job().done, nullptr);
  EXPECT_EQ(job().message, kPackageReplaceFailed);

  // A command is accepted although the automatic attempt is used up, and it fails in the same way.
  EXPECT_EQ(startAndWait(), "");
  EXPECT_EQ(job().message, kPackageReplaceFailed);
  // Both jobs failed before they asked the server for anything.
  EXPECT_EQ(server_.requests().size(), 0u);
}

// The percentage is a whole number, so 1 of 3 gives 33, and a total of zero gives 0 instead of a
// division by zero.
TEST(NativePackageTexts, ProgressAndFailureMessages) {
  EXPECT_EQ(nativePackageProgressText241(1048576, 4194304), "正在校驗登入器下載 · 25%");
  EXPECT_EQ(nativePackageProgressText241(1, 3), "正在校驗登入器下載 · 33%");
  EXPECT_EQ(nativePackageProgressText241(5, 5), "正在校驗登入器下載 · 100%");
  EXPECT_EQ(nativePackageProgressText241(0, 0), "正在校驗登入器下載 · 0%");

  // The choice looks through wrapped and joined errors. A partner mismatch wins over an incomplete
  // transfer even when it is joined second.
  const base::Error other = base::newError("other");
  struct Case {
    std::string name;
    base::Error err;
    std::string_view want;
  } cases[] = {
      {"partner", base::wrap(errKorrinMismatch, "staging"), kPackagePartnerFailed},
      {"partner before incomplete", base::join({errPackageTransferIncomplete, errKorrinMismatch}),
       kPackagePartnerFailed},
      {"incomplete transfer", base::join({other, errPackageTransferIncomplete}),
       kPackageIncomplete},
      {"anything else", other, kPackageReplaceFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(nativeReplaceFailureMessage242(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace duskgate
