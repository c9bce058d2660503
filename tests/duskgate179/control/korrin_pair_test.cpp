/*
 * Tests three checks around the partner policy: whether it pairs with an official policy, when a
 * cached partner copy may be replaced, and whether an executable carries the marker tag. The pair
 * table starts from one matching pair and bends single fields, so each refusal has a narrow cause.
 * The cache tests share one directory and one signer: a row stores a signed copy, offers another
 * and then compares the bytes left at path(). The marker test writes small ELF images and asks
 * both by path and through an opened image.
 */
#include "duskgate179/control/korrin_pair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/files.h"
#include "support/elf_fixture.h"
#include "support/korrin_policies.h"
#include "support/temp_dir.h"
#include "support/test_signer.h"

namespace duskgate {
namespace {

using launchercontrol210::Document;
using launchercontrol210::Update;
using testsupport::officialPolicy;
using testsupport::partnerPolicy;
using testsupport::signedPolicy;

// Launcher points to a const Update, so the change goes into a copy and a new object takes its
// place. Documents copied earlier share the old object and stay as they were. The pointer is read
// unchecked, so d must have an update.
Document withUpdate(Document d, const std::function<void(Update&)>& change) {
  Update u = *d.Launcher;
  change(u);
  d.Launcher = std::make_shared<const Update>(u);
  return d;
}

// Lets a failed expectation print something when no error came back at all.
std::string errorText(const base::Error& err) { return err ? err.message() : "(none)"; }

TEST(KorrinPairTest, PairRules) {
  const std::string tag = buildSettings().korrinMarkerTag;
  // Row names in the marker test further down, such as "sixteen bytes", count from this length of
  // 15.
  ASSERT_EQ(tag.size(), 15u);
  const Document o = officialPolicy();
  const Document k = partnerPolicy(o);
  const std::string partnerURL = k.Launcher->URL;
  struct Case {
    std::string name;
    Document official, partner;
    bool ok;
  };
  auto partnerWith = [&](const std::function<void(Update&)>& f) { return withUpdate(k, f); };
  // Changes the notice and leaves the partner's update alone, so a refusal in those rows comes
  // from the tag, the spacing or the digest in the text.
  auto noticed = [&](std::string notice) {
    Document d = k;
    d.Notice = std::move(notice);
    return d;
  };
  Document noLauncher = k;
  noLauncher.Launcher = nullptr;
  Document otherMirrors = k;
  // The same three routes with the first two swapped, so the row turns on order and not on which
  // routes are listed.
  otherMirrors.Mirrors = std::vector<std::string>{routeRoot(2), routeRoot(1), routeRoot(3)};
  std::string upper = o.Launcher->SHA256;
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));

  std::vector<Case> cases = {
      {"paired", o, k, true},
      {"required on both", withUpdate(o, [](Update& u) { u.Required = true; }),
       partnerWith([](Update& u) { u.Required = true; }), true},
      {"official without update", noLauncher, k, false},
      {"partner without update", o, noLauncher, false},
      {"partner mirrors out of order", o, otherMirrors, false},
      {"other sequence", o, partnerWith([&](Update& u) {
         // The URL moves to 256 along with the sequence. The partner policy stays consistent in
         // itself, and the clash is with the official sequence alone.
         u.Sequence = 256;
         u.URL = routeRoot(1) + "/launchers/VHM-Korrin-256-bbbbbbbbbbbb.exe";
       }),
       false},
      {"other version", o, partnerWith([](Update& u) { u.Version = "2.55.1"; }), false},
      {"only partner required", o, partnerWith([](Update& u) { u.Required = true; }), false},
      {"official digest in capitals", withUpdate(o, [&](Update& u) { u.SHA256 = upper; }),
       noticed(tag + " " + upper), false},
      {"same digest", o,
       [&] {
         // Digest and file name change together here, which leaves two equal digests as the point
         // of the row: the partner must name a different file from the official one.
         Document d = withUpdate(k, [&](Update& u) {
           u.SHA256 = o.Launcher->SHA256;
           u.URL = routeRoot(1) + "/launchers/VHM-Korrin-255-aaaaaaaaaaaa.exe";
         });
         return d;
       }(),
       false},
      {"notice digest in capitals", o, noticed(tag + " " + upper), false},
      {"notice with two spaces", o, noticed(tag + "  " + o.Launcher->SHA256), false},
      {"notice with another tag", o, noticed("VHM-KORRIN-0002 " + o.Launcher->SHA256), false},
      {"notice naming the partner digest", o, noticed(tag + " " + k.Launcher->SHA256), false},
      {"url on route 2", o, partnerWith([&](Update& u) {
         // Swaps the root and keeps the rest of the path. This relies on partnerURL starting with
         // routeRoot(1), whose length is cut off the front.
         u.URL = routeRoot(2) + partnerURL.substr(routeRoot(1).size());
       }),
       false},
      {"url with 13 digest characters", o,
       partnerWith([](Update& u) { u.URL.insert(u.URL.size() - 4, "c"); }), false},
      {"url of another sequence", o, partnerWith([&](Update& u) {
         // Only the file name says 254. The Sequence field stays as partnerPolicy set it, so the
         // row tests the URL against its own update.
         u.URL = routeRoot(1) + "/launchers/VHM-Korrin-254-bbbbbbbbbbbb.exe";
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = validateKorrinPair(c.official, c.partner);
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // err is tested first so that the comparison is made only with a real error.
      EXPECT_TRUE(err && err == errKorrinMismatch) << errorText(err);
    }
  }

  // The pair accepted by the first row is offered again with launcher sequence 250. Both documents
  // were built before the switch, so the refusal comes from the build settings and not from a
  // changed document.
  BuildSettings twoRoutes = buildSettings();
  twoRoutes.launcherSequence = "250";
  ScopedBuildSettings outsideThreeRoutes(twoRoutes);
  EXPECT_TRUE(base::is(validateKorrinPair(o, k), errKorrinMismatch))
      << "outside three-route mode nothing pairs";
}

// Gives each cache test its own directory and signer. store() signs with signer_, so a test that
// wants a copy failing verification has to bring a second signer.
class KorrinCacheTest : public ::testing::Test {
 public:  // the case table's setup functions reach in
  std::string path() const { return dir_.join("control/policy.json.korrin"); }
  // Returns the stored bytes so that a test can later check that the file is still the same, or
  // offer exactly those bytes again.
  std::string store(const Document& d) {
    std::string bytes = signedPolicy(signer_, d);
    EXPECT_FALSE(saveControl210(path(), bytes));
    return bytes;
  }
  // Gives 0 when there is no file. An equal number before and after shows that no new file took
  // the path, which comparing bytes can't show when the contents are equal.
  uint64_t inode() const {
    struct stat st {};
    return ::stat(path().c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
  }

  testsupport::TempDir dir_;
  testsupport::TestSigner signer_;
  const Document official_ = officialPolicy();
};

TEST_F(KorrinCacheTest, ReadRefusesOddFilesAndPassesPathErrorsUp) {
  auto missing = readKorrinPolicy(path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().message();

  // Exactly kKorrinPolicyMaxBytes is still read in full, and one byte more is a mismatch. The
  // content is no policy at all, so reading checks size and kind of file and leaves the signature
  // to others.
  dir_.writeFile("control/policy.json.korrin", std::string(kKorrinPolicyMaxBytes, 'x'));
  auto full = readKorrinPolicy(path());
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), kKorrinPolicyMaxBytes);

  dir_.writeFile("control/policy.json.korrin", std::string(kKorrinPolicyMaxBytes + 1, 'x'));
  EXPECT_TRUE(base::is(readKorrinPolicy(path()).error(), errKorrinMismatch));

  dir_.makeDir("folder.korrin");
  EXPECT_TRUE(base::is(readKorrinPolicy(dir_.join("folder.korrin")).error(), errKorrinMismatch));

  // The link points to the oversized file left by the step above. Following it would give
  // errKorrinMismatch, so ErrUpdatePathLink shows that the link itself was refused.
  ASSERT_EQ(::symlink(path().c_str(), dir_.join("link.korrin").c_str()), 0);
  EXPECT_TRUE(base::is(readKorrinPolicy(dir_.join("link.korrin")).error(), ErrUpdatePathLink));
  Document k = partnerPolicy(official_);
  // The offer is properly signed and matches its document, which leaves the path as the reason for
  // the error.
  EXPECT_TRUE(base::is(rememberKorrinPolicy(dir_.join("link.korrin"), signer_.publicKey(),
                                            signedPolicy(signer_, k), k),
                       ErrUpdatePathLink))
      << "path errors pass up unchanged";
}

// Treats the stored copy as a floor for the next one. A lower revision, a lower sequence or other
// bytes at the same revision is a mismatch, and so is a stored copy that can't be verified. In
// each of those cases the file must stay untouched.
TEST_F(KorrinCacheTest, RememberNeverGoesBack) {
  struct Case {
    std::string name;
    std::function<std::string(KorrinCacheTest&)> stored;  // "" = no stored copy
    // Revision and sequence describe the offered policy; the stored one has its numbers inside the
    // setup function.
    uint64_t revision;
    uint64_t sequence;
    bool sameBytes;    // offer exactly the stored bytes
    std::string want;  // "written", "kept" or "mismatch"
  };
  auto storedAt = [](uint64_t revision, uint64_t sequence = 255) {
    // Captures by value because the function runs later, when storedAt's parameters are gone.
    return [=](KorrinCacheTest& t) {
      Document o = withUpdate(t.official_, [&](Update& u) { u.Sequence = sequence; });
      return t.store(partnerPolicy(o, revision));
    };
  };
  // The "older sequence" row shows that the two floors are separate: revision 5 beats the stored
  // 4, yet sequence 255 against the stored 256 is still refused.
  std::vector<Case> cases = {
      {"no stored copy", nullptr, 3, 255, false, "written"},
      {"older revision", storedAt(4), 3, 255, false, "mismatch"},
      {"same revision, same bytes", storedAt(4), 4, 255, true, "kept"},
      {"same revision, other bytes", storedAt(4), 4, 255, false, "mismatch"},
      {"newer revision", storedAt(4), 5, 255, false, "written"},
      {"older sequence", storedAt(4, 256), 5, 255, false, "mismatch"},
      {"expired stored copy",
       [](KorrinCacheTest& t) {
         Document d = partnerPolicy(t.official_, 4);
         // Issued 300 days ago and ended yesterday. The copy is out of date but still verifies, so
         // its revision 4 counts and the offered 5 may replace it.
         d.IssuedAt = testsupport::secondsFromNow(-300 * 86400);
         d.ExpiresAt = testsupport::secondsFromNow(-86400);
         return t.store(d);
       },
       5, 255, false, "written"},
      {"stored copy of another key",
       [](KorrinCacheTest& t) {
         // Revision 4 under 5 would be fine by number. The foreign signature alone makes the row a
         // mismatch, so an unverifiable copy blocks the write instead of being overwritten.
         testsupport::TestSigner other;
         std::string bytes = signedPolicy(other, partnerPolicy(t.official_, 4));
         EXPECT_FALSE(saveControl210(t.path(), bytes));
         return bytes;
       },
       5, 255, false, "mismatch"},
      {"stored copy without update",
       [](KorrinCacheTest& t) {
         Document d = partnerPolicy(t.official_, 4);
         // Without an update there is no stored sequence to compare with, and that is refused
         // rather than taken as zero.
         d.Launcher = nullptr;
         return t.store(d);
       },
       5, 255, false, "mismatch"},
      {"stored copy unreadable",
       [](KorrinCacheTest& t) {
         EXPECT_FALSE(saveControl210(t.path(), "{\"payload\":"));
         return std::string("{\"payload\":");
       },
       5, 255, false, "mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path().c_str());
    // The unlink above clears what the previous row left. With no setup function the path stays
    // empty, before is "" and inode() gives 0.
    std::string before = c.stored ? c.stored(*this) : "";
    uint64_t inodeBefore = inode();
    Document o = withUpdate(official_, [&](Update& u) { u.Sequence = c.sequence; });
    Document k = partnerPolicy(o, c.revision);
    k.Website = "https://www.example.com/news";  // bytes unlike any stored copy
    std::string offered = c.sameBytes ? before : signedPolicy(signer_, k);
    // The document has to belong to the offered envelope. When the stored bytes are offered again,
    // k is read back from them, since the k built above has another Website.
    if (c.sameBytes)
      k = *launchercontrol210::ParseAndVerify(before, signer_.publicKey(),
                                              testsupport::secondsFromNow(0));

    base::Error err = rememberKorrinPolicy(path(), signer_.publicKey(), offered, k);
    std::string now = readKorrinPolicy(path()).value_or("<none>");
    if (c.want == "mismatch") {
      EXPECT_TRUE(base::is(err, errKorrinMismatch)) << errorText(err);
      EXPECT_EQ(now, before) << "the stored copy stays";
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(now, offered);
      if (c.want == "kept") {
        // For "kept" the offered bytes equal the stored ones, so the comparison above would also
        // pass after a rewrite. The inode tells the two apart.
        EXPECT_EQ(inode(), inodeBefore) << "nothing was rewritten";
      }
    }
  }
}

TEST(KorrinMarkerTest, OnlyTheExactTagInResource304Marks) {
  const std::string tag = buildSettings().korrinMarkerTag;
  std::string changed = tag;
  // Flips one bit and keeps the length at 15, so the row fails on content and not on size.
  changed[7] ^= 1;
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    std::string file;
    bool marked;
  };
  // The size must match to the byte: one more at the end or one fewer at the front is refused. A
  // second resource 304 is refused too, even though both hold the right tag.
  std::vector<Case> cases = {
      {"marked", testsupport::makeElf({{".text", "code"}, {".rsrc.rcdata.304", tag}}).bytes, true},
      {"sixteen bytes", testsupport::makeElf({{".rsrc.rcdata.304", tag + "!"}}).bytes, false},
      {"fourteen bytes", testsupport::makeElf({{".rsrc.rcdata.304", tag.substr(1)}}).bytes, false},
      {"one byte changed", testsupport::makeElf({{".rsrc.rcdata.304", changed}}).bytes, false},
      {"tag in another resource", testsupport::makeElf({{".rsrc.rcdata.300", tag}}).bytes, false},
      {"tag twice",
       testsupport::makeElf({{".rsrc.rcdata.304", tag}, {".rsrc.rcdata.304", tag}}).bytes, false},
      {"not an executable", tag, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.writeFile("app", c.file, 0700);
    base::Error err = verifyKorrinMarker(dir.join("app"));
    if (c.marked) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(base::is(err, errKorrinMismatch)) << errorText(err);
    }
    // Where the file opens as an image, the check on the open image must agree with the check by
    // path. A file that can't be opened as one has nothing to ask here.
    auto img = platform::ResourceImage::open(dir.join("app"));
    if (img) {
      EXPECT_EQ(hasKorrinMarker(*img), c.marked);
    }
  }
  // A missing file is a plain mismatch here, whereas readKorrinPolicy passes the not-found error
  // up.
  EXPECT_TRUE(base::is(verifyKorrinMarker(dir.join("missing")), errKorrinMismatch));
  EXPECT_TRUE(base::is(verifyKorrinMarker("app"), errKorrinMismatch)) << "relative path";
}

}  // namespace
}  // namespace duskgate
