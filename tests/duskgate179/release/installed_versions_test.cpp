/*
 * Checks what the launcher makes of releases already present under a root: which one serves as the
 * base of an update, which envelope files it accepts, what it shows while the realm is
 * unreachable, and when it reports an installed release to the page. Each test lays out small
 * signed releases in a temporary folder, with receipts under .ready and contents under versions.
 * The base is chosen by the receipts' modification times, and the chosen release must then have a
 * manifest, which the portable folder provides here.
 */
#include "duskgate179/release/installed_versions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "duskgate179/startup/build_settings.h"
#include "support/laid_out_release.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::layOutRelease;
using testsupport::ManifestBuilder;
using testsupport::smallRelease;

// Gives files an exact whole second, since two files written one after the other need not have
// equal times. A failure ends this helper but not the test that called it.
void setMtime(const std::string& path, int64_t seconds) {
  timespec when{seconds, 0};
  timespec both[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class InstalledVersions : public ::testing::Test {
 protected:
  InstalledVersions() {
    l_.cfg.UserDir = tmp_.join("user");
    // Ties the launcher to signer_: envelopes signed by it are accepted, and those of any other
    // signer are refused.
    l_.cfg.releaseKey = signer_.publicKey();
    // The portable manifests stand in for the routes.
    l_.cfg.Portable = true;
    l_.cfg.portableBase = tmp_.join("portable");
    l_.installRoot = root();
    l_.installConfirmed = true;
  }

  std::string root() const { return tmp_.join("game"); }
  // Path of the file whose modification time ranks a release among the possible bases.
  std::string receipt(const ManifestBuilder& b) const {
    return root() + "/.ready/" + b.identity() + ".json";
  }
  // Without this file a release may be fully installed and still not become a base.
  void portable(const ManifestBuilder& b) {
    tmp_.writeFile("portable/manifests/" + b.identity() + ".json", b.envelope(signer_));
  }
  // Goes through the launcher's own reader, so the stored release passed to updateBase229 has met
  // the same checks as a real one.
  std::shared_ptr<const releaseEnvelope229> envelope(const ManifestBuilder& b) {
    tmp_.writeFile("envelope.json", b.envelope(signer_));
    return l_.readLocalReleaseEnvelope229(tmp_.join("envelope.json"));
  }
  // Turns the choice into a version name, or "none" for null. The target is the release about to
  // be installed and must not be chosen as its own base.
  std::string base(const ManifestBuilder& target,
                   std::shared_ptr<const releaseEnvelope229> stored = nullptr) {
    auto m = l_.updateBase229(base::Context::background(), root(), target.identity(),
                              std::move(stored), false, {});
    return m ? m->Version : "none";
  }

  testsupport::TempDir tmp_{"dg-installed"};
  testsupport::TestSigner signer_;
  launcher l_;
};

TEST_F(InstalledVersions, UpdateBaseChoice) {
  ManifestBuilder a = smallRelease("a"), b = smallRelease("b"), c = smallRelease("c"),
                  target = smallRelease("target");
  for (const auto* r : {&a, &b, &c, &target}) {
    layOutRelease(root(), *r);
    portable(*r);
  }
  // The one first in name order, of the two with equal times.
  const ManifestBuilder& first = a.identity() < b.identity() ? a : b;
  const ManifestBuilder& second = a.identity() < b.identity() ? b : a;

  setMtime(receipt(a), 2000);
  setMtime(receipt(b), 2000);
  setMtime(receipt(c), 1000);
  // The target gets the latest time of all, so an answer of a or b shows that it was left out and
  // not merely outranked.
  setMtime(receipt(target), 9000);
  EXPECT_EQ(base(target), first.manifest().Version) << "equal times: first in name order";

  // One second decides it: 2001 beats 2000 even though the name order favours the other release.
  setMtime(receipt(second), 2001);
  EXPECT_EQ(base(target), second.manifest().Version) << "a strictly later time";

  // With its time of 1000, c is the oldest and can win only through the stored envelope.
  EXPECT_EQ(base(target, envelope(c)), "c") << "the stored release is preferred";

  // The receipt of c stays behind; a receipt without the folder it speaks of is not enough.
  std::filesystem::remove_all(root() + "/versions/" + c.identity());
  EXPECT_EQ(base(target, envelope(c)), second.manifest().Version)
      << "the stored release without its versions folder is passed over";

  std::filesystem::remove_all(tmp_.join("portable"));
  EXPECT_EQ(base(target), "none") << "no manifest for the base, pre-download closed";
}

TEST_F(InstalledVersions, OnlyTheTargetItselfGivesNoBase) {
  ManifestBuilder target = smallRelease("target");
  layOutRelease(root(), target);
  portable(target);
  // The release has a receipt and a manifest, so it is turned down purely for being the target.
  EXPECT_EQ(base(target), "none");
}

TEST_F(InstalledVersions, LocalEnvelopeRefusals) {
  ManifestBuilder a = smallRelease("a");
  testsupport::TestSigner other;
  tmp_.writeFile("good.json", a.envelope(signer_));
  tmp_.writeFile("foreign.json", a.envelope(other));
  std::string big = a.envelope(signer_);
  // Pads a genuine envelope with blanks to one byte over the limit, so it is the size that gets it
  // refused.
  big.resize(kLocalEnvelopeMaxBytes + 1, ' ');
  tmp_.writeFile("big.json", big);
  // The link leads to the good file, so it is refused for being a link and not for its contents.
  std::filesystem::create_symlink(tmp_.join("good.json"), tmp_.join("link.json"));
  tmp_.makeDir("folder.json");

  ASSERT_TRUE(l_.readLocalReleaseEnvelope229(tmp_.join("good.json")));
  EXPECT_EQ(l_.readLocalReleaseEnvelope229(tmp_.join("good.json"))->raw, a.envelope(signer_));
  // As a C string, the path with the added NUL would name good.json itself, and the bare
  // "good.json" is a relative path. Neither may be read.
  for (std::string path : {tmp_.join("foreign.json"), tmp_.join("big.json"), tmp_.join("link.json"),
                           tmp_.join("folder.json"), tmp_.join("good.json") + std::string(1, '\0'),
                           std::string("good.json"), tmp_.join("missing.json")}) {
    EXPECT_FALSE(l_.readLocalReleaseEnvelope229(path)) << path;
  }
}

TEST_F(InstalledVersions, KeepInstalledOffline) {
  ManifestBuilder a = smallRelease("a");
  // The two results differ: kept says that something is installed, while a manifest is returned
  // only if the files match the installed record. A changed file therefore gives kept without a
  // manifest, and the release is not ready.
  struct Case {
    const char* name;
    bool record, install, damage;
    bool wantKept, wantManifest;
    std::string wantMessage;
  } cases[] = {
      {"ready against the installed record", true, true, false, true, true,
       std::string(kReadyUnreachableMessage)},
      {"record but a changed client, receipt present", true, true, true, true, false,
       std::string(kKeptOfflineMessage)},
      {"no record, a receipt", false, true, false, true, false, std::string(kKeptOfflineMessage)},
      {"nothing installed", true, false, false, false, false, ""},
  };
  l_.nativeMode = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both folders so that no row inherits files or a record from the one before.
    std::filesystem::remove_all(root());
    std::filesystem::remove_all(tmp_.join("user"));
    if (c.record) tmp_.writeFile("user/launcher-installed-manifest229.json", a.envelope(signer_));
    if (c.install) layOutRelease(root(), a);
    if (c.damage)
      tmp_.writeFile("game/versions/" + a.identity() + "/data/base.pak", std::string(5000, 'x'));
    releaseView view;
    // Starts with a text, so the last row proves that the message is cleared.
    view.Message = "earlier";
    auto [m, kept] = l_.keepInstalledOffline251(root(), view);
    EXPECT_EQ(kept, c.wantKept);
    EXPECT_EQ(m != nullptr, c.wantManifest);
    EXPECT_EQ(view.Message, c.wantMessage);
    EXPECT_EQ(view.RealmState, "unreachable");
    EXPECT_EQ(view.Ready, c.wantManifest);
    EXPECT_EQ(view.ProgressPercent, c.wantManifest ? 100 : 0);
    EXPECT_EQ(view.ReleaseIdentity, c.wantManifest ? a.identity() : "");
    std::lock_guard lock(l_.mu);
    // The first row sets this field and the second wants it null, so a failed check must also
    // withdraw an earlier report.
    EXPECT_EQ(l_.installed254.manifest != nullptr, c.wantManifest);
  }
}

TEST_F(InstalledVersions, ReportAndFrame) {
  ManifestBuilder a = smallRelease("a");
  auto m = std::make_shared<const clientdist::Manifest>(a.verifiedManifest());
  l_.nativeMode = true;
  base::Context live = base::Context::background();
  // A child of live, so cancelling it leaves live usable for the later reports.
  base::Context ended = live.withCancel();
  ended.cancel();

  l_.reportLocal254(ended, root(), m, {});
  EXPECT_FALSE(l_.uiSnapshot().installed254.manifest) << "an ended run reports nothing";
  l_.reportLocal254(live, tmp_.join("other"), m, {});
  EXPECT_FALSE(l_.uiSnapshot().installed254.manifest) << "another root reports nothing";

  l_.reportLocal254(live, root(), m, {});
  std::vector<std::string> frame = installedVersionFrame254(l_.uiSnapshot());
  auto seq = currentLauncherSequence210();
  // The frame holds a tag, the launcher's sequence number or "0" if there is none, the identity
  // and the version.
  EXPECT_EQ(frame, (std::vector<std::string>{"installed-versions", seq ? std::to_string(*seq) : "0",
                                             a.identity(), "a"}));

  // An error for the release now shown withdraws it, and the frame then carries an empty identity
  // and version.
  l_.reportLocal254(live, root(), m, base::newError("installed file changed"));
  EXPECT_FALSE(l_.uiSnapshot().installed254.manifest) << "a failed check of that release";
  frame = installedVersionFrame254(l_.uiSnapshot());
  EXPECT_EQ(frame[2], "");
  EXPECT_EQ(frame[3], "");
}

}  // namespace
}  // namespace duskgate
