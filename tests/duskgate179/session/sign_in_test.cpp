// The rules of sign-in that need no server: the credential and recent
// account rules, the client check, the recent account file, the log line.
#include "duskgate179/session/sign_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "base/crypto.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/settings.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

// The byte 0xff never occurs in UTF-8. The tests append "c" or "cd" at run time, because either
// letter written straight after \xff in the literal would be read as another hex digit. The
// results have 4 and 5 bytes, so they are refused for their encoding and not for being short.
const std::string kBadUTF8 = "ab\xff";

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Both rules need at least 3 characters in each field, and only registration has an upper limit:
// 11 characters pass and 12 fail, while sign-in still takes 500. The 11 Han characters take 33
// bytes and must pass, so a limit counted in bytes would fail here.
TEST(SignInRules, CredentialsByCharacterCount) {
  const std::string threeHan = "帳號名";  // 9 bytes, 3 characters
  struct Case {
    std::string user, password;
    bool signIn, registration;
  } cases[] = {
      {"abc", "pwd", true, true},
      {threeHan, threeHan, true, true},
      {"ab", "secret", false, false},
      {"alice", "pw", false, false},
      {"", "", false, false},
      {"alice", std::string(11, 'p'), true, true},
      {"alice", std::string(12, 'p'), true, false},
      {std::string(11, 'u'), "secret", true, true},
      {std::string(12, 'u'), "secret", true, false},
      {"帳號名帳號名帳號名帳號", "secret", true, true},     // 11 characters, 33 bytes
      {"帳號名帳號名帳號名帳號名", "secret", true, false},  // 12 characters
      {std::string(500, 'u'), std::string(500, 'p'), true, false},
      {kBadUTF8 + "c", "secret", false, false},
      {"alice", kBadUTF8 + "c", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.password);
    // The invite is the same non-empty text in each case, so results differ only through the name
    // and password.
    const loginInput in{.Username = c.user, .Password = c.password, .Invite = "x"};
    EXPECT_EQ(validCredentials(in), c.signIn);
    EXPECT_EQ(validRegistration(in), c.registration);
  }
}

// The limits are 3 and 128 characters: 42 times 3 plus 2 makes 128 and passes, 43 times 3 makes
// 129 and fails. Control characters are refused up to U+009F, including an embedded NUL, which
// needs the explicit length 5 to get into the string. Split literals keep the "ce" from being read
// as part of the hex escape.
TEST(SignInRules, RecentAccountValidity) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"abc", true},
      {"ab", false},
      {"", false},
      {"帳號名", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {repeat("帳號名", 42) + "ab", true},  // 128 characters, 380 bytes
      {repeat("帳號名", 43), false},        // 129 characters
      {"al\tice", false},
      {"alice\n", false},
      {std::string("al\0ce", 5), false},
      {"al\x7f"
       "ce",
       false},
      {"al\xc2\x85"
       "ce",
       false},  // U+0085
      {"al\xc2\x9f"
       "ce",
       false},  // U+009F
      {"al\xc2\xa0"
       "ce",
       true},  // U+00A0, no control character
      {"al ce", true},
      {kBadUTF8 + "cd", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes tabs, NULs and broken bytes, so a failing case can be told from the
    // trace.
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(validRecentAccount225(c.name), c.valid);
  }
}

// A digest must be 64 hex digits, 32 bytes, in either case; cutting it to 62 digits or adding "00"
// gives 31 or 33 bytes and a settings error. A relative path counts as not found even though a
// file of that name exists in the temporary folder, and a folder counts as a mismatch.
TEST(VerifyClient, DigestFileAndContent) {
  testsupport::TempDir dir;
  const std::string content = "the client executable";
  dir.writeFile("client.exe", content);
  dir.makeDir("folder");
  const std::string digest = base::sha256Hex(content);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, client, sha;
    base::Error want;  // none: passes
  } cases[] = {
      {"matches", dir.join("client.exe"), digest, {}},
      {"matches ignoring case", dir.join("client.exe"), upper, {}},
      {"empty digest", dir.join("client.exe"), "", ErrClientDigestSetting},
      {"not hex", dir.join("client.exe"), std::string(64, 'z'), ErrClientDigestSetting},
      {"31 bytes", dir.join("client.exe"), digest.substr(0, 62), ErrClientDigestSetting},
      {"33 bytes", dir.join("client.exe"), digest + "00", ErrClientDigestSetting},
      {"missing file", dir.join("absent.exe"), digest, ErrClientNotFound},
      {"relative path", "client.exe", digest, ErrClientNotFound},
      {"other content", dir.join("client.exe"), base::sha256Hex("other"), ErrClientMismatch},
      {"a folder", dir.join("folder"), digest, ErrClientMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcherConfig config;
    config.Client = c.client;
    config.ClientSHA256 = c.sha;
    base::Error err = verifyClient(config);
    if (!c.want) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(base::is(err, c.want)) << err.message();
      // The text must match exactly too, so an error that wraps the expected one and adds detail
      // would fail here.
      EXPECT_EQ(err.message(), c.want.message());
    }
  }
  // The loop compares against the constants themselves and would not notice a changed wording;
  // these literals pin it.
  EXPECT_EQ(ErrClientDigestSetting.message(), "客戶端 SHA256 設定不正確");
  EXPECT_EQ(ErrClientNotFound.message(), "找不到設定的客戶端");
  EXPECT_EQ(ErrClientMismatch.message(), "客戶端版本校驗失敗");
}

// The recent account file of a launcher whose user data folder is in a
// fresh temporary folder.
class RecentAccount : public ::testing::Test {
 protected:
  RecentAccount() { l.cfg.UserDir = dir.join("user"); }
  // Reads the raw stored value, without the validity check that makes loadRecentAccount225 return
  // an empty name.
  std::string stored() const { return readLauncherSetting(recentAccountPath225(l.cfg)); }
  // Takes the launcher's mutex itself, so tests call it only after their own lock has been
  // released.
  std::string remembered() const {
    std::lock_guard lock(l.mu);
    return l.recentAccount;
  }

  // Declared before the launcher, so the folder is destroyed after it.
  testsupport::TempDir dir;
  launcher l;
};

TEST_F(RecentAccount, SavedLoadedAndOnlyValidNamesKept) {
  EXPECT_EQ(recentAccountPath225(l.cfg), dir.join("user/launcher-last-account.json"));
  EXPECT_EQ(loadRecentAccount225(l.cfg), "");
  EXPECT_FALSE(l.rememberRecentAccount225("alice"));
  EXPECT_EQ(stored(), "alice");
  EXPECT_EQ(remembered(), "alice");
  EXPECT_EQ(loadRecentAccount225(l.cfg), "alice");

  // An invalid name is no error, and the last valid one stays.
  for (const std::string& name : {std::string(129, 'n'), std::string("bo\tb"), std::string("bo")}) {
    EXPECT_FALSE(l.rememberRecentAccount225(name));
    EXPECT_EQ(stored(), "alice");
    EXPECT_EQ(remembered(), "alice");
  }
  // A stored name that is not valid loads as empty.
  for (const std::string& name : {std::string(129, 'n'), std::string("bo\tb")}) {
    // Written directly, since rememberRecentAccount225 would skip these names and leave "alice" in
    // the file.
    ASSERT_FALSE(saveLauncherSetting(recentAccountPath225(l.cfg), name));
    EXPECT_EQ(loadRecentAccount225(l.cfg), "");
  }
}

TEST_F(RecentAccount, FailedSaveKeepsTheRememberedName) {
  EXPECT_FALSE(l.rememberRecentAccount225("alice"));
  // A folder in the file's place cannot be replaced.
  ASSERT_EQ(::unlink(recentAccountPath225(l.cfg).c_str()), 0);
  // Creating a file inside turns the path into a non-empty folder, which a rename or unlink cannot
  // replace or remove.
  dir.writeFile("user/launcher-last-account.json/keep", "x");
  EXPECT_TRUE(l.rememberRecentAccount225("bob"));
  // The name in memory changes only once the save has succeeded, so it stays in step with the last
  // stored one.
  EXPECT_EQ(remembered(), "alice");
}

TEST_F(RecentAccount, ClearedUnlessStarting) {
  // Nothing stored yet: clearing succeeds.
  EXPECT_EQ(l.clearRecentAccount225(), "");
  ASSERT_FALSE(l.rememberRecentAccount225("alice"));
  {
    // The inner block ends the lock before the launcher is called again.
    std::lock_guard lock(l.mu);
    l.starting = true;
  }
  // The result is a message for the user, and an empty string means success. A refusal leaves both
  // the file and the name in memory untouched.
  EXPECT_EQ(l.clearRecentAccount225(), "登入完成後可以清除帳號記錄。");
  EXPECT_EQ(stored(), "alice");
  EXPECT_EQ(remembered(), "alice");
  {
    // A running game does not stand in the way.
    std::lock_guard lock(l.mu);
    l.starting = false;
    l.running = true;
  }
  EXPECT_EQ(l.clearRecentAccount225(), "");
  EXPECT_FALSE(dir.exists("user/launcher-last-account.json"));
  EXPECT_EQ(remembered(), "");
  EXPECT_EQ(loadRecentAccount225(l.cfg), "");
  // Clearing twice is no error: the file is already gone.
  EXPECT_EQ(l.clearRecentAccount225(), "");

  // Something that cannot be deleted stays, and so does the name.
  ASSERT_FALSE(l.rememberRecentAccount225("carol"));
  ASSERT_TRUE(::unlink(recentAccountPath225(l.cfg).c_str()) == 0);
  dir.writeFile("user/launcher-last-account.json/keep", "x");
  EXPECT_EQ(l.clearRecentAccount225(), "無法清除帳號記錄。");
  // The name in memory is dropped only after the file could be deleted.
  EXPECT_EQ(remembered(), "carol");
}

TEST(SignInLog, LineCarriesTheLocalDateAndTime) {
  testing::internal::CaptureStderr();
  logLine("無法儲存本機帳號記錄");
  const std::string text = testing::internal::GetCapturedStderr();
  // MatchesRegex must match the whole text, so a second line, a prefix or a missing newline fails.
  EXPECT_THAT(text,
              testing::MatchesRegex(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 無法儲存本機帳號記錄\n"));
}

}  // namespace
}  // namespace duskgate
