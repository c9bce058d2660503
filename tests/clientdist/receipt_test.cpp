/*
 * Writes install receipts as JSON into a store's .ready directory, reads them back, and checks the
 * exact bytes, the size limit and the error texts. The fixture opens a store on a temporary root;
 * tests then go through writeReceipt, or plant raw bytes with putReceipt when the reader has to
 * meet input that the encoder would not produce. The last test calls writeReadyFile directly and
 * gives it destinations that it must leave alone. A base::Error that tests true means failure, so
 * ASSERT_FALSE around a write means it succeeded.
 */
#include "clientdist/receipt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace clientdist {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kIdentity(64, 'a');

// Version holds characters the encoder must escape (<, &, > and U+2028). The braces in Files fill
// the fields by position, in the order in which the JSON test expects them.
installReceipt sampleReceipt() {
  installReceipt r;
  r.Identity = kIdentity;
  r.Version = "1.0<&>\u2028";
  r.Entry = "bin/game.exe";
  r.Files.push_back({"bin/game.exe", 5, std::string(64, 'b'),
                     fileStamp{5, 123, 0600, "0000abcd:0000000000000001", 1}});
  return r;
}

// Members are built in declaration order, so keys exists before home takes its path, and store is
// destroyed before the directory it was opened on.
class ReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.makeDir("root/.ready");
    auto s = openInstallStore(tmp.join("root"), false);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
    // unopened store.
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
  }
  std::string receiptRel() const { return ".ready/" + kIdentity + ".json"; }
  void putReceipt(const std::string& bytes) { tmp.writeFile("root/" + receiptRel(), bytes); }
  // If the listing fails, the placeholder name makes the comparison fail with something readable.
  // ElementsAre compares in order, so the callers rely on sorted names.
  std::vector<std::string> readyNames() const {
    auto names = platform::listDir(
        *platform::openPath(tmp.join("root/.ready"), platform::kPathOnly | platform::kDirectory));
    return names ? *names : std::vector<std::string>{"<unlistable>"};
  }

  // Seals given to writeReceipt are stored under the per-user key.
  testsupport::TempDir keys{"dg-receipt-keys"};
  testsupport::ScopedDataHome home{keys.path()};
  testsupport::TempDir tmp{"dg-receipt"};
  installStore store;
};

TEST_F(ReceiptTest, WritesCompactJsonInFieldOrderWithoutSeals) {
  installReceipt r = sampleReceipt();
  // The seal is there to be left out: the expected JSON has no key for it.
  r.seals["Veyrmark/Content/Paks/a.pak"] = PackageSeal{};
  ASSERT_FALSE(writeReceipt(store, kIdentity, r));

  // The comparison is byte for byte, so field order, spacing and escapes all count. Mode 0600 is
  // octal and appears as decimal 384 (6 * 64).
  EXPECT_EQ(tmp.readFile("root/" + receiptRel()),
            R"({"schema":1,"identity":")" + kIdentity +
                R"(","version":"1.0\u003c\u0026\u003e\u2028","entry":"bin/game.exe",)"
                R"("files":[{"path":"bin/game.exe","size":5,"sha256":")" +
                std::string(64, 'b') +
                R"(","stamp":{"size":5,"modified_ns":123,"mode":384,)"
                R"("id":"0000abcd:0000000000000001","links":1}}]})");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.join("root/" + receiptRel()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto back = readReceipt(store, kIdentity);
  ASSERT_TRUE(back) << back.error().message();
  // The file carries no seals, so the value read back can only equal r without them.
  r.seals.clear();
  EXPECT_EQ(*back, r);
}

TEST_F(ReceiptTest, ReadsKeysInAnyLetterCase) {
  putReceipt(R"({"SCHEMA":1,"Identity":"x","VERSION":"v","Entry":"e","Files":[]})");
  auto r = readReceipt(store, kIdentity);
  ASSERT_TRUE(r) << r.error().message();
  // The stored identity "x" differs from the one asked for, and the reader returns it as it
  // stands.
  EXPECT_EQ(r->Identity, "x");
  EXPECT_EQ(r->Version, "v");
}

TEST_F(ReceiptTest, ReadsUpTo32MiB) {
  const std::string json = base::json::encode(sampleReceipt());
  // JSON allows spaces after the value, so padding brings the file to exactly kMaxReceiptSize
  // bytes and leaves the content as it was.
  const std::string atLimit = json + std::string(kMaxReceiptSize - json.size(), ' ');
  putReceipt(atLimit);
  auto r = readReceipt(store, kIdentity);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Files, sampleReceipt().Files);

  putReceipt(atLimit + " ");
  r = readReceipt(store, kIdentity);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "install receipt exceeds limit");
}

TEST_F(ReceiptTest, RefusesMalformedReceipts) {
  const std::string json = base::json::encode(sampleReceipt());
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"second value", json + " {}", "trailing install receipt data"},
      {"unknown key", R"({"schema":1,"seals":{}})", R"(json: unknown field "seals")"},
      {"not JSON", "{", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putReceipt(c.bytes);
    auto r = readReceipt(store, kIdentity);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }

  // An absent receipt must stay distinguishable from a malformed one, hence the check of the
  // error's kind.
  auto missing = readReceipt(store, std::string(64, 'c'));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().message();
}

TEST_F(ReceiptTest, RewriteLeavesOneReceiptAndNoPartFile) {
  installReceipt first = sampleReceipt(), second = sampleReceipt();
  second.Version = "2.0";
  ASSERT_FALSE(writeReceipt(store, kIdentity, first));
  ASSERT_FALSE(writeReceipt(store, kIdentity, second));
  EXPECT_THAT(readyNames(), ElementsAre(kIdentity + ".json"));
  auto r = readReceipt(store, kIdentity);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, "2.0");
}

// A destination that is not a plain file of ours stays as it was, and the
// temporary file goes.
TEST_F(ReceiptTest, ReadyFileRefusesForeignDestinations) {
  tmp.writeFile("outside", "keep");
  tmp.writeFile("root/.ready/linked", "keep");
  // The second name raises the link count to 2, which is what gets an otherwise regular file
  // refused.
  ASSERT_EQ(::link(tmp.join("root/.ready/linked").c_str(), tmp.join("outside-link").c_str()), 0);
  tmp.makeDir("root/.ready/folder");
  ASSERT_EQ(::symlink(tmp.join("outside").c_str(), tmp.join("root/.ready/symlink").c_str()), 0);
  struct Case {
    const char* rel;
    std::string want;
  } cases[] = {
      {".ready/folder", "unsafe client install path: not a regular file"},
      {".ready/symlink",
       "unsafe client install path: reparse point " + tmp.join("root/.ready/symlink")},
      {".ready/linked", "unsafe client install path: reparse or hard-linked file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    base::Error err = writeReadyFile(store, c.rel, "new");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(base::is(err, ErrUnsafeClientInstallPath));
  }
  EXPECT_THAT(readyNames(), ElementsAre("folder", "linked", "symlink"));
  // Shows that nothing was written through the symlink to its target.
  EXPECT_EQ(tmp.readFile("outside"), "keep");
  EXPECT_EQ(tmp.readFile("root/.ready/linked"), "keep");
}

}  // namespace
}  // namespace clientdist
