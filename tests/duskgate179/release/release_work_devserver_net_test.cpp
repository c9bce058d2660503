// Release work against devserver as a real process: releases made by the
// publisher into the tree devserver serves as the download routes, its realm
// announcing the release status, and the page model as the player sees it
// through each run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "clientdist/install.h"
#include "clientdist/manifest.h"
#include "clientdist/release_status.h"
#include "duskgate179/launcher.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/release/install_records.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "duskgate179/startup/routes.h"
#include "duskgate179/startup/settings.h"
#include "platform/mounts.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/process_paths.h"
#include "platform/registry.h"
#include "publish/publisher.h"
#include "support/devserver_process.h"
#include "support/launcher_config_fixture.h"
#include "support/local_world.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::fakeGameBinary;
using testsupport::readAll;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::DevServerProcess;
using Files = std::map<std::string, std::string>;

constexpr int64_t kChunk = 4096;
const std::string kPaused = "已暫停。繼續時會沿用已校驗的分塊。";
const std::string kDownloadClosed = "目前未開放客戶端下載。";
const std::string kDownloadOrRepair = "請下載或修復客戶端，校驗完成後即可啟動。";
const std::string kGameHoldsFiles = "請關閉正在使用此目錄的遊戲，再繼續更新或修復。";
const std::string kEntry = "Bin/Game.exe";

// A file name no other test process carries, so parallel tests never see
// our stand-in game among their processes.
std::string uniqueName(std::string_view stem) {
  return std::string(stem) + "-" + base::sha256Hex(std::to_string(::getpid())).substr(0, 8) +
         ".exe";
}

std::string statusText(const std::string& release, bool preDownload = true, bool login = true,
                       bool admission = true) {
  return base::json::encode(clientdist::Status{.Release = release,
                                               .PreDownload = preDownload,
                                               .Login = login,
                                               .Admission = admission,
                                               .Notice = ""});
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

Files releaseA() {
  return {{kEntry, testsupport::noise(5 * kChunk + 100, "exe-a")},
          {"Content/base.pak", testsupport::noise(8 * kChunk, "pak")},
          {"readme.txt", "Test zone client.\n"}};
}

Files releaseB() {
  Files files = releaseA();
  files[kEntry] = testsupport::noise(5 * kChunk + 200, "exe-b");
  return files;
}

// One line of devserver's request log with the headers the client sent.
struct LoggedHeader {
  std::string Name, Value;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("name", &LoggedHeader::Name), field("value", &LoggedHeader::Value)};
  }
};

struct LoggedRequest {
  std::string Event, Server, Path, Host;
  std::vector<LoggedHeader> Headers;
  static constexpr auto jsonFields() {
    using base::json::field;
    using R = LoggedRequest;
    return std::tuple{field("event", &R::Event), field("server", &R::Server),
                      field("path", &R::Path), field("host", &R::Host),
                      field("headers", &R::Headers)};
  }
  std::string header(std::string_view name) const {
    for (const LoggedHeader& h : Headers)
      if (base::asciiLower(h.Name) == base::asciiLower(name)) return h.Value;
    return {};
  }
};

// The messages the page showed at each step of an install, in order, taken
// at the engine's step points so that no phase goes by unseen.
class PageSteps {
 public:
  explicit PageSteps(launcher& l) {
    watched_ = &l;
    std::lock_guard lock(mu_);
    messages_.clear();
    clientdist::detail::installStepTestHook = &PageSteps::seen;
  }
  ~PageSteps() { clientdist::detail::installStepTestHook = nullptr; }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Whether want appears in the messages in this order (others between).
  bool inOrder(const std::vector<std::string>& want) const {
    size_t at = 0;
    for (const std::string& m : messages())
      if (at < want.size() && m == want[at]) ++at;
    return at == want.size();
  }

 private:
  static void seen(int, std::string_view) {
    std::string m = watched_->uiSnapshot().Release.Message;
    std::lock_guard lock(mu_);
    if (messages_.empty() || messages_.back() != m) messages_.push_back(m);
  }
  static inline launcher* watched_ = nullptr;
  static inline std::mutex mu_;
  static inline std::vector<std::string> messages_;
};

struct PublishOptions {
  bool preDownload = true;
  std::string entry = kEntry;
  int64_t chunkSize = kChunk;
};

// Releases published into one route tree, devserver serving it with the
// realm's status in a file of its own, and a launcher whose confirmed root
// is still empty.
class DevserverRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keys = base::ed25519Generate();
    ASSERT_TRUE(keys) << keys.error().message();
    seed = keys->privateKey;
    l.cfg.releaseKey = keys->publicKey;
    l.cfg.UserDir = dir.join("user");
    l.cfg.InstallRoot = dir.join("game");
    l.installRoot = dir.join("game");
    l.installConfirmed = true;
    l.maintenanceDelay = 1h;
  }

  // Publishes files into the tree; the realm and the routes' channel then
  // both announce it.
  clientdist::Manifest publish(const Files& files, const std::string& version,
                               const PublishOptions& o = {}) {
    const std::string source = "src-" + version;
    for (const auto& [path, content] : files)
      dir.writeFile(source + "/" + path, content, path == o.entry ? 0700 : 0600);
    publish::ReleaseOptions opts;
    opts.seed = seed;
    opts.source = dir.join(source);
    opts.out = dir.join("tree");
    opts.version = version;
    opts.entry = o.entry;
    opts.chunkSize = o.chunkSize;
    opts.preDownload = o.preDownload;
    auto m = publish::publishRelease(opts);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return {};
    dir.writeFile("status.json", dir.readFile("tree/status.json"));
    return *m;
  }

  // Starts devserver over the tree (args after the fixture's own) and points
  // the launcher's realm, download client and route at it.
  void serve(std::vector<std::string> args = {}, std::vector<std::string> hosts = {}) {
    std::vector<std::string> all = {"--tree", dir.join("tree"), "--release-status",
                                    dir.join("status.json")};
    for (const std::string& h : hosts) all.insert(all.end(), {"--host", h});
    all.insert(all.end(), args.begin(), args.end());
    server = std::make_unique<DevServerProcess>(all);
    launcherConfig realmCfg;
    realmCfg.Server = server->info().Realm;
    realmCfg.TrustedCA = server->info().CA;
    auto realm = remote(realmCfg);
    ASSERT_TRUE(realm) << realm.error().message();
    l.realm = *realm;
    net::ClientOptions o = server->clientOptions();
    for (const std::string& h : hosts) o.connectTo[h + ":443"] = server->info().ContentPort;
    auto client = net::HttpsClient::create(std::move(o));
    ASSERT_TRUE(client) << client.error().message();
    l.downloadClient = *client;
    l.cfg.Server = server->info().Realm;
    l.cfg.Mirrors = {server->info().Routes};
  }

  // A devserver script with these rules.
  std::string script(const std::string& rules) const {
    dir.writeFile("script.json", "{\"rules\": [" + rules + "]}");
    return dir.join("script.json");
  }

  releaseView waitIdle() {
    for (int i = 0; i < 60000; ++i) {
      {
        std::lock_guard lock(l.mu);
        if (!l.stopDownload && !l.releaseView.Busy) return l.releaseView;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "release work never ended";
    return {};
  }

  releaseView run(releaseWorkMode mode) {
    EXPECT_EQ(l.beginReleaseWork(mode), "");
    return waitIdle();
  }

  // The run of a bridge start: a check that may look for other installs.
  releaseView discoveryRun() {
    {
      std::lock_guard lock(l.mu);
      EXPECT_EQ(l.beginReleaseLockedWithMaintenance(releaseWorkMode::check, true, true), "");
    }
    return waitIdle();
  }

  std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    const std::string text = readAll(server->info().RequestLog);
    base::json::ReadOptions lenient{base::json::Mode::lenient, "trailing data"};
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      auto r = base::json::decode<LoggedRequest>(text.substr(at, nl - at), lenient);
      EXPECT_TRUE(r) << r.error().message();
      if (r && r->Event == "request") out.push_back(std::move(*r));
    }
    return out;
  }
  // Requests logged after the first `from`, of paths beginning with prefix.
  std::vector<LoggedRequest> requestsSince(size_t from, std::string_view prefix) const {
    std::vector<LoggedRequest> all = requests(), out;
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].Path.starts_with(prefix)) out.push_back(all[i]);
    return out;
  }
  std::vector<std::string> chunkPathsSince(size_t from) const {
    std::vector<std::string> out;
    for (const LoggedRequest& r : requestsSince(from, "/webroot/chunks/")) out.push_back(r.Path);
    return out;
  }
  // Waits until a request of path is logged (devserver logs it before a
  // scripted delay holds the answer back).
  void waitForRequest(const std::string& path) const {
    for (int i = 0; i < 60000; ++i) {
      for (const LoggedRequest& r : requests())
        if (r.Path == path) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "never asked for " << path;
  }

  static std::set<std::string> chunkPaths(const clientdist::Manifest& m) {
    std::set<std::string> out;
    for (const auto& f : m.Files)
      for (const auto& c : f.Chunks) out.insert("/webroot/chunks/" + c.SHA256.hex());
    return out;
  }

  std::string envelopeOf(const clientdist::Manifest& m) const {
    return dir.readFile("tree/manifests/" + m.Identity + ".json");
  }
  std::string storedPath() const { return dir.join("user/launcher-installed-manifest229.json"); }
  std::string stored() const {
    return dir.exists("user/launcher-installed-manifest229.json")
               ? dir.readFile("user/launcher-installed-manifest229.json")
               : "<none>";
  }
  std::string checkRecord() const {
    return dir.exists("user/launcher-install-check214.json")
               ? dir.readFile("user/launcher-install-check214.json")
               : "<none>";
  }
  std::shared_ptr<const clientdist::Manifest> heldManifest() const {
    std::lock_guard lock(l.mu);
    return l.manifest;
  }

  testsupport::TempDir dir{"dg-relwork"};
  ScopedBuildSettings settings{testsupport::plainRouteBuild()};
  std::string seed;
  std::unique_ptr<DevServerProcess> server;
  launcher l;  // last: its tasks end before the server and the folders go
};

TEST_F(DevserverRelease, FreshInstallAsThePageShowsIt) {
  clientdist::Manifest m = publish(releaseA(), "1.0.0");
  serve();
  std::optional<PageSteps> steps(l);
  {
    // Held, the task cannot move the view past its busy form yet.
    std::lock_guard lock(l.mu);
    ASSERT_EQ(l.beginReleaseLocked(releaseWorkMode::update), "");
    const releaseView& busy = l.releaseView;
    EXPECT_TRUE(busy.Busy);
    EXPECT_EQ(busy.Message, "正在讀取版本狀態…");
    EXPECT_FALSE(busy.Ready);
    EXPECT_EQ(busy.RealmState, "");
    EXPECT_EQ(busy.Version, "");
    EXPECT_EQ(busy.Progress, "");
    EXPECT_FALSE(busy.ProgressKnown);
    EXPECT_EQ(busy.ProgressPercent, 0);
    EXPECT_FALSE(l.manifest);
    EXPECT_EQ(l.beginReleaseLocked(releaseWorkMode::repair), "請等待目前操作完成或先關閉遊戲。");
  }
  releaseView v = waitIdle();
  // The download's own view is shown while a chunk is held back
  // (InterruptedDownload).
  EXPECT_TRUE(
      steps->inOrder({"正在讀取版本狀態…", "正在檢查磁碟空間與快取…", "正在校驗本機快取分塊…",
                      "正在校驗完整客戶端與啟動元件…", "客戶端檔案校驗完成。"}))
      << testing::PrintToString(steps->messages());
  steps.reset();

  EXPECT_TRUE(v.Ready) << v.Message;
  EXPECT_FALSE(v.Busy);
  EXPECT_EQ(v.Message, "下載與校驗完成，可以登入並啟動遊戲。");
  EXPECT_EQ(v.RealmState, "online");
  EXPECT_TRUE(v.Login);
  EXPECT_TRUE(v.Admission);
  EXPECT_TRUE(v.PreDownload);
  EXPECT_EQ(v.Version, "1.0.0");
  EXPECT_EQ(v.ReleaseIdentity, m.Identity);
  EXPECT_TRUE(v.ProgressKnown);
  EXPECT_EQ(v.ProgressPercent, 100);
  EXPECT_FALSE(v.VersionUpdate);
  ASSERT_TRUE(heldManifest());
  EXPECT_EQ(heldManifest()->Identity, m.Identity);
  EXPECT_EQ(stored(), envelopeOf(m)) << "the envelope as the route served it";
  EXPECT_EQ(dir.readFile("game/versions/" + m.Identity + "/Content/base.pak"),
            releaseA()["Content/base.pak"]);
  const std::string check = checkRecord();
  EXPECT_NE(check.find("\"Release\": \"" + m.Identity + "\""), std::string::npos) << check;
  EXPECT_NE(check.find("\"Ready\": true"), std::string::npos) << check;
  EXPECT_NE(check.find("\"Reason\": \"ready\""), std::string::npos) << check;

  // The realm answered: one status, one manifest, each chunk once, no channel.
  EXPECT_EQ(requestsSince(0, "/realm/v1/release").size(), 1u);
  EXPECT_EQ(requestsSince(0, "/webroot/manifests/").size(), 1u);
  EXPECT_TRUE(requestsSince(0, "/webroot/channel.json").empty());
  std::vector<std::string> chunks = chunkPathsSince(0);
  EXPECT_EQ(std::set<std::string>(chunks.begin(), chunks.end()), chunkPaths(m));
  EXPECT_EQ(chunks.size(), chunkPaths(m).size());
}

TEST_F(DevserverRelease, UpdateFromAToBFetchesOnlyWhatChanged) {
  clientdist::Manifest a = publish(releaseA(), "1.0.0");
  serve();
  ASSERT_TRUE(run(releaseWorkMode::update).Ready);
  EXPECT_EQ(stored(), envelopeOf(a));

  clientdist::Manifest b = publish(releaseB(), "1.1.0");
  const size_t mark = requests().size();
  releaseView v = run(releaseWorkMode::update);
  EXPECT_TRUE(v.Ready) << v.Message;
  EXPECT_EQ(v.Version, "1.1.0");
  EXPECT_EQ(v.ReleaseIdentity, b.Identity);
  EXPECT_EQ(stored(), envelopeOf(b));
  ASSERT_TRUE(heldManifest());
  EXPECT_EQ(heldManifest()->Identity, b.Identity);
  EXPECT_EQ(dir.readFile("game/versions/" + b.Identity + "/" + kEntry), releaseB()[kEntry]);
  std::set<std::string> onlyB = chunkPaths(b);
  for (const std::string& p : chunkPaths(a)) onlyB.erase(p);
  std::vector<std::string> fetched = chunkPathsSince(mark);
  EXPECT_FALSE(fetched.empty());
  for (const std::string& p : fetched) EXPECT_TRUE(onlyB.count(p)) << p << " is also A's";
  EXPECT_EQ(requestsSince(mark, "/webroot/manifests/" + a.Identity).size(), 0u)
      << "A's manifest comes from the stored file";
}

TEST_F(DevserverRelease, RepairRestoresADamagedFile) {
  clientdist::Manifest m = publish(releaseA(), "1.0.0");
  serve();
  ASSERT_TRUE(run(releaseWorkMode::update).Ready);
  const std::string pak = "game/versions/" + m.Identity + "/Content/base.pak";
  dir.writeFile(pak, "damaged");

  releaseView v = run(releaseWorkMode::check);
  EXPECT_FALSE(v.Ready);
  EXPECT_EQ(v.Message, kDownloadOrRepair);
  EXPECT_FALSE(heldManifest());
  EXPECT_NE(checkRecord().find("\"Ready\": false"), std::string::npos) << checkRecord();

  v = run(releaseWorkMode::repair);
  EXPECT_TRUE(v.Ready) << v.Message;
  EXPECT_EQ(dir.readFile(pak), releaseA()["Content/base.pak"]);
  EXPECT_NE(checkRecord().find("\"Ready\": true"), std::string::npos) << checkRecord();
  EXPECT_EQ(stored(), envelopeOf(m));
}

// A pause before any download: the run ends at once with the paused
// message, keeping only what it had learnt, and records no failure.
TEST_F(DevserverRelease, APauseBeforeTheDownloadEndsTheRunPaused) {
  clientdist::Manifest m = publish(releaseA(), "1.0.0");
  const std::string manifestPath = "/webroot/manifests/" + m.Identity + ".json";
  auto held = [](const std::string& path) {
    return "{\"path\": \"" + path + "\", \"delayMs\": 600000}";
  };
  struct Case {
    std::string name;
    std::string rules;  // devserver's
    std::string waitFor;
    std::string realmState;  // what the page keeps
  } cases[] = {
      {"reading the release status", held("/realm/v1/release"), "/realm/v1/release", ""},
      {"reading the routes' channel after the realm failed",
       "{\"path\": \"/realm/v1/release\", \"status\": 503}, " + held("/webroot/channel.json"),
       "/webroot/channel.json", ""},
      {"fetching the manifest", held(manifestPath), manifestPath, "online"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    serve({"--script", script(c.rules)});
    ASSERT_EQ(l.beginReleaseWork(releaseWorkMode::update), "");
    waitForRequest(c.waitFor);
    l.pauseDownload();
    releaseView v = waitIdle();
    EXPECT_EQ(v.Message, kPaused);
    EXPECT_EQ(v.RealmState, c.realmState);
    EXPECT_FALSE(v.Ready);
    EXPECT_FALSE(heldManifest());
    EXPECT_TRUE(chunkPathsSince(0).empty());
    EXPECT_FALSE(dir.exists("user/launcher-install-failure.json"));
  }
}

// What the page says for each state of the realm, the routes and the mode,
// each from an empty root.
TEST_F(DevserverRelease, WhatThePlayerSees) {
  clientdist::Manifest m = publish(releaseA(), "1.0.0");
  serve();
  const std::string open = statusText(m.Identity);
  const std::string missingRoute = server->info().Content + "/elsewhere";
  const std::string unreachableReady = "客戶端校驗完成，暫時無法連線至遊戲伺服器。";
  std::string oversize = open;
  oversize.insert(oversize.size() - 1, std::string(4097 - open.size(), ' '));
  ASSERT_EQ(oversize.size(), 4097u);

  struct Case {
    std::string name;
    std::optional<std::string> realm;    // the realm's status; none: it has none
    std::optional<std::string> channel;  // the routes' channel.json; none: 404
    bool firstRouteMissing;
    releaseWorkMode mode;
    // What the page shows and what was fetched.
    std::string message, realmState;
    bool ready, login, admission, manifestFetched, chunksFetched;
  };
  const std::vector<Case> cases = {
      {"login closed at the realm", statusText(m.Identity, true, false, true), open, false,
       releaseWorkMode::update, "下載與校驗完成，等待開放登入及入場。", "maintenance", true, false,
       true, true, true},
      {"realm without a status: the routes' channel, login and admission closed", std::nullopt,
       open, false, releaseWorkMode::update, unreachableReady, "unreachable", true, false, false,
       true, true},
      {"realm status of 4097 bytes counts as none", oversize, open, false, releaseWorkMode::update,
       unreachableReady, "unreachable", true, false, false, true, true},
      {"realm status naming no digest counts as none", statusText("XYZ"), open, false,
       releaseWorkMode::update, unreachableReady, "unreachable", true, false, false, true, true},
      {"channel on the second route only", std::nullopt, open, true, releaseWorkMode::update,
       unreachableReady, "unreachable", true, false, false, true, true},
      {"neither the realm nor a route", std::nullopt, std::nullopt, false, releaseWorkMode::update,
       "無法取得發行狀態，請稍後重新整理。", "unreachable", false, false, false, false, false},
      {"announced release on no route", statusText(std::string(64, 'e')), open, false,
       releaseWorkMode::update, "下載線路暫未提供本期簽名清單，請稍後重新整理。", "online", false,
       true, true, true, false},
      {"pre-download closed: update", statusText(m.Identity, false), open, false,
       releaseWorkMode::update, kDownloadClosed, "online", false, true, true, true, false},
      {"pre-download closed: repair", statusText(m.Identity, false), open, false,
       releaseWorkMode::repair, kDownloadClosed, "online", false, true, true, true, false},
      {"pre-download closed: check", statusText(m.Identity, false), open, false,
       releaseWorkMode::check, kDownloadClosed, "online", false, true, true, true, false},
      {"check of a missing client", open, open, false, releaseWorkMode::check, kDownloadOrRepair,
       "online", false, true, true, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.realm)
      dir.writeFile("status.json", *c.realm);
    else
      fs::remove(dir.join("status.json"));
    if (c.channel)
      dir.writeFile("tree/status.json", *c.channel);
    else
      fs::remove(dir.join("tree/status.json"));
    l.cfg.Mirrors = {server->info().Routes};
    if (c.firstRouteMissing) l.cfg.Mirrors.insert(l.cfg.Mirrors.begin(), missingRoute);
    const std::string root = dir.join("game-" + std::to_string(++n));
    {
      std::lock_guard lock(l.mu);
      l.installRoot = root;
    }
    fs::remove(storedPath());
    const size_t mark = requests().size();

    releaseView v = run(c.mode);
    EXPECT_EQ(v.Message, c.message);
    EXPECT_EQ(v.RealmState, c.realmState);
    EXPECT_EQ(v.Ready, c.ready);
    EXPECT_EQ(v.Login, c.login);
    EXPECT_EQ(v.Admission, c.admission);
    EXPECT_FALSE(v.Busy);
    EXPECT_EQ(bool(heldManifest()), c.ready);
    EXPECT_EQ(!requestsSince(mark, "/webroot/manifests/").empty(), c.manifestFetched);
    EXPECT_EQ(!chunkPathsSince(mark).empty(), c.chunksFetched);
    if (c.ready) {
      EXPECT_EQ(v.Version, "1.0.0");
      EXPECT_EQ(stored(), envelopeOf(m));
    }
    if (c.firstRouteMissing) {
      EXPECT_EQ(requestsSince(mark, "/elsewhere/channel.json").size(), 1u);
    }
    if (c.message == kDownloadClosed) {
      EXPECT_NE(checkRecord().find("\"InstallRoot\": \"" + root + "\""), std::string::npos);
      EXPECT_NE(checkRecord().find("\"Ready\": false"), std::string::npos);
    }
  }
}

// The stored manifest names the last release found ready, byte for byte as
// it was fetched or found: rewritten only when it differs from what the run
// used.
TEST_F(DevserverRelease, TheStoredManifestKeepsTheBytesTheRunUsed) {
  clientdist::Manifest m = publish(releaseA(), "1.0.0");
  serve();
  ASSERT_TRUE(run(releaseWorkMode::update).Ready);
  const std::string served = envelopeOf(m);
  // The same signed release in other bytes: JSON allows trailing white space.
  const std::string reencoded = served + "\n";
  ASSERT_TRUE(clientdist::Verify(reencoded, l.cfg.releaseKey));

  struct Case {
    std::string name;
    std::string storedBytes;
    bool realmAnswers;
    std::string want;  // the file after the run
    bool rewritten, fetched;
  } cases[] = {
      {"identical, realm answers", served, true, served, false, false},
      {"other bytes, realm answers: the stored envelope is the one used", reencoded, true,
       reencoded, false, false},
      {"identical, from the routes", served, false, served, false, true},
      {"other bytes, from the routes", reencoded, false, served, true, true},
      {"damaged", "{\"payload\": \"AAAA\", \"signature\": \"AAAA\"}", true, served, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.writeFile("user/launcher-installed-manifest229.json", c.storedBytes);
    if (c.realmAnswers)
      dir.writeFile("status.json", statusText(m.Identity));
    else
      fs::remove(dir.join("status.json"));
    const ino_t before = inodeOf(storedPath());
    const size_t mark = requests().size();
    releaseView v = run(releaseWorkMode::check);
    EXPECT_TRUE(v.Ready) << v.Message;
    EXPECT_EQ(stored(), c.want);
    EXPECT_EQ(inodeOf(storedPath()) != before, c.rewritten);
    EXPECT_EQ(requestsSince(mark, "/webroot/manifests/").size(), c.fetched ? 1u : 0u);
  }
}

// A portable launcher carries signed manifests beside itself: the run takes
// the local copy only when the realm answered, and with downloads closed a
// portable install still repairs itself from what it holds.
TEST_F(DevserverRelease, APortableLauncherUsesItsOwnManifestOnlyWithTheRealm) {
  clientdist::Manifest m = publish(releaseA(), "1.0.0");
  serve();
  // Other bytes than the route's, to tell the two sources apart.
  const std::string carried = envelopeOf(m) + "\n";
  dir.writeFile("portable/manifests/" + m.Identity + ".json", carried);
  l.cfg.Portable = true;
  l.cfg.portableBase = dir.join("portable");

  size_t mark = requests().size();
  releaseView v = run(releaseWorkMode::update);
  EXPECT_TRUE(v.Ready) << v.Message;
  EXPECT_EQ(stored(), carried);
  EXPECT_TRUE(requestsSince(mark, "/webroot/manifests/").empty());

  fs::remove(dir.join("status.json"));
  mark = requests().size();
  v = run(releaseWorkMode::check);
  EXPECT_TRUE(v.Ready) << v.Message;
  EXPECT_EQ(v.RealmState, "unreachable");
  EXPECT_EQ(requestsSince(mark, "/webroot/manifests/").size(), 1u) << "no portable copy first";
  EXPECT_EQ(stored(), envelopeOf(m));

  // Downloads closed: what the root itself holds still serves, nothing else.
  dir.writeFile("status.json", statusText(m.Identity, /*preDownload=*/false));
  fs::remove(dir.join("game/.ready/" + m.Identity + ".json"));
  mark = requests().size();
  v = run(releaseWorkMode::update);
  EXPECT_TRUE(v.Ready) << v.Message;
  EXPECT_TRUE(chunkPathsSince(mark).empty());

  dir.writeFile("game/versions/" + m.Identity + "/Content/base.pak", "damaged");
  mark = requests().size();
  v = run(releaseWorkMode::update);
  EXPECT_FALSE(v.Ready);
  EXPECT_TRUE(v.Message.starts_with("分塊 ")) << v.Message;
  EXPECT_TRUE(chunkPathsSince(mark).empty()) << "the transport refuses before connecting";
  EXPECT_NE(dir.readFile("user/launcher-install-failure.json").find("\"Cause\": \"download\""),
            std::string::npos);
}

// The stand-in game runs the installed entry: updates and repairs of that
// root wait until it has ended, while a check still tells the player what
// it found, and the same file run from elsewhere holds nothing up.
TEST_F(DevserverRelease, AGameRunningTheEntryHoldsOffUpdateAndRepair) {
  const std::string game = readAll(fakeGameBinary());
  ASSERT_FALSE(game.empty()) << "tools/fakegame is not built beside the tests";
  const std::string entry = "Bin/" + uniqueName("Client");
  const std::string renamed = "Bin/" + uniqueName("Renamed");
  Files files = {{entry, game}, {"Content/base.pak", testsupport::noise(3 * kChunk, "pak")}};
  const PublishOptions big{.entry = entry, .chunkSize = 1 << 20};
  clientdist::Manifest a = publish(files, "1.0.0", big);
  serve();
  ASSERT_TRUE(run(releaseWorkMode::update).Ready);

  files["readme.txt"] = "B";
  clientdist::Manifest b = publish(files, "1.1.0", big);
  Files movedEntry = {{renamed, game}, {"Content/base.pak", files["Content/base.pak"]}};
  clientdist::Manifest c = publish(movedEntry, "1.2.0", {.entry = renamed, .chunkSize = 1 << 20});

  const std::string gate = dir.join("gate");
  auto startGame = [&](const std::string& path) {
    auto child = platform::startProcess(path, "game", dir.path(),
                                        {"FAKEGAME_EXIT_WHEN=" + gate, "FAKEGAME_RUN_MS=0"});
    EXPECT_TRUE(child) << child.error().message();
    return child ? std::move(*child) : platform::ChildProcess{};
  };
  auto endGame = [&](platform::ChildProcess& child) {
    dir.writeFile("gate", "");
    auto code = platform::waitProcess(child);
    EXPECT_TRUE(code && *code == 0);
    fs::remove(gate);
  };
  const std::string installedA = dir.join("game/versions/" + a.Identity + "/" + entry);
  platform::ChildProcess running = startGame(installedA);

  struct Case {
    std::string name;
    const clientdist::Manifest& announced;
    releaseWorkMode mode;
    std::string want;
  } held[] = {
      {"update to a release with the same entry", b, releaseWorkMode::update, kGameHoldsFiles},
      {"update to a release whose entry moved: the base's entry counts", c, releaseWorkMode::update,
       kGameHoldsFiles},
      {"repair of the running release", a, releaseWorkMode::repair, kGameHoldsFiles},
      {"a check only looks", b, releaseWorkMode::check, kDownloadOrRepair},
  };
  for (const Case& k : held) {
    SCOPED_TRACE(k.name);
    dir.writeFile("status.json", statusText(k.announced.Identity));
    const size_t mark = requests().size();
    releaseView v = run(k.mode);
    EXPECT_EQ(v.Message, k.want);
    EXPECT_FALSE(v.Ready);
    EXPECT_EQ(v.ReleaseIdentity, k.announced.Identity);
    EXPECT_FALSE(heldManifest());
    EXPECT_TRUE(chunkPathsSince(mark).empty());
    EXPECT_EQ(stored(), envelopeOf(a));
    EXPECT_FALSE(dir.exists("user/launcher-install-failure.json"));
    EXPECT_FALSE(dir.exists("game/versions/" + k.announced.Identity + "/readme.txt"));
  }

  // The same file run from a folder outside the root's versions.
  endGame(running);
  dir.makeDir("elsewhere/Bin");
  fs::copy_file(installedA, dir.join("elsewhere/" + entry));
  running = startGame(dir.join("elsewhere/" + entry));
  dir.writeFile("status.json", statusText(b.Identity));
  releaseView v = run(releaseWorkMode::update);
  EXPECT_TRUE(v.Ready) << v.Message;
  EXPECT_EQ(v.ReleaseIdentity, b.Identity);
  endGame(running);

  // The running entry's file is replaced behind the game's back (the
  // kernel then names it "... (deleted)"): the game still runs from the
  // release folder, so a repair of it still waits.
  const std::string installedB = dir.join("game/versions/" + b.Identity + "/" + entry);
  running = startGame(installedB);
  dir.writeFile("game/versions/" + b.Identity + "/" + entry + ".new", "damaged", 0700);
  fs::rename(installedB + ".new", installedB);
  v = run(releaseWorkMode::repair);
  EXPECT_EQ(v.Message, kGameHoldsFiles);
  EXPECT_EQ(readAll(installedB), "damaged");

  // Once the game has ended the repair goes ahead.
  endGame(running);
  v = run(releaseWorkMode::repair);
  EXPECT_TRUE(v.Ready) << v.Message;
  EXPECT_TRUE(readAll(installedB) == game) << "the entry is restored";
}

// A repair that installs A, paused while one chunk is held back and then
// resumed, and the update to B; in each a chunk's transfer is cut after 1000
// bytes. The plain download asks for a cut chunk whole again; the
// three-route build's resumable one continues it with a range request, on
// the routes in the chosen route's order.
class InterruptedDownload : public DevserverRelease {
 protected:
  struct Seen {
    releaseView downloading;  // the page while the held chunk waits
    releaseView paused, view;
    std::vector<LoggedRequest> cut;    // the cut chunk's requests
    std::vector<std::string> resumed;  // chunks asked by the run after the pause
    std::vector<LoggedRequest> chunks, manifests;
  };

  // Who pauses and resumes the repair: the page, or the native shell.
  enum class Pauser { page, shell };

  // The repair of A (paused once), then the update to B.
  std::vector<Seen> runs(const std::vector<std::string>& hosts, Pauser by = Pauser::page) {
    clientdist::Manifest a = publish(releaseA(), "1.0.0");
    clientdist::Manifest b = publish(releaseB(), "1.1.0");
    const std::string cutA = "/webroot/chunks/" + a.Files[0].Chunks[1].SHA256.hex();
    const std::string heldA = "/webroot/chunks/" + a.Files[1].Chunks[0].SHA256.hex();
    const std::string cutB = "/webroot/chunks/" + b.Files[0].Chunks[1].SHA256.hex();
    EXPECT_FALSE(chunkPaths(a).count(cutB));
    auto cutRule = [](const std::string& path) {
      return "{\"server\": \"content\", \"path\": \"" + path +
             "\", \"cutAfterBytes\": 1000, \"times\": 1}";
    };
    const std::string holdRule =
        "{\"server\": \"content\", \"path\": \"" + heldA + "\", \"delayMs\": 600000, \"times\": 1}";
    serve({"--script", script(cutRule(cutA) + ", " + cutRule(cutB) + ", " + holdRule)}, hosts);
    if (!hosts.empty()) {
      l.cfg.Mirrors = {routeRoot(1), routeRoot(2), routeRoot(3)};
      l.selectedMirror = routeRoot(2);
    }
    std::vector<Seen> out(2);

    dir.writeFile("status.json", statusText(a.Identity));
    size_t mark = requests().size();
    EXPECT_EQ(l.beginReleaseWork(releaseWorkMode::repair), "");
    waitForRequest(heldA);
    waitCached(chunkPaths(a).size() - 1);
    out[0].downloading = l.uiSnapshot().Release;
    if (by == Pauser::shell) {
      EXPECT_EQ(l.nativeDownloadStage(), "repairing");
      EXPECT_EQ(l.pauseNativeDownload(), "");
    } else {
      l.pauseDownload();
    }
    out[0].paused = waitIdle();
    const size_t resumedFrom = requests().size();
    if (by == Pauser::shell) {
      EXPECT_EQ(l.nativeDownloadStage(), "paused");
      EXPECT_EQ(readLauncherSetting(marker()), "repairing") << "kept for a restart";
      EXPECT_EQ(l.resumeNativeDownload(), "");
      out[0].view = waitIdle();
      EXPECT_EQ(l.nativeDownloadStage(), "idle");
      EXPECT_FALSE(fs::exists(marker())) << "a ready repair needs no resume";
    } else {
      out[0].view = run(releaseWorkMode::repair);
    }
    out[0].resumed = chunkPathsSince(resumedFrom);
    out[0].cut = requestsSince(mark, cutA);
    out[0].chunks = requestsSince(mark, "/webroot/chunks/");
    out[0].manifests = requestsSince(mark, "/webroot/manifests/");
    EXPECT_EQ(dir.readFile("game/versions/" + a.Identity + "/" + kEntry), releaseA()[kEntry]);
    EXPECT_EQ(out[0].resumed, std::vector<std::string>{heldA}) << "verified chunks are kept";

    dir.writeFile("status.json", statusText(b.Identity));
    mark = requests().size();
    out[1].view = run(releaseWorkMode::update);
    out[1].cut = requestsSince(mark, cutB);
    out[1].chunks = requestsSince(mark, "/webroot/chunks/");
    out[1].manifests = requestsSince(mark, "/webroot/manifests/");
    EXPECT_EQ(dir.readFile("game/versions/" + b.Identity + "/" + kEntry), releaseB()[kEntry]);
    return out;
  }

  std::string marker() const {
    std::lock_guard lock(l.mu);
    return l.nativeDownloadMarker();
  }

  // Waits until n verified chunks lie in the root's cache.
  void waitCached(size_t n) const {
    for (int i = 0; i < 60000; ++i) {
      size_t cached = 0;
      if (fs::exists(dir.join("game/.chunks")))
        for (const auto& e : fs::directory_iterator(dir.join("game/.chunks")))
          cached += e.is_regular_file() && e.path().filename().string().size() == 64;
      if (cached >= n) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "fewer than " << n << " chunks ever came";
  }
};

TEST_F(InterruptedDownload, ThePlainBuildKeepsVerifiedChunksAndFetchesACutOneWhole) {
  const std::vector<Seen> seen = runs({});
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.view.Ready) << s.view.Message;
    EXPECT_GE(s.cut.size(), 2u);
    for (const LoggedRequest& r : s.chunks) EXPECT_EQ(r.header("Range"), "") << r.Path;
  }
  const releaseView& d = seen[0].downloading;
  EXPECT_TRUE(d.Busy);
  EXPECT_EQ(d.Message, "正在下載或沿用已校驗的分塊…");
  EXPECT_TRUE(d.Progress.starts_with("處理更新分塊 · ")) << d.Progress;
  EXPECT_TRUE(d.ProgressKnown);
  EXPECT_GT(d.ProgressPercent, 0);
  EXPECT_LT(d.ProgressPercent, 100);
  EXPECT_EQ(d.RealmState, "online") << "the run's realm details stay on the page";
  EXPECT_EQ(d.DownloadRoute, "");
  EXPECT_EQ(seen[0].paused.Message, kPaused);
}

// The shell's pause and resume: the paused page keeps the last progress line
// shown, the marker outlives the run, and the resumed repair ends it.
TEST_F(InterruptedDownload, TheShellPausesAndResumesTheRepair) {
  l.nativeMode = true;
  const std::vector<Seen> seen = runs({}, Pauser::shell);
  const releaseView& paused = seen[0].paused;
  EXPECT_EQ(paused.Message, kPaused);
  EXPECT_FALSE(paused.Ready);
  EXPECT_EQ(paused.RealmState, "online");
  EXPECT_EQ(paused.Version, "1.0.0");
  EXPECT_TRUE(paused.ProgressKnown);
  EXPECT_EQ(paused.Progress, seen[0].downloading.Progress);
  EXPECT_EQ(paused.ProgressPercent, seen[0].downloading.ProgressPercent);
  for (const Seen& s : seen) EXPECT_TRUE(s.view.Ready) << s.view.Message;
  std::lock_guard lock(l.mu);
  ASSERT_TRUE(l.installed254.manifest);
  EXPECT_EQ(l.installed254.manifest->Version, "1.1.0");
  EXPECT_EQ(l.installed254.root, l.installRoot);
}

TEST_F(InterruptedDownload, TheThreeRouteBuildResumesACutChunkOnTheNextRoute) {
  BuildSettings three = testsupport::plainRouteBuild();
  three.vhmManaged = "1";
  three.vhmThreeRoutes = "1";
  three.launcherSequence = "250";
  three.route1Host = "r1.dg.test";
  three.route2Host = "r2.dg.test";
  three.route3Host = "r3.dg.test";
  ScopedBuildSettings scoped(three);
  ASSERT_TRUE(vhmThreeRoutesEnabled());
  ASSERT_FALSE(threeUpdates251());
  const std::vector<std::string> hosts = {three.route1Host, three.route2Host, three.route3Host};

  const std::vector<Seen> seen = runs(hosts);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "repair" : "update");
    const Seen& s = seen[i];
    EXPECT_TRUE(s.view.Ready) << s.view.Message;
    EXPECT_EQ(s.view.DownloadRoute, "");
    ASSERT_GE(s.cut.size(), 2u);
    EXPECT_EQ(s.cut[0].Host, three.route2Host) << "the chosen route first";
    const std::string range = s.cut.back().header("Range");
    EXPECT_TRUE(range.starts_with("bytes=") && range != "bytes=0-") << range;
    ASSERT_FALSE(s.manifests.empty());
    EXPECT_EQ(s.manifests[0].Host, three.route2Host);
    for (const LoggedRequest& r : s.chunks)
      EXPECT_TRUE(std::find(hosts.begin(), hosts.end(), r.Host) != hosts.end()) << r.Host;
  }
  // The page names the route the chunks come from.
  const releaseView& d = seen[0].downloading;
  std::vector<std::string> labels;
  for (int n = 1; n <= 3; ++n) labels.push_back(vhmGameRouteLabel(routeRoot(n)));
  EXPECT_TRUE(std::find(labels.begin(), labels.end(), d.DownloadRoute) != labels.end())
      << d.DownloadRoute;
  EXPECT_EQ(d.Message, "正在下載 · " + d.DownloadRoute);
  EXPECT_TRUE(d.Progress.starts_with("處理更新分塊 · ")) << d.Progress;
  EXPECT_EQ(seen[0].paused.Message, kPaused);
}

// Above sequence 250 a three-route build keeps a verified client usable
// while the realm is away, and otherwise takes the release from two routes
// that agree.
TEST_F(DevserverRelease, TheThreeUpdatesBuildKeepsTheClientWhileTheRealmIsAway) {
  BuildSettings three = testsupport::plainRouteBuild();
  three.vhmManaged = "1";
  three.vhmThreeRoutes = "1";
  three.launcherSequence = "251";
  three.route1Host = "r1.dg.test";
  three.route2Host = "r2.dg.test";
  three.route3Host = "r3.dg.test";
  ScopedBuildSettings scoped(three);
  ASSERT_TRUE(threeUpdates251());
  clientdist::Manifest m = publish(releaseA(), "1.0.0");
  serve({}, {three.route1Host, three.route2Host, three.route3Host});
  l.selectedMirror = routeRoot(3);
  ASSERT_TRUE(run(releaseWorkMode::update).Ready);
  ASSERT_FALSE(requestsSince(0, "/webroot/manifests/").empty());
  EXPECT_EQ(requestsSince(0, "/webroot/manifests/")[0].Host, three.route3Host);

  fs::remove(dir.join("status.json"));
  const std::string pak = "versions/" + m.Identity + "/Content/base.pak";
  struct Case {
    std::string name;
    std::string root;
    std::function<void()> before;
    bool ready;
    std::string message;
    bool routesAsked;
  } cases[] = {
      {"a verified client", "game", [] {}, true, "客戶端校驗完成，暫時無法連線至遊戲伺服器。",
       false},
      {"a damaged client with its receipt", "game", [&] { dir.writeFile("game/" + pak, "x"); },
       false, "無法連線至遊戲伺服器，已保留現有遊戲，連線恢復後會重新確認版本。", false},
      {"no client: two routes agree on the release", "fresh", [] {}, true,
       "客戶端校驗完成，暫時無法連線至遊戲伺服器。", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    {
      std::lock_guard lock(l.mu);
      l.installRoot = dir.join(c.root);
    }
    const size_t mark = requests().size();
    releaseView v = run(releaseWorkMode::update);
    EXPECT_EQ(v.Ready, c.ready);
    EXPECT_EQ(v.Message, c.message);
    EXPECT_EQ(v.RealmState, "unreachable");
    EXPECT_FALSE(v.Login);
    EXPECT_EQ(!requestsSince(mark, "/webroot/").empty(), c.routesAsked);
    if (c.routesAsked) {
      EXPECT_GE(requestsSince(mark, "/webroot/channel.json").size(), 2u);
    }
  }
}

// ---- existing install discovery in a run -------------------------------------

// A fixed drive inside the test folder, so discovery's fixed places and its
// drive scan look only there.
class DiscoveryRun : public DevserverRelease {
 protected:
  void SetUp() override {
    DevserverRelease::SetUp();
    dir.makeDir("drive");
    l.discoverySources.mounts = [this] {
      return std::vector<platform::MountPoint>{{"/", "overlay", "overlay"},
                                               {dir.join("drive"), "ext4", "/dev/sda1"}};
    };
    l.discoverySources.localAppData = [this] { return dir.join("appdata"); };
    l.discoverySources.registry = std::make_shared<platform::FileRegistryReader>(dir.join("reg"));
  }

  // Installs the announced release into root with the launcher itself, then
  // gives the launcher back its empty current root and no stored manifest.
  void installInto(const std::string& root) {
    const std::string current = l.installRoot;
    l.installRoot = root;
    ASSERT_TRUE(run(releaseWorkMode::update).Ready);
    l.installRoot = current;
    fs::remove(storedPath());
    fs::remove(dir.join("user/launcher-install-check214.json"));
    std::lock_guard lock(l.mu);
    l.pauseVersionMaintenanceLocked();
    l.versionMaintenance.reset();
  }
};

TEST_F(DiscoveryRun, FindsAnotherInstallAndMovesTheRootThere) {
  const std::string current = dir.join("drive/current");
  l.installRoot = current;
  clientdist::Manifest a = publish(releaseA(), "1.0.0");
  serve();
  const std::string olderRoot = dir.join("drive/VHMGO/Game");
  installInto(olderRoot);
  // A's signed manifest beside the older install, where discovery looks.
  dir.writeFile("drive/VHMGO/manifests/" + a.Identity + ".json", envelopeOf(a));
  clientdist::Manifest b = publish(releaseB(), "1.1.0");
  const std::string sameRoot = dir.join("drive/Veyrholm-QJ版");
  installInto(sameRoot);

  // The announced release elsewhere: the run ends ready in that root.
  releaseView v = discoveryRun();
  EXPECT_TRUE(v.Ready) << v.Message;
  EXPECT_EQ(v.ReleaseIdentity, b.Identity);
  EXPECT_EQ(l.uiSnapshot().InstallRoot, sameRoot);
  EXPECT_EQ(readLauncherSetting(dir.join("user/launcher-install-location.json")), sameRoot);
  EXPECT_EQ(stored(), envelopeOf(b));
  EXPECT_NE(checkRecord().find("\"InstallRoot\": \"" + sameRoot + "\""), std::string::npos);
  {
    std::lock_guard lock(l.mu);
    ASSERT_TRUE(l.manifest);
    EXPECT_EQ(l.manifest->Identity, b.Identity);
    EXPECT_FALSE(l.versionMaintenance) << "a found install arms no maintenance";
  }

  // Only the older release elsewhere: the page says it will be reused and
  // the update starts from it.
  fs::remove_all(sameRoot);
  fs::remove(storedPath());
  l.installRoot = current;
  v = discoveryRun();
  EXPECT_FALSE(v.Ready);
  EXPECT_TRUE(v.VersionUpdate);
  EXPECT_EQ(v.Message, "已找到舊版 VHM 遊戲，將沿用現有檔案。");
  EXPECT_EQ(l.uiSnapshot().InstallRoot, olderRoot);
  EXPECT_EQ(stored(), envelopeOf(a)) << "the older release's own bytes";
  const std::string check = checkRecord();
  EXPECT_NE(check.find("\"InstallRoot\": \"" + olderRoot + "\""), std::string::npos) << check;
  EXPECT_NE(check.find("\"Release\": \"" + a.Identity + "\""), std::string::npos) << check;
  EXPECT_NE(check.find("\"Ready\": true"), std::string::npos) << check;
  {
    std::lock_guard lock(l.mu);
    EXPECT_FALSE(l.manifest);
    EXPECT_EQ(l.installed254.root, olderRoot);
    ASSERT_TRUE(l.installed254.manifest);
    EXPECT_EQ(l.installed254.manifest->Identity, a.Identity);
  }
  v = run(releaseWorkMode::update);
  EXPECT_TRUE(v.Ready) << v.Message;
  EXPECT_TRUE(fs::exists(olderRoot + "/versions/" + b.Identity));
}

TEST_F(DiscoveryRun, APauseWhileSearchingEndsPausedWithoutARootSwitch) {
  // The current root holds A, whose manifest only the routes have; the
  // realm announces B, so discovery asks the routes for A's manifest.
  const std::string current = dir.join("drive/Veyrholm-QJ版");
  l.installRoot = current;
  clientdist::Manifest a = publish(releaseA(), "1.0.0");
  serve();
  ASSERT_TRUE(run(releaseWorkMode::update).Ready);
  publish(releaseB(), "1.1.0");
  fs::remove(storedPath());
  fs::remove(dir.join("user/launcher-install-check214.json"));
  fs::remove(dir.join("user/launcher-install-location.json"));
  {
    std::lock_guard lock(l.mu);
    l.pauseVersionMaintenanceLocked();
    l.versionMaintenance.reset();
  }
  // That answer is held back far longer than the test runs.
  const std::string held = "/webroot/manifests/" + a.Identity + ".json";
  server.reset();
  serve({"--script",
         script("{\"server\": \"content\", \"path\": \"" + held + "\", \"delayMs\": 600000}")});

  {
    std::lock_guard lock(l.mu);
    ASSERT_EQ(l.beginReleaseLockedWithMaintenance(releaseWorkMode::check, true, true), "");
  }
  waitForRequest(held);
  EXPECT_EQ(l.uiSnapshot().Release.Message, "正在尋找並校驗已安裝的 VHM 遊戲…");
  const auto paused = std::chrono::steady_clock::now();
  l.pauseDownload();
  releaseView v = waitIdle();
  // Ended by the pause, not by the search's own 9-second budget for fetches.
  EXPECT_LT(std::chrono::steady_clock::now() - paused, 9s);
  EXPECT_EQ(v.Message, kPaused);
  EXPECT_FALSE(v.Ready);
  EXPECT_FALSE(v.VersionUpdate);
  EXPECT_FALSE(v.discovered);
  EXPECT_EQ(l.uiSnapshot().InstallRoot, current);
  EXPECT_FALSE(dir.exists("user/launcher-install-location.json"));
  EXPECT_EQ(stored(), "<none>");
  EXPECT_EQ(checkRecord(), "<none>") << "the run ended before its check was recorded";
  EXPECT_FALSE(heldManifest());
  {
    std::lock_guard lock(l.mu);
    EXPECT_FALSE(l.installed254.manifest);
    EXPECT_FALSE(l.versionMaintenance);
  }
  EXPECT_TRUE(chunkPathsSince(0).empty());
}

}  // namespace
}  // namespace duskgate
