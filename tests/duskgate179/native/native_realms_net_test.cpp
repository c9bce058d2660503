// The bridge's realm directory against devserver as a real process (its
// signed directory from the control port, its realm) and a scripted server
// for a second realm and for the odd directory answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "duskgate179/startup/secure_files210.h"
#include "support/devserver_process.h"
#include "support/https_test_server.h"
#include "support/launcher_config_fixture.h"
#include "support/realm_world.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using launchercontrol210::Realm;
using testsupport::DevServerProcess;
using testsupport::HttpsTestServer;
using testsupport::realmEntry;
using testsupport::realmsPayload;
using testsupport::ScriptedResponse;

// These repeat the launcher's own texts and are compared whole, so a change of wording there has
// to be made here as well.
const std::string kListChanged = "區服列表已更新，請重新選擇。";
const std::string kSwitchLater = "請在下載、登入或遊戲結束後切換區服。";
const std::string kNoTarget = "遊戲入口不在已核準清單";

std::map<std::string, std::string> releaseA() {
  return {{"Bin/Game.exe", std::string(9000, 'g')}, {"readme.txt", "Test zone client.\n"}};
}

std::string rfc3339(const base::Time& t) { return base::formatRFC3339(t); }

// Polls cond (under no lock of ours) until it holds; fails the test after a
// generous bound rather than hanging.
bool eventually(const std::function<bool()>& cond) {
  // 6000 rounds of 5 ms give at least 30 seconds. The failure is recorded here, so callers may
  // ignore the returned value.
  for (int i = 0; i < 6000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "condition never held";
  return false;
}

// Two realms are in play: main-1 is the devserver process, which also serves the signed directory,
// and side-2 is the scripted server inside the test. The launcher under test runs in this process
// on a fake clock. Helpers such as currentRealm(), state() and refreshDirectory() take l_->mu
// themselves, so the tests call them only after letting go of their own guard.
class NativeRealms : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake clock starts at the real time because devserver is a separate process with a clock
    // of its own, and the dates in its directory must be valid for the launcher too.
    clock_.setWall(std::chrono::system_clock::now());
    // Publishing comes first: the next line reads the first entry of world_.status, and both
    // realms then serve the same release status.
    world_.publish(releaseA(), "1.0.0");
    side_.serveFile("/realm/v1/release", world_.status.begin()->second);
    // The main realm's address is left as placeholders because its port is not known until
    // devserver runs. The scripted server already listens, so its port can be written out.
    const std::string payload =
        realmsPayload(2, "{{issuedAt}}", "{{expiresAt}}",
                      {realmEntry("main-1", "主服", "{{realmIP}}", "{{realmPort}}"),
                       realmEntry("side-2", "側服", "127.0.0.1", std::to_string(side_.port()))});
    devserver_ = std::make_unique<DevServerProcess>(world_.devserverArgs(payload));
    // Both servers' CA certificates go into one file, so a client that trusts it can reach either
    // realm.
    tmp_.writeFile("ca.pem", devserver_->caPem() + side_.certs().caPem);
  }

  void TearDown() override { l_.reset(); }

  // With a launcher present this follows the fake clock that makeLauncher() installs, so documents
  // signed with it stay valid for the launcher after the test has advanced time.
  base::Time now() const { return nativeWallNow(l_ ? l_->nativeSchedule : NativeSchedule{}); }

  launcherConfig baseConfig() const {
    launcherConfig c;
    c.Server = devserver_->info().Realm;
    c.TrustedCA = tmp_.join("ca.pem");
    c.RealmDirectoryURL = devserver_->info().Control + "/launcher/v1/realms";
    c.RealmDirectoryKey = world_.realmsKeyHex();
    c.UserDir = tmp_.join("user");
    c.InstallRoot = tmp_.join("game");
    c.Mirrors = {devserver_->info().Routes};
    c.releaseKey = world_.releaseKey;
    return c;
  }

  // On failure this records the error and returns null; makeLauncher() checks for that before
  // using the client.
  std::shared_ptr<remoteRealm> realmAt(const std::string& server) const {
    launcherConfig c = baseConfig();
    c.Server = server;
    auto r = remote(c);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }

  // A bridge launcher as start-up leaves it: realm client for realmServer
  // (default: the configured Server), confirmed root, native mode.
  void makeLauncher(const launcherConfig& c, const std::string& realmServer = "") {
    // The old launcher is destroyed before the new one exists, so two never work on the same user
    // folder at once. Files in that folder survive, which is how the tests imitate a restart.
    l_.reset();
    l_ = std::make_unique<launcher>();
    l_->cfg = c;
    l_->realm = realmAt(realmServer.empty() ? c.Server : realmServer);
    ASSERT_TRUE(l_->realm);
    l_->downloadClient = newDownloadClient(*l_->realm).value();
    l_->installRoot = c.InstallRoot;
    l_->installConfirmed = true;
    l_->nativeMode = true;
    l_->nativeSchedule.clock = &clock_;
  }

  // The wait needs the refreshing flag to be up by the time the start call returns. A call that
  // starts nothing, as within 45 seconds of the last download, falls straight through.
  void refreshDirectory() {
    l_->startNativeRealmDirectoryRefresh();
    eventually([&] {
      std::lock_guard lock(l_->mu);
      return !l_->nativeRealms.refreshing;
    });
  }

  // A switch to another realm starts a release check in the background. Tests wait for it here
  // before they count requests or replace the launcher.
  void waitIdle() {
    eventually([&] {
      std::lock_guard lock(l_->mu);
      return !l_->releaseView.Busy && !l_->stopDownload;
    });
  }

  // An empty path gives the realm's base address, which can be compared with sideURL() or
  // devserver's Realm.
  std::string currentRealm() const {
    std::lock_guard lock(l_->mu);
    return l_->realm->endpoint("");
  }

  // Returns a copy taken under the lock, so a test can look at several fields of one moment
  // without holding the lock.
  nativeRealmState state() const {
    std::lock_guard lock(l_->mu);
    return l_->nativeRealms;
  }

  size_t devserverRequests(const std::string& path) const {
    size_t n = 0;
    for (const auto& e : devserver_->log())
      if (e.Path == path) ++n;
    return n;
  }

  std::string sideURL() const { return side_.baseURL(); }
  // This is a view, not a copy: it is valid as long as world_ lives, and the key must hold at
  // least 32 bytes.
  std::span<const uint8_t, 32> key() const {
    return std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(world_.realmsKey.data()),
                                        32);
  }

  // Declared first, so the build settings apply before any other member is built and until all of
  // them are destroyed.
  ScopedBuildSettings settings_{testsupport::plainRouteBuild()};
  base::FakeClock clock_;
  testsupport::TempDir tmp_;
  testsupport::RealmWorld world_;
  HttpsTestServer side_;  // the second realm
  std::unique_ptr<DevServerProcess> devserver_;
  std::unique_ptr<launcher> l_;  // last: its tasks end before the servers go
};

// ---- building the state ------------------------------------------------------

TEST_F(NativeRealms, DirectoryIsUsableOnlyFromAPlainHttpsURLAndA32ByteKey) {
  const std::string url = devserver_->info().Control + "/launcher/v1/realms";
  const std::string hostPort = url.substr(std::string("https://").size());
  const std::string keyHex = world_.realmsKeyHex();
  std::string upperKey = keyHex;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upperKey) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name, url, key, caPEM;
    bool usable;
  };
  // A key of 32 bytes is 64 hex digits: dropping two leaves 31 bytes and adding "00" makes 33,
  // both refused. Putting "zz" in place of the first two keeps the length right, so only the
  // digits are wrong. A bare "?" or "#" is refused like a full one, so an empty part must not be
  // taken for an absent one.
  const std::vector<Case> cases = {
      {"plain", url, keyHex, "", true},
      {"with the directory's own CA", url, keyHex, devserver_->caPem(), true},
      {"key in upper case", url, upperKey, "", true},
      {"scheme in upper case", "HTTPS://" + hostPort, keyHex, "", true},
      {"query", url + "?v=1", keyHex, "", false},
      {"empty query", url + "?", keyHex, "", false},
      {"fragment", url + "#top", keyHex, "", false},
      {"empty fragment", url + "#", keyHex, "", false},
      {"user information", "https://op@" + hostPort, keyHex, "", false},
      {"http", "http://" + hostPort, keyHex, "", false},
      {"no URL", "", keyHex, "", false},
      {"key one byte short", url, keyHex.substr(2), "", false},
      {"key one byte long", url, keyHex + "00", "", false},
      {"key not hex", url, "zz" + keyHex.substr(2), "", false},
      {"CA text without a certificate", url, keyHex, "not a certificate", false},
  };
  makeLauncher(baseConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcherConfig cfg = baseConfig();
    cfg.RealmDirectoryURL = c.url;
    cfg.RealmDirectoryKey = c.key;
    cfg.RealmDirectoryCAPEM = c.caPEM;
    nativeRealmState s = newNativeRealmState(l_->realm, cfg);
    // These three hold for refused settings as well: without a usable directory the launcher still
    // has its configured realm to fall back on.
    EXPECT_EQ(s.fallback, cfg.Server);
    EXPECT_EQ(s.fallbackName, "VHM Linux 外網服");
    EXPECT_EQ(s.activeID, "@default");
    if (!c.usable) {
      EXPECT_EQ(s.source, "");
      EXPECT_EQ(s.cache, "");
      EXPECT_EQ(s.preference, "");
      EXPECT_FALSE(s.client);
      continue;
    }
    // Spelling differences of one URL lead to one cache folder.
    const std::string folder =
        tmp_.join("user/launcher-realms/") + base::sha256Hex(url + "\n" + keyHex);
    EXPECT_EQ(s.source, url);
    // The folder name hashes the URL together with the key, so changing either one starts a fresh
    // cache and a fresh selection.
    EXPECT_EQ(s.cache, folder + "/published.json");
    EXPECT_EQ(s.preference, folder + "/selection.json");
    EXPECT_EQ(base::hexEncode(std::string_view(reinterpret_cast<const char*>(s.key.data()), 32)),
              keyHex);
    ASSERT_TRUE(s.client);
    // Its own CA needs a client of its own; else the realm's serves.
    EXPECT_EQ(s.client == l_->realm->client, c.caPEM.empty());
  }

  launcherConfig cfg = baseConfig();
  // Good settings are not enough: without a realm client the state stays without a directory.
  EXPECT_EQ(newNativeRealmState(nullptr, cfg).source, "");
  cfg.GameRealmSelection = true;
  cfg.ServerName = "測試服";
  nativeRealmState s = newNativeRealmState(l_->realm, cfg);
  EXPECT_NE(s.source, "");
  // When the game selects the realm the directory is still used, but there is no player's choice
  // to save and so no selection file. The name here comes from ServerName instead of the built-in
  // one.
  EXPECT_EQ(s.preference, "");
  EXPECT_EQ(s.fallbackName, "測試服");
}

TEST_F(NativeRealms, SameRealmComparesSchemeHostAndPortText) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Case and path do not matter, and a missing or empty port counts as 443. Ports are otherwise
  // compared as text, so 9 and 09 differ although they are the same number. Two empty URLs are not
  // the same realm, so an unset address matches nothing.
  const std::vector<Case> cases = {
      {"https://realm.example", "https://REALM.example", true},
      {"https://realm.example:443", "https://realm.example", true},
      {"https://realm.example:", "https://realm.example", true},
      {"HTTPS://realm.example/a", "https://realm.example/b", true},
      {"https://[::1]:9000", "https://[::1]:9000", true},
      {"https://realm.example:8443", "https://realm.example", false},
      {"https://realm.example:9", "https://realm.example:09", false},
      {"http://realm.example", "https://realm.example", false},
      {"https://other.example", "https://realm.example", false},
      {"", "", false},
  };
  // Each pair is tried both ways round, as the answer must not depend on the order of the
  // arguments.
  for (const Case& c : cases) {
    EXPECT_EQ(sameNativeRealmURL(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(sameNativeRealmURL(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// ---- the cache ---------------------------------------------------------------

TEST_F(NativeRealms, CacheNeverGoesBackAndWritesOnlyUnderItsLock) {
  makeLauncher(baseConfig());
  const base::Time t = now();
  const std::string issued = rfc3339(t.addSeconds(-60)), expires = rfc3339(t.addSeconds(86400));
  // The dates and the signing time are fixed once, above. Signing the same revision and name again
  // must give the same bytes, because the checks below compare the file with a directory signed
  // anew.
  auto directory = [&](uint64_t revision, const std::string& name) {
    return world_.signRealms(
        realmsPayload(revision, issued, expires, {realmEntry("a", name, "127.0.0.1", "1000")}), t);
  };
  const std::string path = tmp_.join("user/launcher-realms/x/published.json");
  auto cache = [&](const std::string& data) {
    return cacheNativeRealmDirectory(base::Context::background(), data, key(), path, t,
                                     ControlLockOptions{50ms, 5ms});
  };

  CachedRealmDirectory first = cache(directory(2, "一"));
  ASSERT_FALSE(first.err) << first.err.message();
  ASSERT_TRUE(first.directory);
  EXPECT_EQ(first.directory->Revision, 2u);
  EXPECT_EQ(tmp_.readFile("user/launcher-realms/x/published.json"), directory(2, "一"));
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.join("user/launcher-realms/x").c_str(), &st), 0);
  // The folder did not exist before; the cache creates it for its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The inode tells an untouched file from one replaced by equal bytes, which comparing the
  // contents cannot show.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  struct Step {
    std::string name, data;
    bool accepted;
    bool revisionBack;
    std::string fileAfter;
  };
  // Each step starts from the file the one before it left. Revision 2 is accepted again only with
  // identical bytes: another name under the same number is refused as if it went back. Only the
  // last step, revision 3, changes the file.
  const std::vector<Step> steps = {
      {"the same bytes again", directory(2, "一"), true, false, directory(2, "一")},
      {"same revision, other bytes", directory(2, "二"), false, true, directory(2, "一")},
      {"lower revision", directory(1, "一"), false, true, directory(2, "一")},
      {"higher revision", directory(3, "三"), true, false, directory(3, "三")},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const auto held = inode();
    CachedRealmDirectory r = cache(s.data);
    // Only a newer directory is written (a fresh file renamed over it).
    EXPECT_EQ(inode() != held, s.fileAfter != steps[0].fileAfter);
    EXPECT_EQ(!r.err, s.accepted) << r.err.message();
    EXPECT_EQ(base::is(r.err, ErrRealmRevisionBack), s.revisionBack) << r.err.message();
    // Verified before anything else: the directory comes back either way.
    EXPECT_TRUE(r.directory);
    EXPECT_EQ(tmp_.readFile("user/launcher-realms/x/published.json"), s.fileAfter);
  }

  // Data that fails verification, or expired, gives no directory and
  // leaves the file.
  base::Time past = t.addSeconds(-10 * 86400);
  // Signed as of ten days ago and valid for one hour from then, so the signature is right and only
  // the dates are wrong now.
  const std::string expired = world_.signRealms(
      realmsPayload(9, rfc3339(past.addSeconds(-60)), rfc3339(past.addSeconds(3600)),
                    {realmEntry("a", "舊", "127.0.0.1", "1000")}),
      past);
  std::string tampered = directory(4, "四");
  // One flipped bit in the middle keeps the length but breaks the document.
  tampered[tampered.size() / 2] ^= 1;
  for (const std::string& bad : {expired, tampered, std::string("{}")}) {
    CachedRealmDirectory r = cache(bad);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.directory);
  }
  // The expired directory had revision 9 and the damaged one revision 4, both above the stored 3.
  // They were turned away by the verification, not by the revision rule.
  EXPECT_EQ(tmp_.readFile("user/launcher-realms/x/published.json"), directory(3, "三"));

  // An expired file another process stored still holds its revision.
  tmp_.writeFile("user/launcher-realms/x/published.json", expired);
  // The file holds revision 9, so a valid revision 5 is refused. If expiry freed the revision, an
  // older directory could replace a newer one simply after enough time.
  EXPECT_TRUE(base::is(cache(directory(5, "五")).err, ErrRealmRevisionBack));
  EXPECT_EQ(tmp_.readFile("user/launcher-realms/x/published.json"), expired);

  // A damaged file counts for nothing: the new directory replaces it.
  tmp_.writeFile("user/launcher-realms/x/published.json", "garbage");
  EXPECT_FALSE(cache(directory(5, "五")).err);

  // Another holder of the lock keeps the file as it is.
  {
    // The lock belongs to a file beside the cached one and is held until the end of this block.
    // The cache call then gives up with ErrLauncherUpdating, yet still hands back the directory,
    // which was verified before the lock was needed.
    auto held = lockControl210(base::Context::background(), path + ".lock");
    ASSERT_TRUE(held) << held.error().message();
    CachedRealmDirectory r = cache(directory(6, "六"));
    EXPECT_TRUE(base::is(r.err, ErrLauncherUpdating)) << r.err.message();
    EXPECT_TRUE(r.directory);
    EXPECT_EQ(tmp_.readFile("user/launcher-realms/x/published.json"), directory(5, "五"));
  }
  // The same revision 6 goes through once the lock is free, so the refused attempt left nothing
  // behind that blocks a later one.
  EXPECT_FALSE(cache(directory(6, "六")).err);
  EXPECT_EQ(tmp_.readFile("user/launcher-realms/x/published.json"), directory(6, "六"));
}

TEST_F(NativeRealms, CacheReadTakesOnlyASmallRegularFileOnASafePath) {
  // 32768 bytes is the largest size still read; the other file is a single byte longer.
  tmp_.writeFile("c/full.json", std::string(32768, 'x'));
  tmp_.writeFile("c/over.json", std::string(32769, 'x'));
  tmp_.writeFile("c/target.json", "{}");
  ASSERT_EQ(::symlink(tmp_.join("c/target.json").c_str(), tmp_.join("c/link.json").c_str()), 0);
  // Two links are needed because the path is checked as well as the file: here the file is a
  // regular one and only its folder is reached through a link.
  ASSERT_EQ(::symlink(tmp_.join("c").c_str(), tmp_.join("linked").c_str()), 0);
  // A plain open of a FIFO for reading waits until a writer appears, so a reader that does not
  // guard against it would hang here instead of returning.
  ASSERT_EQ(::mkfifo(tmp_.join("c/fifo.json").c_str(), 0600), 0);
  tmp_.makeDir("c/folder.json");
  struct Case {
    std::string name, path;
    std::optional<size_t> size;
  };
  // Refused and missing files give the same empty result, so a caller cannot tell them apart. The
  // contents are not judged: a file full of "x" is returned, and checking the signature is left to
  // others.
  const std::vector<Case> cases = {
      {"at the limit", tmp_.join("c/full.json"), 32768},
      {"small", tmp_.join("c/target.json"), 2},
      {"over the limit", tmp_.join("c/over.json"), std::nullopt},
      {"a link", tmp_.join("c/link.json"), std::nullopt},
      {"through a linked folder", tmp_.join("linked/target.json"), std::nullopt},
      {"a FIFO", tmp_.join("c/fifo.json"), std::nullopt},
      {"a folder", tmp_.join("c/folder.json"), std::nullopt},
      {"missing", tmp_.join("c/none.json"), std::nullopt},
      {"relative", "c/target.json", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = readNativeRealmCache(c.path);
    EXPECT_EQ(got ? std::optional<size_t>(got->size()) : std::nullopt, c.size) << c.name;
  }
}

// ---- start, download, select ------------------------------------------------

TEST_F(NativeRealms, DownloadIsVerifiedCachedAndRepeatedOnlyAfterTheInterval) {
  makeLauncher(baseConfig());
  l_->initializeNativeRealms();
  // The first entry is the ID of the realm in use, and pairs of ID and name follow. Before a
  // download there is one pair, the configured realm under "@default". With the directory below,
  // the pairs are main-1 and side-2.
  EXPECT_EQ(l_->nativeRealmFrame(),
            (std::vector<std::string>{"@default", "@default", "VHM Linux 外網服"}));

  refreshDirectory();
  nativeRealmState s = state();
  EXPECT_EQ(s.catalog.Revision, 2u);
  ASSERT_EQ(s.catalog.Servers.size(), 2u);
  const std::string cached = tmp_.readFile(s.cache.substr(tmp_.path().size() + 1));
  // The digest is taken over the exact bytes stored, so the state in memory and the file can be
  // matched.
  EXPECT_EQ(s.digest, base::sha256Hex(cached));
  EXPECT_TRUE(launchercontrol210::ParseAndVerifyRealmDirectory(cached, world_.realmsKey, now()));
  // "@default" resolves to the entry of the realm in use.
  EXPECT_EQ(s.activeID, "main-1");
  EXPECT_EQ(l_->nativeRealmFrame(),
            (std::vector<std::string>{"main-1", "main-1", "主服", "side-2", "側服"}));
  EXPECT_EQ(devserverRequests("/launcher/v1/realms"), 1u);

  // Bridge ticks come every 250 ms; a download starts at most every 45 s.
  for (auto step : {0s, 1s, 43s}) {
    // The steps add up to 0 + 1 + 43 = 44 seconds, one short of the interval, so no call in the
    // loop downloads. The one second added after it makes 45 and allows the second request.
    clock_.advance(step);
    refreshDirectory();
  }
  EXPECT_EQ(devserverRequests("/launcher/v1/realms"), 1u);
  clock_.advance(1s);
  refreshDirectory();
  EXPECT_EQ(devserverRequests("/launcher/v1/realms"), 2u);
  EXPECT_EQ(state().catalog.Revision, 2u);
}

TEST_F(NativeRealms, RefusedDirectoriesLeaveTheHeldOne) {
  // Read straight from the fake clock, because no launcher exists yet and now() would not use that
  // clock.
  const base::Time t = base::Time::fromSystem(clock_.wallNow());
  const std::string issued = rfc3339(t.addSeconds(-60)), expires = rfc3339(t.addSeconds(86400));
  auto directory = [&](uint64_t revision, const std::string& name) {
    return world_.signRealms(
        realmsPayload(revision, issued, expires, {realmEntry("a", name, "127.0.0.1", "1000")}), t);
  };
  // A correctly signed directory, but by a key the launcher is not configured with.
  auto other = base::ed25519Generate().value();
  const std::string otherKey =
      publish::signDocument(
          publish::DocumentKind::realmDirectory, other.privateKey,
          realmsPayload(7, issued, expires, {realmEntry("a", "他", "127.0.0.1", "1000")}), t)
          .value();
  base::Time past = t.addSeconds(-10 * 86400);
  const std::string expired = world_.signRealms(
      realmsPayload(8, rfc3339(past.addSeconds(-60)), rfc3339(past.addSeconds(3600)),
                    {realmEntry("a", "舊", "127.0.0.1", "1000")}),
      past);
  // The refused answers signed by another key, expired or too large carry revisions 7, 8 and 9,
  // all above the held 3. Any of them would win if the revision were looked at before the other
  // checks. After every step the state in memory, the cached file and the digest must still agree.
  struct Step {
    std::string name;
    ScriptedResponse answer;
    uint64_t revision;  // held afterwards
    std::string cached;
  };
  const std::vector<Step> steps = {
      {"first", {.body = directory(3, "三")}, 3, directory(3, "三")},
      {"another key", {.body = otherKey}, 3, directory(3, "三")},
      {"expired", {.body = expired}, 3, directory(3, "三")},
      {"lower revision", {.body = directory(2, "二")}, 3, directory(3, "三")},
      {"same revision, other bytes", {.body = directory(3, "參")}, 3, directory(3, "三")},
      {"over the size limit",
       {.body = std::string(40000, ' ') + directory(9, "九")},
       3,
       directory(3, "三")},
      {"server error", {.status = 500}, 3, directory(3, "三")},
      {"higher revision", {.body = directory(4, "四")}, 4, directory(4, "四")},
  };
  std::vector<ScriptedResponse> answers;
  for (const Step& s : steps) answers.push_back(s.answer);
  side_.script("/realms", answers);

  launcherConfig c = baseConfig();
  c.RealmDirectoryURL = sideURL() + "/realms";
  makeLauncher(c);
  l_->initializeNativeRealms();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    refreshDirectory();
    nativeRealmState st = state();
    EXPECT_EQ(st.catalog.Revision, s.revision);
    EXPECT_EQ(tmp_.readFile(st.cache.substr(tmp_.path().size() + 1)), s.cached);
    EXPECT_EQ(st.digest, base::sha256Hex(s.cached));
    // A full interval passes after each step, or the next refresh would send no request and its
    // answer would slip to a later step.
    clock_.advance(45s);
  }
  // One request for each step: a refused or failed answer is not asked for again before the
  // interval is over.
  EXPECT_EQ(side_.requestCount("/realms"), steps.size());
}

TEST_F(NativeRealms, StartRestoresTheSavedChoiceFromAnUnexpiredCache) {
  makeLauncher(baseConfig());
  l_->initializeNativeRealms();
  refreshDirectory();
  // An empty text means that the switch succeeded; otherwise the text is the message for the
  // player.
  EXPECT_EQ(l_->selectNativeRealm(base::Context::background(), "side-2"), "");
  waitIdle();
  const std::string folder = state().cache.substr(0, state().cache.rfind('/'));
  const std::string rel = folder.substr(tmp_.path().size() + 1);
  // The choice is stored as a JSON string, so the quotation marks are part of the file.
  EXPECT_EQ(tmp_.readFile(rel + "/selection.json"), "\"side-2\"");

  // The next process: the realm client follows the saved choice before any
  // download.
  makeLauncher(baseConfig());
  l_->initializeNativeRealms();
  EXPECT_EQ(currentRealm(), sideURL());
  EXPECT_EQ(state().activeID, "side-2");
  EXPECT_EQ(state().catalog.Revision, 2u);
  // The count is still the one from the first launcher, which shows that the realm and the
  // revision came from the files alone.
  EXPECT_EQ(devserverRequests("/launcher/v1/realms"), 1u);
  EXPECT_EQ(l_->nativeRealmFrame()[0], "side-2");

  // A saved choice the cache does not know leaves the configured realm.
  tmp_.writeFile(rel + "/selection.json", "\"gone-9\"");
  makeLauncher(baseConfig());
  l_->initializeNativeRealms();
  EXPECT_EQ(currentRealm(), devserver_->info().Realm);
  EXPECT_EQ(state().activeID, "@default");

  // A cache that expired while no launcher ran is not used; neither is the
  // choice it held. The first download brings a fresh directory.
  base::Time past = now().addSeconds(-10 * 86400);
  // The expired file has revision 1 on purpose. An expired file still holds its revision, so a
  // number above 2 would keep out the directory that the refresh below must accept.
  tmp_.writeFile(
      rel + "/published.json",
      world_.signRealms(
          realmsPayload(1, rfc3339(past.addSeconds(-60)), rfc3339(past.addSeconds(3600)),
                        {realmEntry("side-2", "側服", "127.0.0.1", std::to_string(side_.port()))}),
          past));
  tmp_.writeFile(rel + "/selection.json", "\"side-2\"");
  makeLauncher(baseConfig());
  l_->initializeNativeRealms();
  EXPECT_EQ(currentRealm(), devserver_->info().Realm);
  EXPECT_EQ(state().activeID, "@default");
  EXPECT_TRUE(state().servers(now()).empty());
  EXPECT_EQ(l_->nativeRealmFrame(),
            (std::vector<std::string>{"@default", "@default", "VHM Linux 外網服"}));
  refreshDirectory();
  EXPECT_EQ(state().catalog.Revision, 2u);
  // The saved choice was side-2, but the download does not bring it back. The choice is read at
  // start, and the refresh only names the entry of the realm already in use.
  EXPECT_EQ(state().activeID, "main-1");
}

TEST_F(NativeRealms, SelectAcceptsAKnownRealmOnlyWhileNothingRuns) {
  makeLauncher(baseConfig());
  l_->initializeNativeRealms();
  refreshDirectory();
  const base::Context bg = base::Context::background();

  EXPECT_EQ(l_->selectNativeRealm(bg, "gone-9"), kListChanged);
  // "@default" appears in the frame but is not an entry of the directory, so it cannot be chosen
  // either.
  EXPECT_EQ(l_->selectNativeRealm(bg, "@default"), kListChanged);
  struct Busy {
    std::string name;
    std::function<void(launcher&, bool)> set;
  };
  // Each flag is set alone and cleared again, so every one of them must be enough to refuse the
  // switch. The guard that sets it ends before the call.
  const std::vector<Busy> busy = {
      {"release work", [](launcher& l, bool on) { l.releaseView.Busy = on; }},
      {"game starting", [](launcher& l, bool on) { l.starting = on; }},
      {"game running", [](launcher& l, bool on) { l.running = on; }},
      {"another switch", [](launcher& l, bool on) { l.nativeRealms.switching = on; }},
  };
  for (const Busy& b : busy) {
    {
      std::lock_guard lock(l_->mu);
      b.set(*l_, true);
    }
    EXPECT_EQ(l_->selectNativeRealm(bg, "side-2"), kSwitchLater) << b.name;
    std::lock_guard lock(l_->mu);
    b.set(*l_, false);
  }
  EXPECT_EQ(currentRealm(), devserver_->info().Realm);

  // The realm in use: the choice is saved, and no check runs.
  EXPECT_EQ(l_->selectNativeRealm(bg, "main-1"), "");
  {
    // Read at once, without waitIdle(), to show that no check was started and not merely that one
    // has finished.
    std::lock_guard lock(l_->mu);
    EXPECT_FALSE(l_->releaseView.Busy);
    EXPECT_FALSE(l_->nativeRealms.switching);
  }
  const std::string rel = state().preference.substr(tmp_.path().size() + 1);
  EXPECT_EQ(tmp_.readFile(rel), "\"main-1\"");

  // Another realm: a new client, the old page cleared, a check against it.
  {
    std::lock_guard lock(l_->mu);
    // Traces of the old realm are planted in the page, the game failure and the launch diagnostic,
    // so that it shows if the switch leaves one of them in place.
    l_->releaseView.Message = "old realm's text";
    l_->gameFailure213 = "old failure";
    l_->launchDiagnostic.stage = nativeLaunchStage::account;
  }
  EXPECT_EQ(l_->selectNativeRealm(bg, "side-2"), "");
  {
    std::lock_guard lock(l_->mu);
    // Only the old text must be gone. The check of the new realm may already have written a
    // message of its own, so an empty one cannot be expected.
    EXPECT_NE(l_->releaseView.Message, "old realm's text");
    EXPECT_EQ(l_->gameFailure213, "");
    EXPECT_EQ(l_->launchDiagnostic.stage, nativeLaunchStage::none);
    EXPECT_FALSE(l_->nativeRealms.switching);
  }
  EXPECT_EQ(currentRealm(), sideURL());
  waitIdle();
  EXPECT_GE(side_.requestCount("/realm/v1/release"), 1u);
  EXPECT_EQ(tmp_.readFile(rel), "\"side-2\"");
  EXPECT_EQ(l_->nativeRealmFrame()[0], "side-2");

  // Choosing is the player's only while the game does not choose.
  launcherConfig c = baseConfig();
  c.GameRealmSelection = true;
  makeLauncher(c);
  l_->initializeNativeRealms();
  EXPECT_EQ(l_->selectNativeRealm(bg, "main-1"), "請在遊戲內選擇伺服器。");
}

TEST_F(NativeRealms, SelectWaitsForTheRunningRefreshOrItsOwnDeadline) {
  makeLauncher(baseConfig());
  l_->initializeNativeRealms();
  refreshDirectory();

  // A refresh that has not ended yet: the switch waits for its end signal.
  auto done = std::make_shared<RefreshDoneQueue>(1);
  bool cancelled = false;
  {
    std::lock_guard lock(l_->mu);
    // A made-up refresh stands in the launcher: a cancel function that only notes its call, and an
    // end signal that nobody gives. The switch must ask for cancellation and then wait for the
    // signal until its own 50 ms are over.
    l_->nativeRefresh.done = done;
    l_->nativeRefresh.cancel = [&cancelled] { cancelled = true; };
  }
  base::Context shortCtx = base::Context::background().withTimeout(50ms);
  EXPECT_EQ(l_->selectNativeRealm(shortCtx, "side-2"), "區服檢查尚未完成，請稍後再試。");
  EXPECT_TRUE(cancelled);
  // Giving up must leave everything as it was: same client, same choice, no switch marked as
  // running and nothing saved.
  EXPECT_EQ(currentRealm(), devserver_->info().Realm);
  EXPECT_EQ(state().activeID, "main-1");
  EXPECT_FALSE(state().switching);
  EXPECT_FALSE(tmp_.exists(state().preference.substr(tmp_.path().size() + 1)));

  // With no deadline this call blocks until the signal comes, so it runs on a thread of its own.
  // The switching flag shows that it has got as far as waiting.
  auto result = std::async(std::launch::async, [&] {
    return l_->selectNativeRealm(base::Context::background(), "side-2");
  });
  eventually([&] { return state().switching; });
  EXPECT_EQ(currentRealm(), devserver_->info().Realm);  // still waiting
  {
    std::lock_guard lock(l_->mu);
    // The refresh is removed before the signal is given, so the switch finds none left when it
    // wakes up.
    l_->nativeRefresh = {};
  }
  done->close();
  EXPECT_EQ(result.get(), "");
  EXPECT_EQ(currentRealm(), sideURL());
  waitIdle();

  // A real refresh held in its status request: the switch cancels it and
  // goes on once it ended; the refresh's outcome is dropped.
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  side_.script("/realm/v1/release", {});
  side_.setHandler([&](const testsupport::RecordedRequest&) {
    // The server holds its answer until the test releases it or 20 seconds pass, and the arrived
    // flag tells that the refresh really is in the middle of its request.
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return release; });
    return ScriptedResponse{.body = world_.status.begin()->second};
  });
  l_->beginNativeRefresh(true);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return arrived; }));
  }
  // The answer is still held back here, so the switch can only go on because the refresh was
  // cancelled, not because the server replied.
  EXPECT_EQ(l_->selectNativeRealm(base::Context::background(), "main-1"), "");
  EXPECT_EQ(currentRealm(), devserver_->info().Realm);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  {
    std::lock_guard lock(l_->mu);
    // A cancelled request is not a realm out of reach: the refresh must be cleared away without
    // marking the new realm as unreachable.
    EXPECT_FALSE(l_->nativeRefresh.cancel);
    EXPECT_NE(l_->releaseView.RealmState, "unreachable");
  }
  waitIdle();
  // The handler refers to local variables of this test, so it is taken out before they disappear.
  side_.setHandler({});
}

// ---- game target -------------------------------------------------------------

TEST_F(NativeRealms, GameTargetIsFollowedAtStartAndOnTicks) {
  launcherConfig c = baseConfig();
  c.GameRealmSelection = true;
  // The client starts on the side realm while the configured Server is devserver, so there is
  // something to correct at start.
  makeLauncher(c, sideURL());
  l_->initializeNativeRealms();
  // At start the realm client moves to the target without a check.
  EXPECT_EQ(currentRealm(), devserver_->info().Realm);
  {
    std::lock_guard lock(l_->mu);
    EXPECT_FALSE(l_->releaseView.Busy);
  }
  EXPECT_EQ(l_->nativeRealmFrame(),
            (std::vector<std::string>{"@default", "@default", "VHM Linux 外網服"}));
  refreshDirectory();
  // The choice stays "@default" when the game selects, unlike in the player's mode, where it turns
  // into main-1. Only the displayed name is taken from the directory.
  EXPECT_EQ(state().activeID, "@default");
  EXPECT_EQ(l_->nativeRealmFrame(), (std::vector<std::string>{"@default", "@default", "主服"}));

  // Anything running holds the tick back.
  struct Blocker {
    std::string name;
    std::function<void(launcher&, bool)> set;
  };
  const std::vector<Blocker> blockers = {
      {"release work", [](launcher& l, bool on) { l.releaseView.Busy = on; }},
      {"game starting", [](launcher& l, bool on) { l.starting = on; }},
      {"game running", [](launcher& l, bool on) { l.running = on; }},
      {"realm switch", [](launcher& l, bool on) { l.nativeRealms.switching = on; }},
      {"status refresh",
       [](launcher& l, bool on) {
         // A refresh counts as running while its cancel function is set, so an empty lambda is
         // enough to imitate one.
         l.nativeRefresh.cancel = on ? std::function<void()>([] {}) : nullptr;
       }},
      {"launcher hand-off", [](launcher& l, bool on) { l.nativeLauncherPackage.handoff = on; }},
  };
  {
    std::lock_guard lock(l_->mu);
    l_->realm = realmAt(sideURL());
    EXPECT_FALSE(l_->nativeRealmAllowedLocked());
  }
  // The client was put back on the side realm by hand, so it no longer matches the target. The
  // first entry is empty in that case, while the target itself is still listed.
  EXPECT_EQ(l_->nativeRealmFrame(), (std::vector<std::string>{"", "@default", "主服"}));
  for (const Blocker& b : blockers) {
    {
      std::lock_guard lock(l_->mu);
      b.set(*l_, true);
    }
    // The call is made with the lock free and one blocker set. The client must stay on the side
    // realm each time, which also leaves the wrong realm in place for the next blocker.
    l_->applyGameTarget253(false);
    EXPECT_EQ(currentRealm(), sideURL()) << b.name;
    std::lock_guard lock(l_->mu);
    b.set(*l_, false);
  }

  // A tick with nothing running moves back and checks the release there.
  const size_t before = devserverRequests("/realm/v1/release");
  {
    std::lock_guard lock(l_->mu);
    l_->gameFailure213 = "old failure";
  }
  l_->applyGameTarget253(false);
  EXPECT_EQ(currentRealm(), devserver_->info().Realm);
  {
    std::lock_guard lock(l_->mu);
    EXPECT_EQ(l_->gameFailure213, "");
    EXPECT_TRUE(l_->nativeRealmAllowedLocked());
  }
  waitIdle();
  // Counted against the number from before the tick, since earlier parts of the test may already
  // have asked for the release.
  EXPECT_GT(devserverRequests("/realm/v1/release"), before);
}

// ---- the frame and the realm check -------------------------------------------

TEST_F(NativeRealms, FrameAndRealmCheckFollowTheHeldDirectory) {
  makeLauncher(baseConfig());
  const uint16_t port = devserver_->info().RealmPort;
  const base::Time t = now();
  // The lists use one address and differ in the port: 1 is never the realm in use, devserver's
  // port is. Entry b therefore matches the client and a does not.
  const std::vector<Realm> both = {{"a", "甲", "127.0.0.1", 1}, {"b", "乙", "127.0.0.1", port}};
  const std::vector<Realm> mainElsewhere = {{"vhm-main", "主", "127.0.0.1", 1}};
  const std::vector<Realm> mainHere = {{"vhm-main", "主", "127.0.0.1", port}};
  const std::vector<Realm> elsewhere = {{"a", "甲", "127.0.0.1", 1}};
  struct Case {
    std::string name;
    bool game;
    std::vector<Realm> servers;
    bool expired;
    std::string activeID;
    bool fallback;
    std::vector<std::string> frame;
    bool allowed;
  };
  // In every case an empty first entry goes with a refused realm check. An unlisted configured
  // realm is refused when the player chooses, but allowed when the game does. A listed "vhm-main"
  // at another address takes that allowance away, and the frame then shows the refusal text
  // instead of a name. An expired directory is ignored together with the choice made from it,
  // which leaves the configured realm.
  const std::vector<Case> cases = {
      {"choice resolves to the entry in use",
       false,
       both,
       false,
       "@default",
       true,
       {"b", "a", "甲", "b", "乙"},
       true},
      {"the player's choice", false, both, false, "b", true, {"b", "a", "甲", "b", "乙"}, true},
      {"a choice the realm client left",
       false,
       both,
       false,
       "a",
       true,
       {"", "a", "甲", "b", "乙"},
       false},
      {"configured realm not listed",
       false,
       elsewhere,
       false,
       "@default",
       true,
       {"", "a", "甲"},
       false},
      {"expired: the fallback only",
       false,
       elsewhere,
       true,
       "a",
       true,
       {"@default", "@default", "主服設定"},
       true},
      {"no state",
       false,
       {},
       false,
       "@default",
       false,
       {"@default", "@default", "VHM Linux 外網服"},
       true},
      {"game: listed", true, both, false, "@default", true, {"@default", "@default", "乙"}, true},
      {"game: the main realm elsewhere",
       true,
       mainElsewhere,
       false,
       "@default",
       true,
       {"", "@default", kNoTarget},
       false},
      {"game: the main realm here",
       true,
       mainHere,
       false,
       "@default",
       true,
       {"@default", "@default", "主"},
       true},
      {"game: not listed",
       true,
       elsewhere,
       false,
       "@default",
       true,
       {"@default", "@default", "主服設定"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcherConfig cfg = baseConfig();
    cfg.GameRealmSelection = c.game;
    l_->cfg = cfg;
    nativeRealmState s;
    // The case without a fallback keeps the state's empty defaults, so its frame shows the
    // launcher's built-in name instead of the one set here.
    if (c.fallback) {
      s.fallback = cfg.Server;
      s.fallbackName = "主服設定";
    }
    s.activeID = c.activeID;
    s.catalog.Schema = 1;
    s.catalog.Revision = 1;
    s.catalog.Servers = c.servers;
    // One second in the past is already expired. The state is built by hand and no download runs,
    // so the result depends on these fields alone.
    s.catalog.ExpiresAt = t.addSeconds(c.expired ? -1 : 3600);
    {
      std::lock_guard lock(l_->mu);
      l_->nativeRealms = s;
    }
    EXPECT_EQ(l_->nativeRealmFrame(), c.frame);
    // The realm check expects its caller to hold the lock, whereas nativeRealmFrame() above is
    // called without it.
    std::lock_guard lock(l_->mu);
    EXPECT_EQ(l_->nativeRealmAllowedLocked(), c.allowed);
  }
}

}  // namespace
}  // namespace duskgate
