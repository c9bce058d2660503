// The whole path a player's first install takes, against a real web server:
// a release made by the publisher, served by nginx over TLS, its status and
// manifest fetched and verified, installed into an empty root, then damaged
// and repaired.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "clientdist/install.h"
#include "clientdist/manifest.h"
#include "clientdist/progress.h"
#include "clientdist/readiness.h"
#include "clientdist/release_status.h"
#include "net/https_client.h"
#include "publish/publisher.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

namespace clientdist {
namespace {

namespace fs = std::filesystem;
using testsupport::NginxServer;
using testsupport::TempDir;

// Fixture sizes, the publisher's chunk size and the damage offsets are all given in this unit, so
// a byte position maps to a known chunk.
constexpr int64_t kChunkSize = 16 * 1024;

// A fixed seed gives the same bytes on each run, and the files use different seeds so their chunks
// do not coincide by accident.
std::string pseudoRandom(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = char(gen());
  return out;
}

// Mixed sizes: several chunks with a short last one, exactly one chunk, an
// empty file, and a file that repeats another's chunks (stored and fetched
// once).
std::map<std::string, std::string> releaseFiles() {
  // Kept in a variable because patch.pak copies its first four chunks. The copy ends on a chunk
  // boundary, so those chunks hash alike. 13 * 16384 + 123 is 213115 bytes: thirteen full chunks
  // and a last one of 123 bytes.
  std::string pak = pseudoRandom(13 * kChunkSize + 123, 2);
  return {
      {"Bin/Game.exe", pseudoRandom(6 * kChunkSize + 777, 1)},
      {"Content/Paks/base.pak", pak},
      {"Content/Paks/patch.pak", pak.substr(0, 4 * kChunkSize) + pseudoRandom(kChunkSize, 3)},
      {"Content/one-chunk.bin", pseudoRandom(kChunkSize, 4)},
      {"Config/empty.ini", ""},
      {"readme.txt", "Test zone client.\n"},
  };
}

// Reads in binary so the bytes compare exactly. A path that cannot be opened gives an empty
// string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// SetUp leaves a served release and an empty install root. The tests then call fetchManifest,
// install and expectInstalled in that order, sharing client_ for TLS trust and events_ for the
// progress of the latest install.
class InstallE2ETest : public ::testing::Test {
 protected:
  // The order matters: the source tree must exist before publishing, the routes before the server
  // is given them, and the server's certificates before the client can trust them.
  void SetUp() override {
    DG_SKIP_WITHOUT_NGINX();
    base::Result<base::Ed25519KeyPair> keys = base::ed25519Generate();
    ASSERT_TRUE(keys) << keys.error().message();
    publicKey_ = keys->publicKey;
    for (const auto& [path, content] : files_) tmp_.writeFile("source/" + path, content);
    publish::ReleaseOptions opts;
    opts.seed = keys->privateKey;
    opts.source = tmp_.join("source");
    opts.out = tmp_.join("routes");
    opts.version = "0.9.1-e2e";
    opts.entry = "Bin/Game.exe";
    opts.chunkSize = kChunkSize;
    base::Result<Manifest> published = publish::publishRelease(opts);
    ASSERT_TRUE(published) << published.error().message();
    // The set collapses chunks that files share. Its entries have the form of request paths, so
    // they compare directly with the server's log.
    for (const File& f : published->Files)
      for (const Chunk& c : f.Chunks) uniqueChunks_.insert("/chunks/" + c.SHA256.hex());
    tmp_.makeDir("install");
    server_ = std::make_unique<NginxServer>(tmp_.join("routes"));
    testsupport::trustTestCa(client_, server_->certs().caPem);
  }

  // Uses EXPECT with early returns because ASSERT needs a function returning void. On failure the
  // caller gets an empty string and its own parsing step reports the follow-on error.
  std::string get(const std::string& path) {
    base::Result<std::shared_ptr<net::HttpsClient>> client = net::HttpsClient::create(client_);
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return "";
    base::Result<net::Response> r =
        (*client)->fetch(base::Context::background(), {.url = server_->baseURL() + path});
    EXPECT_TRUE(r) << path << ": " << r.error().message();
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << path;
    return r->body;
  }

  // What a launcher does first: the status names the release, whose signed
  // manifest must verify under the release key.
  Manifest fetchManifest() {
    base::Result<Status> status = ParseStatus(get("/status.json"));
    EXPECT_TRUE(status) << status.error().message();
    if (!status) return {};
    base::Result<Manifest> m = Verify(get("/manifests/" + status->Release + ".json"), publicKey_);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return {};
    EXPECT_EQ(m->Identity, status->Release);
    return *m;
  }

  // Starts with an empty event list, so expectInstalled judges this run and not an earlier one.
  // The lock is released before Install because the progress callback takes the same mutex.
  base::Result<std::string> install(const Manifest& m) {
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    return Install(base::Context::background(), root(), m, {server_->baseURL()}, &client_,
                   [this](const Progress& p) {
                     std::lock_guard lock(mu_);
                     events_.push_back(p);
                   });
  }

  // Keeps repeats, so a chunk requested twice raises the count.
  std::vector<std::string> chunkRequests() const {
    std::vector<std::string> out;
    for (const std::string& p : server_->requestedPaths())
      if (p.starts_with("/chunks/")) out.push_back(p);
    return out;
  }

  // A failed ASSERT here ends only this helper; the calling test carries on.
  void expectInstalled(const Manifest& m, const std::string& dir) {
    base::Result<std::string> ready = Ready(root(), m);
    ASSERT_TRUE(ready) << ready.error().message();
    EXPECT_EQ(*ready, dir);
    base::Error verified = VerifyExistingInstall(base::Context::background(), root(), m);
    EXPECT_FALSE(verified) << verified.message();
    // Compares inside EXPECT_TRUE, so a mismatch prints the path and not the binary content.
    for (const auto& [path, content] : files_)
      EXPECT_TRUE(readFile(dir + "/" + path) == content) << path << " differs from the source";
    std::lock_guard lock(mu_);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().Phase, phaseReady);
    EXPECT_EQ(events_.back().Completed, events_.back().Total);
  }

  std::string root() const { return tmp_.join("install"); }

  const std::map<std::string, std::string> files_ = releaseFiles();
  // Declared before server_, so it is destroyed after it and the served directory outlives the
  // server object.
  TempDir tmp_{"dg-e2e"};
  std::string publicKey_;
  std::set<std::string> uniqueChunks_;
  std::unique_ptr<NginxServer> server_;
  net::ClientOptions client_;
  std::mutex mu_;
  std::vector<Progress> events_;
};

// One way to spoil an installed file. The file is relative to the version directory, while apply
// receives the full path.
struct Damage {
  std::string name;
  std::string file;
  std::function<void(const std::string& path)> apply;
};

// Adds the owner's write bit and leaves the other permissions alone, so an installed file without
// it can still be damaged.
void chmodWritable(const std::string& path) {
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
}

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"one byte flipped in a middle chunk", "Bin/Game.exe",
       [](const std::string& path) {
         chmodWritable(path);
         // Opening for both input and output keeps the existing content; output alone would
         // truncate it. Offset 3 * 16384 + 5 is 49157, in the fourth of seven chunks.
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(3 * kChunkSize + 5);
         char c = char(f.get());
         // The read moved the position by one, so it must be set back to overwrite the same byte.
         // The XOR with a nonzero value guarantees a change.
         f.seekp(3 * kChunkSize + 5);
         f.put(char(c ^ 0x40));
       }},
      {"truncated", "Content/Paks/base.pak",
       [](const std::string& path) {
         chmodWritable(path);
         // Leaves 32769 bytes: two whole chunks and one byte of the third.
         fs::resize_file(path, 2 * kChunkSize + 1);
       }},
      {"removed", "Content/one-chunk.bin", [](const std::string& path) { fs::remove(path); }},
  };
  return all;
}

TEST_F(InstallE2ETest, InstallsFromNginxThenRepairsDamage) {
  Manifest m = fetchManifest();
  ASSERT_FALSE(m.Identity.empty());

  base::Result<std::string> dir = install(m);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, root() + "/versions/" + m.Identity);
  expectInstalled(m, *dir);
  // A chunk two files share, or one fetched twice, would show here.
  std::vector<std::string> fetched = chunkRequests();
  // The count catches a repeated download, and the set comparison below catches a missing or
  // unexpected chunk.
  EXPECT_EQ(fetched.size(), uniqueChunks_.size());
  EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()), uniqueChunks_);

  // The damages hit the same installation in turn, so each round relies on the repair before it.
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name + ": " + d.file);
    // The request log keeps growing across installs, so the repair's share is a difference.
    size_t before = chunkRequests().size();
    d.apply(*dir + "/" + d.file);
    // A true Error means failure: the damage has to be noticed before the repair can prove
    // anything.
    EXPECT_TRUE(VerifyExistingInstall(base::Context::background(), root(), m));

    base::Result<std::string> repaired = install(m);
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(*repaired, *dir);
    expectInstalled(m, *repaired);
    // Repair reuses what is intact instead of downloading the release again.
    EXPECT_LT(chunkRequests().size() - before, uniqueChunks_.size());
  }
}

// Installing what is already installed and intact fetches nothing more.
TEST_F(InstallE2ETest, SecondInstallOfIntactReleaseDownloadsNothing) {
  Manifest m = fetchManifest();
  ASSERT_FALSE(m.Identity.empty());
  base::Result<std::string> first = install(m);
  ASSERT_TRUE(first) << first.error().message();
  size_t fetched = chunkRequests().size();

  base::Result<std::string> second = install(m);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  // The log is cumulative, so an equal count means the second install requested no chunk.
  EXPECT_EQ(chunkRequests().size(), fetched);
  // The first run's events were cleared, so an install with nothing to download must still report
  // a finished ready phase.
  expectInstalled(m, *second);
}

}  // namespace
}  // namespace clientdist
