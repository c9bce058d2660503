/*
 * Exercises the release publisher in two ways: through library calls in this process, and through
 * the built binary run by a shell. A fixture makes a fresh key pair and a small source tree in a
 * temporary folder; tests publish from there into out and read back what landed on disk: a signed
 * manifest named by its identity, chunks named by their SHA-256 digest, and a status document.
 * File stamps show whether something was rewritten, tables of cases cover refusals, and the rest
 * deals with key files, signing of plain files, exit codes and the texts on both output streams.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "clientdist/release_status.h"
#include "publish/publisher.h"
#include "support/temp_dir.h"

namespace publish {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::TempDir;

// Two equal stamps mean the file was left alone: replacing it by a rename gives another inode,
// writing it in place moves the mtime, and a chmod shows in the mode.
struct Stamp {
  ino_t ino = 0;
  int64_t mtimeNS = 0;
  uint32_t mode = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Nanoseconds matter, since two publishes can fall within one second. The mask drops the file
  // type bits, so a mode can be compared with plain values such as 0644.
  return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          uint32_t(st.st_mode & 07777)};
}

// Every file and folder under root, relative path -> stamp.
std::map<std::string, Stamp> treeOf(const std::string& root) {
  std::map<std::string, Stamp> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = stampOf(e.path().string());
  return out;
}

// Sets the umask for one scope, so modes are seen to be the tool's own.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keys = base::ed25519Generate();
    ASSERT_TRUE(keys) << keys.error().message();
    keys_ = *keys;
    for (const auto& [path, content] : sourceFiles()) tmp.writeFile("src/" + path, content);
    // A folder without files leaves no trace in the manifest: the path list the first test expects
    // does not name it.
    tmp.makeDir("src/empty-folder");
  }

  // a.txt sorts before a/b by bytes although a folder walk meets "a" first.
  static std::map<std::string, std::string> sourceFiles() {
    // At the fixture's chunk size of 4 these 65 bytes become 17 chunk entries: 5 for the 20-byte
    // game, 8 for the 29-byte level, none for the empty file and 2 for each of the others. "inside
    // a" and "beside a" both end in the chunk "de a", so the store needs one chunk fewer than the
    // manifest lists.
    return {{"Bin/Game.exe", "MZ game binary bytes"},
            {"data/levels/one.pak", "level one, repeated: XXXXXXXX"},
            {"data/empty.txt", ""},
            {"a/b", "inside a"},
            {"a.txt", "beside a"}};
  }

  ReleaseOptions options() const {
    ReleaseOptions o;
    o.seed = keys_.privateKey;
    o.source = tmp.join("src");
    o.out = tmp.join("out");
    o.version = "1.2.3";
    o.entry = "Bin/Game.exe";
    o.chunkSize = 4;
    return o;
  }

  // EXPECT does not stop the caller: on failure the error is recorded and an empty manifest comes
  // back, recognisable by its empty Identity.
  clientdist::Manifest publishOk(const ReleaseOptions& o) {
    auto m = publishRelease(o);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : clientdist::Manifest{};
  }

  // Rebuilds a file as a client would, by joining its chunks in manifest order. It reads from the
  // fixture's own out folder, so it fits only manifests published there.
  std::string content(const clientdist::File& f) const {
    std::string all;
    for (const auto& c : f.Chunks) all += tmp.readFile("out/chunks/" + c.SHA256.hex());
    return all;
  }

  TempDir tmp;
  base::Ed25519KeyPair keys_;
};

TEST_F(PublishTest, PublishesAVerifiableRouteTree) {
  // With this mask a plain create would give 0700 folders and 0600 files, so the 0755 and 0644
  // expected at the end can come only from modes the publisher sets itself.
  ScopedUmask mask(077);
  clientdist::Manifest m = publishOk(options());
  ASSERT_FALSE(m.Identity.empty());

  auto verified =
      clientdist::Verify(tmp.readFile("out/manifests/" + m.Identity + ".json"), keys_.publicKey);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, m);
  EXPECT_EQ(verified->Version, "1.2.3");
  EXPECT_EQ(verified->Entry, "Bin/Game.exe");

  // The order is by raw bytes: 'B' (0x42) precedes 'a' (0x61), and '.' (0x2E) precedes '/' (0x2F),
  // which puts a.txt in front of a/b.
  std::vector<std::string> paths;
  for (const auto& f : m.Files) paths.push_back(f.Path);
  EXPECT_THAT(paths, ::testing::ElementsAre("Bin/Game.exe", "a.txt", "a/b", "data/empty.txt",
                                            "data/levels/one.pak"));

  std::set<std::string> listed;
  for (const auto& f : m.Files) {
    SCOPED_TRACE(f.Path);
    std::string want = sourceFiles().at(f.Path);
    EXPECT_EQ(content(f), want);
    EXPECT_EQ(f.Size, int64_t(want.size()));
    EXPECT_EQ(f.SHA256, base::sha256Hex(want));
    // An empty file is legal: size 0, the digest of the empty string and no chunks.
    EXPECT_EQ(f.Chunks.empty(), want.empty());
    for (const auto& c : f.Chunks) listed.insert(c.SHA256.hex());
  }
  // Each distinct chunk once, named by its digest, and no leftovers.
  std::set<std::string> stored;
  for (const auto& e : fs::directory_iterator(tmp.join("out/chunks"))) {
    std::string name = e.path().filename().string();
    stored.insert(name);
    EXPECT_EQ(base::sha256Hex(tmp.readFile("out/chunks/" + name)), name);
  }
  EXPECT_EQ(stored, listed);
  EXPECT_THAT(treeOf(tmp.join("out/manifests")),
              ::testing::ElementsAre(::testing::Key(m.Identity + ".json")));

  auto status = clientdist::ParseStatus(tmp.readFile("out/status.json"));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, (clientdist::Status{.Release = m.Identity,
                                         .PreDownload = true,
                                         .Login = true,
                                         .Admission = true,
                                         .Notice = ""}));

  // Served by a web server under another user, whatever our umask.
  for (const auto& [rel, st] : treeOf(tmp.join("out"))) {
    bool dir = fs::is_directory(tmp.join("out/" + rel));
    EXPECT_EQ(st.mode, dir ? 0755u : 0644u) << rel;
  }
  EXPECT_EQ(stampOf(tmp.join("out")).mode, 0755u);
}

TEST_F(PublishTest, StatusCarriesFlagsAndNotice) {
  ReleaseOptions o = options();
  o.preDownload = false;
  o.admission = false;
  // The escapes spell a dash in UTF-8, to see that text beyond ASCII survives writing and parsing.
  // The space after them is needed: a hex escape runs on as long as hex digits follow, and the b
  // of "back" is one.
  o.notice = "Maintenance at 18:00 \xe2\x80\x94 back soon";
  clientdist::Manifest m = publishOk(o);
  auto status = clientdist::ParseStatus(tmp.readFile("out/status.json"));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, (clientdist::Status{.Release = m.Identity,
                                         .PreDownload = false,
                                         .Login = true,
                                         .Admission = false,
                                         .Notice = o.notice}));
}

TEST_F(PublishTest, RepublishingKeepsIdentityAndFilesAndRepairsChunks) {
  clientdist::Manifest first = publishOk(options());
  // Folders are stamped too, so even a temporary file created and removed again inside chunks or
  // manifests during the second run would show up as a changed folder mtime.
  auto before = treeOf(tmp.join("out"));

  clientdist::Manifest again = publishOk(options());
  EXPECT_EQ(again.Identity, first.Identity);
  EXPECT_EQ(treeOf(tmp.join("out")), before);

  // A damaged chunk of the right size is replaced; a healthy one is kept.
  const std::string damaged = first.Files[0].Chunks[0].SHA256.hex();
  // Files[0] is Bin/Game.exe, the first path in byte order. Its 20 bytes make five chunks, so the
  // first two exist, and they differ: "MZ g" and "ame ".
  const std::string healthy = first.Files[0].Chunks[1].SHA256.hex();
  // "oops" has four bytes like the chunk it overwrites, so comparing sizes would not reveal the
  // damage; the publisher has to look at the content.
  tmp.writeFile("out/chunks/" + damaged, "oops", 0644);
  Stamp healthyBefore = stampOf(tmp.join("out/chunks/" + healthy));
  EXPECT_EQ(publishOk(options()).Identity, first.Identity);
  EXPECT_EQ(base::sha256Hex(tmp.readFile("out/chunks/" + damaged)), damaged);
  EXPECT_EQ(stampOf(tmp.join("out/chunks/" + healthy)), healthyBefore);
}

TEST_F(PublishTest, CutsFilesAtTheChunkSize) {
  tmp.writeFile("src/Bin/Game.exe", "AAAABBBBCC");  // two and a half chunks
  tmp.writeFile("src/data/levels/one.pak", "XXXXXXXX");
  clientdist::Manifest m = publishOk(options());
  ASSERT_EQ(m.Files[0].Path, "Bin/Game.exe");
  const auto& game = m.Files[0].Chunks;
  ASSERT_EQ(game.size(), 3u);
  EXPECT_EQ(game[0], (clientdist::Chunk{4, base::sha256Hex("AAAA")}));
  EXPECT_EQ(game[1], (clientdist::Chunk{4, base::sha256Hex("BBBB")}));
  EXPECT_EQ(game[2], (clientdist::Chunk{2, base::sha256Hex("CC")}));
  // data/levels/one.pak sorts last. Its two identical chunks stay two entries, since the list
  // describes how to rebuild the file and not what the store holds.
  const auto& level = m.Files.back().Chunks;
  ASSERT_EQ(level.size(), 2u);
  EXPECT_EQ(level[0], level[1]);

  // The default size, one byte over: a full chunk and a one-byte one.
  TempDir other;
  other.writeFile("src/Game.exe", std::string(size_t(kDefaultChunkSize) + 1, 'g'));
  ReleaseOptions o = options();
  o.source = other.join("src");
  o.out = other.join("out");
  o.entry = "Game.exe";
  o.chunkSize = kDefaultChunkSize;
  clientdist::Manifest big = publishOk(o);
  ASSERT_EQ(big.Files.size(), 1u);
  ASSERT_EQ(big.Files[0].Chunks.size(), 2u);
  EXPECT_EQ(big.Files[0].Chunks[0].Size, kDefaultChunkSize);
  EXPECT_EQ(big.Files[0].Chunks[1].Size, 1);
}

TEST_F(PublishTest, RefusesSourcesAReleaseCannotHoldAndWritesNothing) {
  size_t sourceBytes = 0;
  for (const auto& [path, content] : sourceFiles()) sourceBytes += content.size();
  struct Case {
    std::string name;
    std::function<void(const TempDir&, ReleaseOptions&)> setup;
    std::string error;  // exact unless it ends in "..."
  };
  // The case duplicate row needs a file system that tells A.TXT from a.txt; where case is folded,
  // the write would just replace a.txt. Several messages spell out limits as numbers: 134217729 is
  // kMaxChunkSize + 1, and 100000 and 20000 belong to the chunk and file counts, so changing one
  // of those constants means changing its row as well.
  const Case cases[] = {
      {"symlink",
       [](const TempDir& t, ReleaseOptions&) {
         ASSERT_EQ(::symlink("one.pak", t.join("src/data/levels/link").c_str()), 0);
       },
       R"(source holds a symbolic link: "data/levels/link")"},
      {"fifo",
       [](const TempDir& t, ReleaseOptions&) {
         // Opening a named pipe for reading normally blocks until a writer comes, so it has to be
         // recognised by its type and not by trying to read it.
         ASSERT_EQ(::mkfifo(t.join("src/a/pipe").c_str(), 0600), 0);
       },
       R"(source holds a special file (named pipe): "a/pipe")"},
      {"missing entry", [](const TempDir&, ReleaseOptions& o) { o.entry = "Bin/Other.exe"; },
       "release entry point missing"},
      {"entry in another case", [](const TempDir&, ReleaseOptions& o) { o.entry = "bin/game.EXE"; },
       "release entry point missing"},
      {"empty entry",
       [](const TempDir& t, ReleaseOptions&) { t.writeFile("src/Bin/Game.exe", ""); },
       "release entry point missing"},
      {"device name",
       [](const TempDir& t, ReleaseOptions&) { t.writeFile("src/data/Aux.txt", "x"); },
       R"(source path "data/Aux.txt" is not a portable release path)"},
      {"case duplicate",
       [](const TempDir& t, ReleaseOptions&) { t.writeFile("src/A.TXT", "upper"); },
       R"(duplicate release file "a.txt")"},
      {"no files",
       [](const TempDir& t, ReleaseOptions& o) {
         t.makeDir("bare/sub");
         o.source = t.join("bare");
       },
       "source folder holds no files"},
      {"too many chunks",
       [](const TempDir& t, ReleaseOptions& o) {
         // At one byte a chunk there are as many chunks as bytes: 100000 here plus the tree's 65
         // make the 100065 in the message. Repeats count in full, although this file holds a
         // single distinct chunk.
         t.writeFile("src/big.bin", std::string(clientdist::kMaxChunks, 'b'));
         o.chunkSize = 1;
       },
       "the release needs " + std::to_string(clientdist::kMaxChunks + sourceBytes) +
           " chunks of 1 bytes, more than 100000; choose a larger chunk size"},
      {"too many files",
       [](const TempDir& t, ReleaseOptions&) {
         // Empty files need no chunks, so the chunk limit stays out of the way. The five files
         // already there push the count past kMaxFiles.
         for (size_t i = 0; i < clientdist::kMaxFiles; ++i)
           t.writeFile("src/many/" + std::to_string(i), "");
       },
       "source folder holds more than 20000 files, the most a release may hold"},
      {"bad version", [](const TempDir&, ReleaseOptions& o) { o.version = "1 0"; },
       R"(invalid version "1 0": ...)"},
      {"entry not an executable", [](const TempDir&, ReleaseOptions& o) { o.entry = "a.txt"; },
       R"(invalid entry "a.txt": ...)"},
      {"chunk size above the limit",
       [](const TempDir&, ReleaseOptions& o) { o.chunkSize = clientdist::kMaxChunkSize + 1; },
       "invalid chunk size 134217729: ..."},
      {"notice too long",
       [](const TempDir&, ReleaseOptions& o) { o.notice = std::string(513, 'n'); },
       "invalid status notice: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    for (const auto& [path, content] : sourceFiles()) t.writeFile("src/" + path, content);
    ReleaseOptions o = options();
    o.source = t.join("src");
    o.out = t.join("out");
    c.setup(t, o);
    auto m = publishRelease(o);
    ASSERT_FALSE(m);
    // Three dots mark a message whose tail is not pinned: "invalid status notice: ..." asks for a
    // message that starts with "invalid status notice: ".
    if (c.error.ends_with("..."))
      EXPECT_THAT(m.error().message(),
                  ::testing::StartsWith(c.error.substr(0, c.error.size() - 3)));
    else
      EXPECT_EQ(m.error().message(), c.error);
    EXPECT_FALSE(t.exists("out"));
  }
}

TEST_F(PublishTest, KeygenWritesAUsablePairAndNeverOverwrites) {
  // With nothing masked, a file created without care for its mode could be readable by others, so
  // 0600 on the private key shows that the tool sees to it itself.
  ScopedUmask mask(0);
  const std::string priv = tmp.join("release.key"), pub = tmp.join("release.pub");
  base::Error made = keygen(priv, pub);
  ASSERT_FALSE(made) << made.message();
  std::string privText = tmp.readFile("release.key");
  EXPECT_THAT(privText, MatchesRegex("duskgate179 ed25519 private key\n[0-9a-f]{64}\n"));
  EXPECT_EQ(stampOf(priv).mode, 0600u);

  auto seed = readPrivateKey(priv);
  ASSERT_TRUE(seed) << seed.error().message();
  // Derives the pair afresh from the stored seed, so the public key file is compared with what the
  // private one implies and not merely with itself.
  auto pair = base::ed25519FromSeed(*seed);
  ASSERT_TRUE(pair);
  EXPECT_EQ(tmp.readFile("release.pub"),
            "duskgate179 ed25519 public key\n" + base::hexEncode(pair->publicKey) + "\n");
  EXPECT_EQ(stampOf(pub).mode, 0644u);
  auto publicKey = readPublicKey(pub);
  ASSERT_TRUE(publicKey) << publicKey.error().message();
  EXPECT_EQ(*publicKey, pair->publicKey);

  base::Error again = keygen(priv, tmp.join("other.pub"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), priv + " exists; refusing to overwrite it");
  EXPECT_EQ(tmp.readFile("release.key"), privText);
  EXPECT_FALSE(tmp.exists("other.pub"));

  // A public key in the way: the new private key is not left behind.
  EXPECT_TRUE(keygen(tmp.join("fresh.key"), pub));
  EXPECT_FALSE(tmp.exists("fresh.key"));
}

// The two files of a pair hold 64 hex characters each: only the kind line
// keeps a public key from being taken for a private one, and the other way.
TEST_F(PublishTest, KeyFilesAreReadOnlyAsTheKindTheyName) {
  ASSERT_FALSE(keygen(tmp.join("k.priv"), tmp.join("k.pub")));
  const std::string privText = tmp.readFile("k.priv"), pubText = tmp.readFile("k.pub");
  const std::string privHex = privText.substr(privText.find('\n') + 1, 64);
  const std::string pubHex = pubText.substr(pubText.find('\n') + 1, 64);
  const std::string bareNote =
      " does not say which key it holds, so a public key cannot be told from a private one; "
      "make a new pair with \"publish keygen <private-key-file> <public-key-file>\", or, if this "
      "file certainly holds the ";
  struct Case {
    std::string name, text;
    bool wantPrivate;
    std::string error;  // after the path; empty: the key is read
  };
  // An error of "!" stands for the general message: invalid private or public key file, followed
  // by the path. The longer texts are for mix-ups that can be recognised, the other kind's line or
  // hex without such a line. Among the "!" rows are 62 digits where 64 are needed and a second key
  // under a valid first.
  const Case cases[] = {
      {"private key", privText, true, ""},
      {"private key without the last newline", privText.substr(0, privText.size() - 1), true, ""},
      {"public key", pubText, false, ""},
      {"public key given for a private one", pubText, true,
       " holds a public key; give the private key file that publish keygen wrote with it"},
      {"private key given for a public one", privText, false,
       " holds a private key; give the public key file that publish keygen wrote with it"},
      {"bare hex of a public key", pubHex + "\n", true,
       bareNote + "private key, put the line \"duskgate179 ed25519 private key\" above its hex"},
      {"bare hex of a private key", privHex, false,
       bareNote + "public key, put the line \"duskgate179 ed25519 public key\" above its hex"},
      {"kind line alone", "duskgate179 ed25519 private key\n", true, "!"},
      {"short key", "duskgate179 ed25519 private key\n" + privHex.substr(2) + "\n", true, "!"},
      {"not hex", "duskgate179 ed25519 private key\n" + std::string(64, 'g') + "\n", true, "!"},
      {"a second key line", privText + privHex + "\n", true, "!"},
      {"kind line in another case", "Duskgate179 ED25519 private key\n" + privHex, true, "!"},
      {"empty", "", false, "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.writeFile("case.key", c.text);
    const std::string path = tmp.join("case.key");
    auto key = c.wantPrivate ? readPrivateKey(path) : readPublicKey(path);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(base::hexEncode(*key), c.wantPrivate ? privHex : pubHex);
    } else if (c.error == "!") {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(),
                fmt::format("invalid {} key file {}", c.wantPrivate ? "private" : "public", path));
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), path + c.error);
    }
  }
}

TEST_F(PublishTest, SignWrapsArbitraryBytes) {
  // The explicit length keeps the string from ending at the \0. The literal has 22 characters, so
  // 23 also takes in its terminating zero, and the payload ends in a zero byte.
  const std::string payload("any bytes, \0 and \xff too", 23);
  tmp.writeFile("doc.bin", payload);
  base::Error signed_ = signFile(keys_.privateKey, tmp.join("doc.bin"), tmp.join("doc.signed"));
  ASSERT_FALSE(signed_) << signed_.message();
  auto doc = base::json::decode<clientdist::envelope>(tmp.readFile("doc.signed"));
  ASSERT_TRUE(doc) << doc.error().message();
  auto bytes = base::base64Decode(doc->Payload);
  auto sig = base::base64Decode(doc->Signature);
  ASSERT_TRUE(bytes && sig);
  EXPECT_EQ(*bytes, payload);
  // The signature covers the decoded bytes themselves, not their base64 text, and no label is
  // mixed in.
  EXPECT_TRUE(base::ed25519Verify(keys_.publicKey, *bytes, *sig));
  EXPECT_EQ(stampOf(tmp.join("doc.signed")).mode, 0644u);
}

// ---- the binary ------------------------------------------------------------

int run(const std::string& args, const TempDir& t) {
  // The shell splits args, so callers quote values that hold spaces. Working in t's folder allows
  // relative paths, and each run overwrites stdout.txt and stderr.txt there, so output must be
  // read before the next run.
  std::string cmd =
      "cd '" + t.path() + "' && '" DG_PUBLISH_BINARY "' " + args + " >stdout.txt 2>stderr.txt";
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status in which the exit code is packed, so it has to be taken out.
  // -1 means the shell did not exit normally.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string publicKeyHexOf(const std::string& publicKeyFile) {
  return publicKeyFile.substr(publicKeyFile.find('\n') + 1, 64);
}

TEST_F(PublishTest, CommandLine) {
  ASSERT_EQ(run("keygen k.priv k.pub", tmp), 0) << tmp.readFile("stderr.txt");
  const std::string pubHex = publicKeyHexOf(tmp.readFile("k.pub"));
  auto pub = base::hexDecode(pubHex);
  ASSERT_TRUE(pub);

  const std::string release =
      "release --key k.priv --source src --out out --version 2.0 --entry Bin/Game.exe";
  ASSERT_EQ(run(release + " --chunk-size 8 --login false --status-notice 'Be nice'", tmp), 0)
      << tmp.readFile("stderr.txt");
  std::string identity = tmp.readFile("stdout.txt");
  ASSERT_THAT(identity, MatchesRegex("[0-9a-f]{64}\n"));
  identity.pop_back();
  // The public key is shown on stderr, so scripts still read only the identity.
  EXPECT_EQ(tmp.readFile("stderr.txt"), "publish: public key " + pubHex +
                                            " (the build's builtinManifestKey must be the same)\n");
  auto m = clientdist::Verify(tmp.readFile("out/manifests/" + identity + ".json"), *pub);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Identity, identity);
  EXPECT_EQ(m->Files[0].Chunks[0].Size, 8);
  auto status = clientdist::ParseStatus(tmp.readFile("out/status.json"));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Login);
  EXPECT_TRUE(status->PreDownload);
  EXPECT_EQ(status->Notice, "Be nice");

  tmp.writeFile("doc", "{}");
  EXPECT_EQ(run("sign --key k.priv --payload doc --out doc.signed", tmp), 0)
      << tmp.readFile("stderr.txt");
  EXPECT_TRUE(tmp.exists("doc.signed"));
  EXPECT_EQ(tmp.readFile("stderr.txt"),
            "publish: public key " + pubHex +
                " (the key the document's reader is built with must be the same)\n");

  // Exit code 2 is for a command that cannot be understood: a missing option, a value of the wrong
  // kind or out of range, an unknown verb. Code 1, further down, is for a well-formed command that
  // fails.
  for (const std::string& bad : {std::string("release --key k.priv"), release + " --login maybe",
                                 release + " --chunk-size 0", std::string("frobnicate")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(run(bad, tmp), 2);
    EXPECT_THAT(tmp.readFile("stderr.txt"), HasSubstr("usage:"));
  }
  EXPECT_EQ(
      run("release --key k.priv --source src --out out --version 2.0 --entry Bin/No.exe", tmp), 1);
  // The leading newline allows for the public key line printed before it: the key had been read by
  // the time the entry was found missing.
  EXPECT_THAT(tmp.readFile("stderr.txt"),
              ::testing::EndsWith("\npublish: release entry point missing\n"));
  EXPECT_EQ(run("keygen k.priv k2.pub", tmp), 1);
  EXPECT_THAT(tmp.readFile("stderr.txt"), ::testing::StartsWith("publish: "));
}

TEST_F(PublishTest, CommandLineRefusesToSignWithAPublicKey) {
  ASSERT_EQ(run("keygen k.priv k.pub", tmp), 0) << tmp.readFile("stderr.txt");
  tmp.writeFile("doc", "{}");
  const std::string refused =
      "publish: k.pub holds a public key; give the private key file that publish keygen wrote "
      "with it\n";
  for (const std::string& args :
       {std::string("release --key k.pub --source src --out out --version 2.0 "
                    "--entry Bin/Game.exe"),
        std::string("sign --key k.pub --payload doc --out doc.signed")}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(args, tmp), 1);
    // Exact equality also rules out the public key line of a normal run, and the empty stdout
    // keeps a script from picking up an identity.
    EXPECT_EQ(tmp.readFile("stderr.txt"), refused);
    EXPECT_EQ(tmp.readFile("stdout.txt"), "");
  }
  EXPECT_FALSE(tmp.exists("out"));
  EXPECT_FALSE(tmp.exists("doc.signed"));
}

}  // namespace
}  // namespace publish
