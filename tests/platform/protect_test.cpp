/*
 * Tests sealing of small records under a key file kept in a per-user folder. protectData makes the
 * key on first use and binds the plaintext to a purpose; unprotectData needs the same key and
 * purpose, and never makes a key. The fixture gives each test a key folder of its own, while the
 * key tests plant bad files or folders and expect a refusal. The last test forks real processes to
 * check that a race for the first key leaves one key that opens every blob.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::TempDir;

// ---- the local application-data folder -------------------------------------

TEST(LocalAppDataDirTest, FollowsXdgThenHome) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::string want;  // the folder, or the error text
    bool ok;
  };
  // A relative or empty XDG_DATA_HOME counts as unset, so HOME decides. HOME has no fallback and
  // must be absolute. Doubled and trailing slashes are dropped: "/data//x/" comes back as
  // "/data/x".
  const Case cases[] = {
      {"xdg wins", {{"XDG_DATA_HOME", "/data//x/"}, {"HOME", "/home/u"}}, "/data/x", true},
      {"relative xdg ignored",
       {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share",
       true},
      {"empty xdg ignored",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u/"}},
       "/home/u/.local/share",
       true},
      {"home only", {{"HOME", "/"}}, "/.local/share", true},
      {"no home", {}, "local application data: HOME is not set", false},
      {"empty home", {{"HOME", ""}}, "local application data: HOME is not set", false},
      {"relative home",
       {{"XDG_DATA_HOME", "rel"}, {"HOME", "home/u"}},
       "local application data: HOME is not an absolute path",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the place of the process environment, so the cases need no setenv. nullopt means
    // unset, which differs from a variable set to an empty string.
    EnvReader env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    base::Result<std::string> dir = localAppDataDir(env);
    ASSERT_EQ(dir.has_value(), c.ok) << dir.error().message();
    EXPECT_EQ(c.ok ? *dir : dir.error().message(), c.want);
  }
}

// ---- protect and unprotect ---------------------------------------------------

class ProtectTest : public ::testing::Test {
 protected:
  // Names the folder without making it; the first protect in a test creates it along with the key.
  ProtectTest() { opts.keyDir = tmp.join("keys"); }

  std::string keyPath() const { return opts.keyDir + "/" + std::string(kKeyFileName); }
  // A failed seal is recorded without ending the test, and the caller then carries on with an
  // empty string.
  std::string protect(std::string_view plaintext, std::string_view purpose) {
    base::Result<std::string> blob = protectData(plaintext, purpose, opts);
    EXPECT_TRUE(blob) << blob.error().message();
    return blob.value_or("");
  }
  // Wrong key, wrong purpose and damaged bytes must all give this same code and text, so the
  // message does not tell which of them it was.
  static void expectAuthFailure(const base::Result<std::string>& r) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), ErrAuthenticationFailed));
    EXPECT_EQ(r.error().message(), "data protection: authentication failed");
  }

  TempDir tmp{"dg-protect"};
  ProtectionOptions opts;
};

TEST_F(ProtectTest, RoundTripsAnyPlaintext) {
  // The explicit length of 10 keeps the zero bytes; without it the string would end at the first
  // one and be empty.
  const std::string cases[] = {"", "x", std::string("\0\xff\0binary\n", 10),
                               std::string(100 * 1024 + 3, 'q')};
  for (const std::string& plain : cases) {
    SCOPED_TRACE(plain.size());
    std::string blob = protect(plain, ".ready/.delta-pending");
    EXPECT_EQ(blob.size(), plain.size() + kProtectOverhead);
    EXPECT_EQ(blob[0], '\x01');
    // Short plaintexts are skipped: a single byte can turn up in the blob by chance, and searching
    // for an empty string matches at position 0.
    if (plain.size() > 8) {
      EXPECT_EQ(blob.find(plain.substr(0, 8)), std::string::npos);
    }
    base::Result<std::string> back = unprotectData(blob, ".ready/.delta-pending", opts);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(ProtectTest, EachSealTakesAFreshNonce) {
  std::string a = protect("same", "p"), b = protect("same", "p");
  // The nonce starts at offset 1, after a leading byte that is the same in every blob and so must
  // stay out of the comparison.
  EXPECT_NE(a.substr(1, kProtectNonceSize), b.substr(1, kProtectNonceSize));
}

TEST_F(ProtectTest, CreatesOnePrivateKeyAndKeepsIt) {
  opts.keyDir = tmp.join("a/b/keys");  // missing parents are made too
  protect("one", "p");
  std::string key = tmp.readFile("a/b/keys/protect.key");
  EXPECT_EQ(key.size(), kKeySize);
  struct stat st {};
  ASSERT_EQ(::stat(opts.keyDir.c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so the mode
  // must match exactly.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  protect("two", "p");
  // The second seal has to reuse the key on disk; a rewritten one would make the first blob
  // impossible to open.
  EXPECT_EQ(tmp.readFile("a/b/keys/protect.key"), key);
  Fd dir(::open(opts.keyDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  base::Result<std::vector<std::string>> names = listDir(dir);
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("protect.key"));  // no temporary left behind
}

TEST_F(ProtectTest, DefaultKeyFolderIsInLocalAppData) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", tmp.join("xdg").c_str(), 1);
  // No options are passed here, so the key folder is derived from the environment set above.
  base::Result<std::string> blob = protectData("x", "p");
  base::Result<std::string> back = blob ? unprotectData(*blob, "p") : blob;
  // Restored before the assertions: a failing ASSERT_TRUE returns at once and would leave the
  // changed variable to later tests.
  old ? ::setenv("XDG_DATA_HOME", saved.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "x");
  EXPECT_TRUE(tmp.exists("xdg/duskgate179/protect.key"));
}

TEST_F(ProtectTest, OtherPurposeFails) {
  struct Case {
    std::string sealed, opened;
  };
  // Purposes must match byte for byte. The pairs cover an empty purpose on either side, a trailing
  // zero byte that a C string comparison would miss, and a difference in case alone.
  const Case cases[] = {{"a", "b"},
                        {".ready/.delta-pending", ".ready/.delta-previous"},
                        {"p", ""},
                        {"", "p"},
                        {"p", std::string("p\0", 2)},
                        {"purpose", "Purpose"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sealed + " -> " + c.opened);
    expectAuthFailure(unprotectData(protect("record", c.sealed), c.opened, opts));
  }
}

TEST_F(ProtectTest, EveryFlippedBitFails) {
  const std::string blob = protect("journal", "p");
  // Bit 13, for example, is bit 5 of byte 1. The walk starts in the leading byte, so damage there
  // must also end as an authentication failure and not as an error of its own.
  for (size_t bit = 0; bit < blob.size() * 8; bit++) {
    SCOPED_TRACE(bit);
    std::string bad = blob;
    bad[bit / 8] = char(bad[bit / 8] ^ (1 << (bit % 8)));
    expectAuthFailure(unprotectData(bad, "p", opts));
  }
}

TEST_F(ProtectTest, CutOrLengthenedBlobFails) {
  const std::string blob = protect("journal", "p");
  // Starting at 0 covers the empty blob and every length below the fixed overhead, where there is
  // not even room for header and tag.
  for (size_t n = 0; n < blob.size(); n++) {
    SCOPED_TRACE(n);
    expectAuthFailure(unprotectData(blob.substr(0, n), "p", opts));
  }
  expectAuthFailure(unprotectData(blob + '\0', "p", opts));
  // An empty plaintext's blob is all header and tag: cutting it still fails.
  const std::string empty = protect("", "p");
  expectAuthFailure(unprotectData(empty.substr(0, empty.size() - 1), "p", opts));
}

TEST_F(ProtectTest, OtherKeyFails) {
  std::string blob = protect("record", "p");
  ProtectionOptions other{tmp.join("other")};
  // Makes the second folder's key. Without it the open below would stop at ErrNoKey and never get
  // as far as checking the blob.
  ASSERT_TRUE(protectData("warm up", "p", other));
  expectAuthFailure(unprotectData(blob, "p", other));
}

TEST_F(ProtectTest, UnprotectWithoutKeyCreatesNothing) {
  std::string blob = protect("record", "p");
  ProtectionOptions fresh{tmp.join("fresh")};
  // The first pass has no folder at all, the second an empty one. The order matters, since the
  // folder stays once it is made.
  for (bool withFolder : {false, true}) {
    SCOPED_TRACE(withFolder);
    if (withFolder) tmp.makeDir("fresh");
    base::Result<std::string> r = unprotectData(blob, "p", fresh);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), ErrNoKey)) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr(fresh.keyDir));
    EXPECT_FALSE(tmp.exists("fresh/protect.key"));
  }
  // A relative key folder is refused outright; it would otherwise depend on the working directory.
  EXPECT_FALSE(unprotectData(blob, "p", ProtectionOptions{"relative/keys"}));
}

// Each case plants something in a TempDir of its own, under "keys".
struct PlantCase {
  const char* name;
  std::function<void(const TempDir&)> plant;
  // The end of the expected message, after the path of the refused file or folder.
  const char* reason;
};

std::string keyIn(const TempDir& d) { return d.join("keys/protect.key"); }

// A bad key is refused by both directions and left exactly as it was:
// replacing it would make every earlier record unreadable without a word.
TEST(ProtectKeyTest, RefusesUnsafeKeyFile) {
  const std::string good(kKeySize, 'k');
  // Content and mode are captured by value because the returned function runs after this call has
  // ended and its parameters are gone.
  auto file = [&](std::string content, uint32_t mode) {
    return [content, mode](const TempDir& d) { d.writeFile("keys/protect.key", content, mode); };
  };
  auto link = [](const char* target) {
    return [target](const TempDir& d) {
      d.makeDir("keys");
      ASSERT_EQ(::symlink(target, keyIn(d).c_str()), 0);
    };
  };
  // A good key is 32 bytes, so substr(1) leaves 31 and one more letter makes 33. The overlong case
  // is reported as "more than 32", without an exact count.
  const PlantCase cases[] = {
      {"mode 0644", file(good, 0644), "mode 0644 lets group or others in"},
      {"mode 0640", file(good, 0640), "mode 0640 lets group or others in"},
      {"mode 0602", file(good, 0602), "mode 0602 lets group or others in"},
      {"31 bytes", file(good.substr(1), 0600), "holds 31 bytes, not 32"},
      {"empty", file("", 0600), "holds 0 bytes, not 32"},
      {"33 bytes", file(good + "k", 0600), "holds more than 32 bytes"},
      {"link to a good key",
       [&](const TempDir& d) {
         // The target has the right size and mode, so it is the link itself that gets refused.
         // "../elsewhere" is resolved from the keys folder, where the link lies.
         d.writeFile("elsewhere", good, 0600);
         link("../elsewhere")(d);
       },
       "is a symbolic link"},
      {"dangling link", link("nowhere"), "is a symbolic link"},
      {"folder", [](const TempDir& d) { d.makeDir("keys/protect.key"); }, "is not a regular file"},
      {"fifo",
       [](const TempDir& d) {
         d.makeDir("keys");
         // A plain open of a fifo for reading waits for a writer, so getting an answer here also
         // shows that the key check does not hang.
         ASSERT_EQ(::mkfifo(keyIn(d).c_str(), 0600), 0);
       },
       "is not a regular file"},
  };
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d{"dg-protect"};
    ProtectionOptions opts{d.join("keys")};
    c.plant(d);
    struct stat before {};
    // lstat looks at a planted link itself; stat would follow it and fail on the dangling one.
    ASSERT_EQ(::lstat(keyIn(d).c_str(), &before), 0);

    base::Result<std::string> sealed = protectData("x", "p", opts);
    // Filler as long as the blob of an empty plaintext, so its length is no ground for refusal;
    // the key file must be the fault reported.
    base::Result<std::string> opened = unprotectData(std::string(kProtectOverhead, 'b'), "p", opts);
    for (const base::Result<std::string>* r : {&sealed, &opened}) {
      ASSERT_FALSE(*r);
      EXPECT_TRUE(base::is(r->error(), ErrUnsafeKey)) << r->error().message();
      EXPECT_EQ(r->error().message(),
                "data protection: unsafe key file " + keyIn(d) + ": " + c.reason);
    }
    struct stat after {};
    ASSERT_EQ(::lstat(keyIn(d).c_str(), &after), 0);
    // The same inode, mode and size rule out a key that was replaced, had its permissions
    // tightened or was filled up to length.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

TEST(ProtectKeyTest, RefusesUnsafeKeyFolder) {
  auto mode = [](mode_t m) {
    return [m](const TempDir& d) {
      d.makeDir("keys");
      // chmod is not subject to the umask, which could otherwise strip the very write bits under
      // test.
      ASSERT_EQ(::chmod(d.join("keys").c_str(), m), 0);
    };
  };
  const PlantCase cases[] = {
      {"group writable", mode(0770), "mode 0770 lets group or others write"},
      {"other writable", mode(0703), "mode 0703 lets group or others write"},
      {"link to a folder",
       [](const TempDir& d) {
         d.makeDir("real");
         ASSERT_EQ(::symlink("real", d.join("keys").c_str()), 0);
       },
       "is a symbolic link or not a folder"},
      {"file", [](const TempDir& d) { d.writeFile("keys", "x"); },
       "is a symbolic link or not a folder"},
  };
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d{"dg-protect"};
    ProtectionOptions opts{d.join("keys")};
    c.plant(d);
    base::Result<std::string> r = protectData("x", "p", opts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), ErrUnsafeKey)) << r.error().message();
    EXPECT_EQ(r.error().message(),
              "data protection: unsafe key folder " + opts.keyDir + ": " + c.reason);
    // Matters for the linked folder: no key may have been written through the link into its
    // target.
    EXPECT_FALSE(d.exists("real/protect.key"));
  }
}

// Processes that all find no key at once must settle on a single one, or the
// losers would seal records that nobody can open later.
TEST_F(ProtectTest, RacingProcessesShareOneKey) {
  constexpr int kChildren = 12;
  opts.keyDir = tmp.join("race/keys");
  // A starting gate: the children block reading the pipe until all write ends are closed, so they
  // look for the missing key at nearly the same time.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; i++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      // Closing the child's own write end had to come first; a copy left open would keep the read
      // from ever reaching end of file.
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent lets go of the gate
      base::Result<std::string> blob = protectData("child " + std::to_string(i), "race", opts);
      // Children leave through _exit so that they never run on into the parent's half of the test
      // or its cleanup. Code 2 means sealing failed, 3 that the blob could not be stored.
      if (!blob) ::_exit(2);
      std::string out = tmp.join("blob-" + std::to_string(i));
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      bool ok = fd >= 0 && ::write(fd, blob->data(), blob->size()) == ssize_t(blob->size());
      ::_exit(ok && ::close(fd) == 0 ? 0 : 3);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The raw status is printed: on Linux exit code 2 shows as 512 and 3 as 768.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  std::set<std::string> nonces;
  for (int i = 0; i < kChildren; i++) {
    std::string blob = tmp.readFile("blob-" + std::to_string(i));
    // A set drops duplicates, so fewer than 12 entries at the end means two children used the same
    // nonce.
    nonces.insert(blob.substr(1, kProtectNonceSize));
    base::Result<std::string> back = unprotectData(blob, "race", opts);
    ASSERT_TRUE(back) << "child " << i << ": " << back.error().message();
    EXPECT_EQ(*back, "child " + std::to_string(i));
  }
  EXPECT_EQ(nonces.size(), size_t(kChildren));  // forked children must not share a nonce
  Fd dir(::open(opts.keyDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  base::Result<std::vector<std::string>> names = listDir(dir);
  ASSERT_TRUE(names);
  // The processes that lost the race must have removed whatever they had prepared.
  EXPECT_THAT(*names, ElementsAre("protect.key"));
}

}  // namespace
}  // namespace platform
