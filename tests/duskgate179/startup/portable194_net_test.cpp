/*
 * Checks which signed release manifests the launcher accepts from its portable folder, when it
 * takes that copy instead of fetching one, and that the options for closed downloads make an
 * install client fail before it connects. The fixture gives the launcher a base folder and a
 * trusted release key; table cases then swap in their own base folders or settings. File names
 * come from the wanted release's identity, so a test can put the wrong content under the right
 * name. Where a server runs, its request or connection count shows whether the network was used.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "clientdist/chunk_download.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/portable194.h"
#include "support/https_test_server.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

namespace duskgate {
namespace {

using testsupport::HttpsTestServer;
using testsupport::ManifestBuilder;
using testsupport::TempDir;

class PortableManifestTest : public ::testing::Test {
 protected:
  PortableManifestTest() {
    l.cfg.Portable = true;
    l.cfg.portableBase = dir.path();
    l.cfg.releaseKey = signer.publicKey();
    wanted.version("2.0.0").entry("game.exe").addFile("game.exe", "new");
    // The "another release" case signs this one with the trusted key too, so its signature holds
    // and the identity is what must give it away.
    other.version("1.0.0").entry("game.exe").addFile("game.exe", "old");
    id = wanted.identity();
    file = "manifests/" + id + ".json";
  }

  TempDir dir;
  testsupport::TestSigner signer;
  ManifestBuilder wanted, other;
  std::string id, file;
  launcher l;
};

TEST_F(PortableManifestTest, ReadsOnlyAVerifiedRegularFileOfTheAskedRelease) {
  testsupport::TestSigner stranger;
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string error;  // empty: the envelope is returned
  } cases[] = {
      {"good", [&](const TempDir& d) { d.writeFile(file, wanted.envelope(signer)); }, ""},
      {"another release under the name",
       [&](const TempDir& d) { d.writeFile(file, other.envelope(signer)); },
       "本機可攜清單與伺服器版本不一致"},
      {"another key", [&](const TempDir& d) { d.writeFile(file, wanted.envelope(stranger)); },
       "release signature verification failed"},
      {"over 16 MiB",
       [&](const TempDir& d) { d.writeFile(file, std::string((16 << 20) + 1, ' ')); },
       "本機可攜清單檔案無效"},
      {"a folder", [&](const TempDir& d) { d.makeDir(file); }, "本機可攜清單檔案無效"},
      {"a FIFO",
       [&](const TempDir& d) {
         // mkfifo makes no parent folders, so the folder comes first. Opening a FIFO for reading
         // normally waits for a writer, and none exists here, so a plain blocking open would hang
         // the test.
         d.makeDir("manifests");
         ASSERT_EQ(mkfifo(d.join(file).c_str(), 0600), 0);
       },
       "本機可攜清單檔案無效"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new base for each case keeps a file written by one case from being read by the next.
    TempDir base;
    l.cfg.portableBase = base.path();
    tc.setup(base);
    auto got = l.portableManifest194(id);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->manifest->Identity, id);
    // The raw envelope must come back byte for byte, not as a new rendering of the parsed
    // manifest.
    EXPECT_EQ(got->raw, wanted.envelope(signer));
  }
}

TEST_F(PortableManifestTest, RefusesWhatItMayNotOpen) {
  // A good manifest lies under the default base, so the "not portable" and "identity not a digest"
  // cases are refused for their settings, not for a missing file. The identity with
  // "../manifests/" would even resolve to this same file.
  dir.writeFile(file, wanted.envelope(signer));
  TempDir outside;
  outside.writeFile("m.json", wanted.envelope(signer));
  // The link leads to a correctly signed envelope of the right release, so following it would
  // succeed. ELOOP shows that the open itself stopped at the link.
  TempDir linked;
  linked.makeDir("manifests");
  ASSERT_EQ(symlink(outside.join("m.json").c_str(), linked.join(file).c_str()), 0);
  struct Case {
    const char* name;
    bool portable;
    std::string base, identity;
    int errnum;  // 0: "本機可攜清單不可用"
  } cases[] = {
      {"not portable", false, dir.path(), id, 0},
      {"relative base", true, "portable", id, 0},
      {"identity not a digest", true, dir.path(), "../manifests/" + id, 0},
      {"no manifests folder", true, outside.path(), id, ENOENT},
      {"a link to a file elsewhere", true, linked.path(), id, ELOOP},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    l.cfg.Portable = tc.portable;
    l.cfg.portableBase = tc.base;
    auto got = l.portableManifest194(tc.identity);
    ASSERT_FALSE(got);
    if (tc.errnum == 0) {
      EXPECT_EQ(got.error().message(), "本機可攜清單不可用");
    } else {
      EXPECT_EQ(base::errnoOf(got.error()), tc.errnum) << got.error().message();
    }
  }
}

TEST_F(PortableManifestTest, ForStatusPrefersTheLocalCopyOnlyWhenAsked) {
  HttpsTestServer server;
  net::ClientOptions o = testsupport::trustingTestCa(server.certs().caPem);
  l.downloadClient = *net::HttpsClient::create(o);
  const std::string path = "/r/manifests/" + id + ".json";
  server.serveFile(path, wanted.envelope(signer));
  const std::vector<std::string> routes = {server.baseURL() + "/r"};
  struct Case {
    const char* name;
    bool localCopy, portableFirst;
    size_t fetches;
  } cases[] = {
      {"local copy first", true, true, 0},
      {"local copy not asked for", true, false, 1},
      {"no manifests folder: fetched", false, true, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The server adds up requests over the cases, so the count starts again before each one.
    server.clearRequests();
    TempDir base;
    if (tc.localCopy) base.writeFile(file, wanted.envelope(signer));
    // In the third case this base is empty: a missing local copy is no error, and the manifest is
    // fetched once instead.
    l.cfg.portableBase = base.path();
    auto got =
        l.fetchManifestForStatus194(base::Context::background(), id, routes, tc.portableFirst);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->manifest->Identity, id);
    EXPECT_EQ(server.requestCount(path), tc.fetches);
  }
}

TEST(PortableNoDownload, EveryRequestOfTheInstallClientFailsWithoutConnecting) {
  HttpsTestServer server;
  server.serveFile("/chunks/a", "a");
  net::ClientOptions refusing = portableNoDownload194();
  // With the test authority trusted, a certificate failure cannot be what ends the fetch.
  testsupport::trustTestCa(refusing, server.certs().caPem);
  auto client = clientdist::newInstallClient(&refusing);
  ASSERT_TRUE(client) << client.error().message();
  auto got = (*client)->fetch(base::Context::background(), {.url = server.baseURL() + "/chunks/a"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "目前未開放客戶端下載，只能校驗已有客戶端檔案");
  // Connections are counted rather than requests, because a failed TLS handshake would also leave
  // no request but would already have opened a connection.
  EXPECT_EQ(server.tcpConnectionCount(), 0u);
}

}  // namespace
}  // namespace duskgate
