// The bridge session driven as the native shell drives it: command frames
// written into a pipe, every frame the session writes read from another,
// ticks given by hand. The realm is a loopback test server that knows no
// release, so the first check ends without a ready client.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "duskgate179/launcher.h"
#include "duskgate179/native/bridge_frames.h"
#include "duskgate179/native/bridge_session.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "duskgate179/startup/routes.h"
#include "duskgate179/startup/settings.h"
#include "platform/fd_stream.h"
#include "support/https_test_server.h"
#include "support/launcher_config_fixture.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

namespace duskgate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Frame = std::vector<std::string>;
using Frames = std::vector<Frame>;

// What follows them must come in threes, one group for each route, so a state frame's size is 18
// plus a multiple of 3.
constexpr size_t kStateItems = 18;  // the kind and the 17 items before the routes

// Makes the length by hand, so that a test can announce one that is zero, odd, too large or larger
// than the bytes that follow.
std::string lengthField(uint32_t n) {
  return {char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(n >> 24)};
}

std::string frameOf(const Frame& items) {
  std::string out;
  base::StringWriter w(out);
  EXPECT_FALSE(writeNativeFrame(w, items));
  return out;
}

// A frame of raw UTF-16 code units, valid or not.
std::string unitsFrame(std::u16string_view units) {
  std::string body;
  for (char16_t u : units) {
    body.push_back(char(u & 0xFF));
    body.push_back(char(u >> 8));
  }
  return lengthField(uint32_t(body.size())) + body;
}

std::vector<std::string> kinds(const Frames& frames) {
  std::vector<std::string> out;
  for (const Frame& f : frames) out.push_back(f.at(0));
  return out;
}

// The session's output, read with a bound so that a silent session fails
// the test instead of hanging it.
class FrameSource {
 public:
  // Borrows fd, which has to stay open for as long as frames are read. Bytes that make no whole
  // frame yet wait in buf_ between calls, so a frame may arrive in pieces and several may arrive
  // at once.
  explicit FrameSource(int fd) : fd_(fd) {}

  // The next frame; none (a test failure) after 20 s of silence or at the end.
  std::optional<Frame> next() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      // What is already in buf_ is used before waiting for more, so frames received ahead of the
      // output's end are still delivered after it.
      if (auto f = take()) return f;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms || !fill(int(left.count()))) {
        ADD_FAILURE() << "no frame from the session";
        return std::nullopt;
      }
    }
  }

  // Frames up to and including the first of kind.
  Frames until(const std::string& kind) {
    Frames out;
    while (auto f = next()) {
      out.push_back(*f);
      if ((*f)[0] == kind) break;
    }
    return out;
  }

  // Every frame written so far.
  Frames drain() {
    // Empties the pipe without waiting and then decodes. The list is complete only if the session
    // has finished writing, so callers tick first or wait for the session's end; a partial frame
    // stays in buf_.
    while (fill(0)) {
    }
    Frames out;
    while (auto f = take()) out.push_back(*f);
    return out;
  }

  // True when the output has ended with nothing left over.
  bool ended() {
    while (fill(0)) {
    }
    return eof_ && buf_.empty();
  }

 private:
  // Reads what is there within ms; false when nothing came.
  bool fill(int ms) {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    // A closed write end also wakes poll; read then gives 0 and sets eof_. A timeout leaves eof_
    // alone, so a later call can still succeed.
    if (::poll(&p, 1, ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, size_t(n));
    return true;
  }

  std::optional<Frame> take() {
    if (buf_.size() < 4) return std::nullopt;
    // The uint8_t casts stop a char of 0x80 or more from being sign-extended over the other bytes:
    // FE FF 00 00 has to give 65534.
    uint32_t n = uint8_t(buf_[0]) | uint32_t(uint8_t(buf_[1])) << 8 |
                 uint32_t(uint8_t(buf_[2])) << 16 | uint32_t(uint8_t(buf_[3])) << 24;
    // Decoding starts only with the whole frame in hand, so an error from readNativeFrame means a
    // malformed frame and not a short one. Where size_t has 64 bits, the cast keeps 4 + n from
    // wrapping.
    if (buf_.size() < 4 + size_t(n)) return std::nullopt;
    base::StringReader r(std::string_view(buf_).substr(0, 4 + n));
    auto items = readNativeFrame(r);
    buf_.erase(0, 4 + n);
    EXPECT_TRUE(items) << items.error().message();
    if (!items) return std::nullopt;
    return *items;
  }

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// Every file below root with its size and modification time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> treeOf(const std::string& root) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Directories are listed too, with size 0. Their modification times change when an entry is
    // added or removed, so a file that was created and deleted again can still show up.
    uintmax_t size = e.is_regular_file() ? e.file_size() : 0;
    out[e.path().string()] = {size, e.last_write_time()};
  }
  return out;
}

class BridgeSession : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write into a closed pipe fails with an error; otherwise the signal
  // would end the whole test program. AFailedWriteEndsTheSessionWithTheWriteError depends on this.
  BridgeSession() : settings_(testsupport::plainRouteBuild()) { ::signal(SIGPIPE, SIG_IGN); }

  // Builds a launcher whose data folder is user and whose install root, game, is set but not
  // created. The cfg fields are filled before remote() makes a realm from them. The download
  // client is given the test server's CA directly, and the launcher shares root_, so cancelling
  // root_ reaches a running session.
  void SetUp() override {
    auto keys = base::ed25519Generate();
    ASSERT_TRUE(keys) << keys.error().message();
    tmp_.writeFile("ca.pem", server_.certs().caPem);
    tmp_.makeDir("user");
    l_.cfg.Server = server_.baseURL();
    l_.cfg.TrustedCA = tmp_.join("ca.pem");
    l_.cfg.UserDir = tmp_.join("user");
    l_.cfg.InstallRoot = tmp_.join("game");
    l_.cfg.releaseKey = keys->publicKey;
    l_.cfg.Mirrors = {server_.baseURL() + "/r"};
    auto realm = remote(l_.cfg);
    ASSERT_TRUE(realm) << realm.error().message();
    l_.realm = *realm;
    auto client = net::HttpsClient::create(testsupport::trustingTestCa(server_.certs().caPem));
    ASSERT_TRUE(client) << client.error().message();
    l_.downloadClient = *client;
    l_.ctx = root_;
    l_.nativeSchedule.clock = &clock_;
  }

  // A session whose result was already taken is no longer valid() and needs nothing more.
  // Otherwise closing the input must end it; if that fails, root_ is cancelled so that get() can
  // return. A test that leaves l_.running or l_.starting set would keep the session waiting here
  // until the time runs out.
  void TearDown() override {
    if (!session_.valid()) return;
    closeInput();
    if (session_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end with its input";
      root_.cancel();
    }
    (void)session_.get();
  }

  // Starts the session on its own thread over two fresh pipes.
  void start() {
    // The Fd members own all four pipe ends, while the reader, the writer and the FrameSource work
    // on the bare descriptors. A second call replaces the pipes, so it may come only after the
    // earlier session has ended.
    auto in = platform::makePipe();
    auto out = platform::makePipe();
    ASSERT_TRUE(in && out);
    toSession_ = std::move(in->writeEnd);
    sessionIn_ = std::move(in->readEnd);
    fromSession_ = std::move(out->readEnd);
    sessionOut_ = std::move(out->writeEnd);
    auto reader = platform::StoppableFdReader::make(sessionIn_.get());
    ASSERT_TRUE(reader);
    input_ = std::move(*reader);
    output_.emplace(sessionOut_.get());
    frames_.emplace(fromSession_.get());
    NativeBridgeOptions options;
    options.ticker = ticker_;
    // Lets the session break off a read that is blocked on an open pipe. A raw pointer is enough
    // because input_ stays until the session is over.
    options.stopInput = [in = input_.get()] { in->stop(); };
    // launch::async matters: a deferred call would run only inside get(), and the tests would wait
    // for frames that no thread is writing.
    session_ = std::async(std::launch::async, [this, options] {
      return runNativeBridgeSession(l_, *input_, *output_, options);
    });
  }

  // Starts the session and lets the first check end: the frames of the
  // first state and of the first idle one.
  Frames startIdle() {
    // The first state is awaited before waitIdle(), which could otherwise look at the launcher
    // before the session has started any work. The tick then makes the session publish what the
    // check changed.
    start();
    Frames out = frames_->until("state");
    waitIdle();
    ticker_->tick();
    for (Frame& f : frames_->drain()) out.push_back(std::move(f));
    return out;
  }

  void waitIdle() {
    // 4000 turns of 5 ms make about 20 s. The lock is dropped before each sleep, because the work
    // being waited for has to be able to take it.
    for (int i = 0; i < 4000; ++i) {
      {
        std::lock_guard lock(l_.mu);
        if (!l_.releaseView.Busy && !l_.stopDownload) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "release work never ended";
  }

  void send(const std::string& bytes) {
    platform::FdWriter w(toSession_.get());
    ASSERT_FALSE(w.write(bytes));
  }
  void send(const Frame& items) { send(frameOf(items)); }

  // Sends a command and returns its reply message, checking that the next
  // frame is its result.
  std::string command(const Frame& items) {
    // Any frame still unread would be taken for the reply, so earlier ones must be drained first;
    // after a command that changes the state, call settle() before the next one.
    send(items);
    auto f = frames_->next();
    if (!f) return "<no frame>";
    EXPECT_EQ(f->at(0), "result");
    EXPECT_EQ(f->size(), 3u);
    EXPECT_EQ(f->at(1), items.at(0));
    return f->size() == 3 ? f->at(2) : "<bad result>";
  }

  // The frames written after what was read so far: a tick is handled after
  // the event in hand, so the frames that event caused are all out.
  Frames settle() {
    ticker_->tick();
    return frames_->drain();
  }

  void closeInput() { toSession_.reset(); }

  // The session's result once it ended, failing after 20 s.
  base::Error sessionResult() {
    if (session_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      root_.cancel();
    }
    // get() uses the future up, so this may be called once per session; TearDown() then finds the
    // future invalid and skips it.
    return session_.get();
  }

  // Only for a session whose result has not been taken, since wait_for needs a valid future.
  bool sessionEnded() { return session_.wait_for(0ms) == std::future_status::ready; }

  // The last state frame in frames, or an empty one.
  static Frame lastState(const Frames& frames) {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
      if ((*it)[0] == "state") return *it;
    return {};
  }

  ScopedBuildSettings settings_;
  testsupport::TempDir tmp_;
  testsupport::HttpsTestServer server_;
  base::FakeClock clock_;
  base::Context root_ = base::Context::background().withCancel();
  std::shared_ptr<ManualTicker> ticker_ = std::make_shared<ManualTicker>();
  platform::Fd toSession_, sessionIn_, fromSession_, sessionOut_;
  std::unique_ptr<platform::StoppableFdReader> input_;
  std::optional<platform::FdWriter> output_;
  std::optional<FrameSource> frames_;
  launcher l_;
  // Last: the session ends before the launcher and the pipes go.
  std::future<base::Error> session_;
};

TEST_F(BridgeSession, FirstPublishSendsEachKindOnceThenAQuietTickSendsNothing) {
  start();
  Frames first = frames_->until("state");
  EXPECT_EQ(kinds(first),
            (std::vector<std::string>{"realms", "installed-versions", "operations", "state"}));
  Frame state = first.back();
  ASSERT_GE(state.size(), kStateItems);
  EXPECT_EQ((state.size() - kStateItems) % 3, 0u);
  EXPECT_EQ(state[7], "true") << "in bridge mode the root counts as confirmed";
  EXPECT_EQ(state[13], tmp_.join("game"));
  EXPECT_EQ(first[2].size(), 4u);

  waitIdle();
  ticker_->tick();
  // The end of the check is published on this tick, and item 1 is now false. The two ticks after
  // it find the same content and must stay silent.
  Frames idle = frames_->drain();
  ASSERT_FALSE(idle.empty());
  EXPECT_EQ(lastState(idle).at(1), "false");
  ticker_->tick();
  ticker_->tick();
  EXPECT_TRUE(frames_->drain().empty()) << "nothing changed, nothing is sent";
  {
    std::lock_guard lock(l_.mu);
    EXPECT_TRUE(l_.nativeMode);
    EXPECT_TRUE(l_.installConfirmed);
  }
}

TEST_F(BridgeSession, ASavedLocationOutsideTheDataFolderBecomesTheRoot) {
  const std::string saved = tmp_.join("elsewhere/game");
  // Saved before start(), because the location is taken up when the session starts. The folder
  // itself does not exist, and that is no obstacle.
  ASSERT_FALSE(saveLauncherSetting(tmp_.join("user/launcher-install-location.json"), saved));
  start();
  Frame state = lastState(frames_->until("state"));
  ASSERT_GE(state.size(), kStateItems);
  EXPECT_EQ(state[13], saved);
}

TEST_F(BridgeSession, ASavedLocationInsideTheDataFolderIsIgnored) {
  ASSERT_FALSE(saveLauncherSetting(tmp_.join("user/launcher-install-location.json"),
                                   tmp_.join("user/game")));
  start();
  Frame state = lastState(frames_->until("state"));
  ASSERT_GE(state.size(), kStateItems);
  EXPECT_EQ(state[13], tmp_.join("game"));
}

TEST_F(BridgeSession, ARouteChangeSendsTheWholeStateAfterItsResult) {
  Frame before = lastState(startIdle());
  ASSERT_GT(before.size(), kStateItems);
  EXPECT_EQ(command({"route", "0"}), "");
  Frames after = settle();
  // One changed route item is enough to send the full frame again, and just the part after the
  // first 18 items may differ.
  ASSERT_EQ(kinds(after), std::vector<std::string>{"state"});
  Frame state = after[0];
  ASSERT_EQ(state.size(), before.size());
  EXPECT_TRUE(std::equal(state.begin(), state.begin() + kStateItems, before.begin()));
  EXPECT_NE(state, before) << "a route's Selected item changed";
  // The same choice again changes nothing.
  EXPECT_EQ(command({"route", "0"}), "");
  EXPECT_TRUE(settle().empty());
}

TEST_F(BridgeSession, RepliesComeInTheOrderOfTheCommands) {
  startIdle();
  // All four frames go out in one write, so the session has to split them itself. Frames of other
  // kinds may appear between the results and are skipped.
  send(frameOf({"pause"}) + frameOf({"nope", "x"}) + frameOf({"route", "7"}) + frameOf({"resume"}));
  std::vector<Frame> results;
  while (results.size() < 4) {
    auto f = frames_->next();
    if (!f) break;
    if ((*f)[0] == "result") results.push_back(*f);
  }
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], (Frame{"result", "pause", "目前沒有可暫停的下載或修復。"}));
  EXPECT_EQ(results[1], (Frame{"result", "nope", std::string(kBridgeUnknownCommand)}));
  EXPECT_EQ(results[2][1], "route");
  EXPECT_NE(results[2][2], "");
  EXPECT_EQ(results[3], (Frame{"result", "resume", "目前沒有可繼續的下載或修復。"}));
}

TEST_F(BridgeSession, TheReadyCheckFollowsTheFirstStateOnlyAndNativeReadyRetriesTheAck) {
  std::atomic<int> calls = 0;
  // Set before start(). The first call fails and leaves the acknowledgement pending, the second
  // succeeds and clears it, and the third native-ready is answered without a call, which is why
  // calls ends at 2.
  l_.cfg.nativeUpdateAck242 = [&calls]() -> base::Error {
    if (++calls == 1) return base::newError("not yet");
    return {};
  };
  start();
  Frames first = frames_->until("state");
  auto check = frames_->next();
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, (Frame{"native-ready-check"}));
  EXPECT_EQ(command({"native-ready"}), std::string(kBridgeReadyAckFailed));
  EXPECT_EQ(command({"native-ready"}), "");
  EXPECT_EQ(command({"native-ready"}), "") << "nothing pending any more";
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(command({"native-ready", "again"}), std::string(kBridgeUnknownCommand));

  waitIdle();
  ticker_->tick();
  Frames later = frames_->drain();
  EXPECT_FALSE(later.empty());
  for (const Frame& f : later) EXPECT_NE(f[0], "native-ready-check");
}

TEST_F(BridgeSession, NoReadyCheckWithoutAPendingAcknowledgement) {
  Frames frames = startIdle();
  for (const Frame& f : frames) EXPECT_NE(f[0], "native-ready-check");
  EXPECT_EQ(command({"native-ready"}), "");
}

// The acknowledgement of this program's own update waits for a state frame
// that shows a ready client of a reachable realm, then runs once.
TEST_F(BridgeSession, ThePendingUpdateAckRunsOnceAtTheFirstReadyReachableState) {
  int calls = 0;
  l_.pendingUpdateAck = [&calls]() -> base::Error {
    ++calls;
    return {};
  };
  startIdle();
  EXPECT_EQ(calls, 0) << "the first check found no ready client";
  // Each call passes a different message, so a changed state frame is due whatever the other two
  // values do, and the non-empty result shows that the acknowledgement had its chance to run. A
  // realm in maintenance counts as reachable here.
  auto show = [&](bool ready, const std::string& realmState, const std::string& message) {
    {
      std::lock_guard lock(l_.mu);
      l_.releaseView.Ready = ready;
      l_.releaseView.RealmState = realmState;
      l_.releaseView.Message = message;
    }
    ticker_->tick();
    return frames_->drain();
  };
  EXPECT_FALSE(show(true, "unreachable", "a").empty());
  EXPECT_FALSE(show(false, "online", "b").empty());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(show(true, "maintenance", "c").empty());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(show(true, "online", "d").empty());
  EXPECT_EQ(calls, 1) << "run once, then cleared";
}

TEST_F(BridgeSession, AFailedUpdateAckEndsTheSessionWithItsError) {
  l_.pendingUpdateAck = [] { return base::newError("acknowledgement refused"); };
  startIdle();
  {
    std::lock_guard lock(l_.mu);
    l_.releaseView.Ready = true;
    l_.releaseView.RealmState = "online";
  }
  ticker_->tick();
  base::Error err = sessionResult();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "acknowledgement refused");
}

TEST_F(BridgeSession, LinksAreSentOnceAndOnlyWhenSet) {
  l_.cfg.controlLinks = {"https://site.example/", ""};
  Frames frames = startIdle();
  int links = 0;
  for (const Frame& f : frames) {
    if (f[0] == "player-links") {
      ++links;
      EXPECT_EQ(f, (Frame{"player-links", "https://site.example/", ""}));
    }
  }
  EXPECT_EQ(links, 1);
}

TEST_F(BridgeSession, AManagedBuildSendsTheUpdateAndAnEmptyAnnouncementsFrameOnce) {
  BuildSettings managed = testsupport::plainRouteBuild();
  managed.vhmManaged = "1";
  // Has to be in force before startIdle(), since launcher-update is the very first frame the
  // session sends, ahead of the state.
  ScopedBuildSettings scoped(managed);
  Frames frames = startIdle();
  int updates = 0, announcements = 0;
  for (const Frame& f : frames) {
    if (f[0] == "launcher-update") ++updates;
    if (f[0] == "announcements") {
      ++announcements;
      EXPECT_EQ(f, Frame{"announcements"});
    }
  }
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(announcements, 1);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0][0], "launcher-update");
}

TEST_F(BridgeSession, AfterTheHandoffOnlyRestartingIsSentAndCommandsAreRefused) {
  startIdle();
  {
    std::lock_guard lock(l_.mu);
    // From here the session sends launcher-restarting once and no more state, even for a changed
    // message. Commands still get results: check is refused with kBridgeLauncherUpdating, while
    // diagnostics gets a different reply.
    l_.nativeLauncherPackage.handoff = true;
  }
  ticker_->tick();
  EXPECT_EQ(frames_->drain(), Frames{{"launcher-restarting"}});
  {
    std::lock_guard lock(l_.mu);
    l_.releaseView.Message = "changed";
  }
  ticker_->tick();
  EXPECT_TRUE(frames_->drain().empty());
  EXPECT_EQ(command({"check"}), std::string(kBridgeLauncherUpdating));
  EXPECT_NE(command({"diagnostics"}), std::string(kBridgeLauncherUpdating));
  EXPECT_TRUE(settle().empty()) << "results only";
}

// ---- the directory command ------------------------------------------------------

TEST_F(BridgeSession, TheDirectoryCommandRefusesWithoutChangingAnything) {
  // A plain file where a directory is needed: nothing can be created below it, which makes the
  // root file/game unusable and a setting under file/user impossible to save. No session runs in
  // this test; the launcher is called directly.
  tmp_.writeFile("file", "x");
  struct Case {
    const char* name;
    std::string folder;
    std::function<void()> prepare;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"relative", "games/root", nullptr, "請選擇有效的絕對路徑。"},
      {"inside the data folder", tmp_.join("user/game"), nullptr,
       "遊戲安裝目錄必須與遊戲資料目錄分開。"},
      {"below a file", tmp_.join("file/game"), nullptr, std::string(kBridgeRootUnusable)},
      {"game running", tmp_.join("other"), [this] { l_.running = true; },
       std::string(kBridgeRootBusy)},
      {"game starting", tmp_.join("other"), [this] { l_.starting = true; },
       std::string(kBridgeRootBusy)},
      {"work running", tmp_.join("other"), [this] { l_.releaseView.Busy = true; },
       std::string(kBridgeRootBusy)},
      {"the setting cannot be saved", tmp_.join("other"),
       [this] { l_.cfg.UserDir = tmp_.join("file/user"); }, std::string(kBridgeRootSaveFailed)},
  };
  const std::string userDir = l_.cfg.UserDir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(l_.mu);
      // Undoes what the case before prepared, as does restoring UserDir below. installConfirmed
      // starts out false so that a refusal which still confirmed the root would show.
      l_.running = l_.starting = l_.releaseView.Busy = false;
      l_.installRoot = tmp_.join("game");
      l_.installConfirmed = false;
    }
    l_.cfg.UserDir = userDir;
    if (c.prepare) c.prepare();
    EXPECT_EQ(l_.setNativeInstallRoot(c.folder), c.reply);
    std::lock_guard lock(l_.mu);
    EXPECT_EQ(l_.installRoot, tmp_.join("game"));
    EXPECT_FALSE(l_.installConfirmed);
    EXPECT_FALSE(tmp_.exists("user/launcher-install-location.json"));
  }
  std::lock_guard lock(l_.mu);
  l_.running = l_.starting = l_.releaseView.Busy = false;
}

TEST_F(BridgeSession, TheDirectoryCommandSavesTheCleanedRootAndChecksIt) {
  tmp_.makeDir("other");
  {
    std::lock_guard lock(l_.mu);
    l_.manifest = std::make_shared<clientdist::Manifest>();
  }
  EXPECT_EQ(l_.setNativeInstallRoot(tmp_.join("other/./root/")), "");
  {
    std::lock_guard lock(l_.mu);
    EXPECT_EQ(l_.installRoot, tmp_.join("other/root"));
    EXPECT_TRUE(l_.installConfirmed);
    EXPECT_FALSE(l_.manifest);
    EXPECT_TRUE(l_.releaseView.Busy) << "a check starts in the new root";
  }
  EXPECT_EQ(readLauncherSetting(tmp_.join("user/launcher-install-location.json")),
            tmp_.join("other/root"));
  // No session was started, so TearDown() waits for nothing; the check in the background has to
  // end here, before l_ is destroyed.
  waitIdle();
}

// ---- the end of the session ---------------------------------------------------

TEST_F(BridgeSession, AClosedInputPausesTheDownloadAndEndsTheSession) {
  startIdle();
  std::atomic<int> stops = 0;
  {
    std::lock_guard lock(l_.mu);
    // Set after startIdle(), whose waitIdle() waits for stopDownload to be empty. Closing the
    // input must call it exactly once.
    l_.stopDownload = [&stops] { ++stops; };
  }
  closeInput();
  base::Error err = sessionResult();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(frames_->drain().empty());
}

TEST_F(BridgeSession, AClosedInputWaitsForTheRunningGame) {
  startIdle();
  std::promise<void> paused;
  {
    std::lock_guard lock(l_.mu);
    l_.running = true;
    l_.stopDownload = [&paused] { paused.set_value(); };
  }
  closeInput();
  // Shows that the session has seen the end of its input; without this wait the checks below could
  // pass simply because it had not noticed yet.
  ASSERT_EQ(paused.get_future().wait_for(20s), std::future_status::ready);
  ticker_->tick();
  ticker_->tick();
  EXPECT_FALSE(sessionEnded()) << "the game still runs";
  {
    std::lock_guard lock(l_.mu);
    // Both flags change under one lock, so the session cannot see a moment with neither set and
    // end too early.
    l_.running = false;
    l_.starting = true;
  }
  ticker_->tick();
  EXPECT_FALSE(sessionEnded()) << "a game is starting";
  {
    std::lock_guard lock(l_.mu);
    l_.starting = false;
  }
  ticker_->tick();
  base::Error err = sessionResult();
  EXPECT_FALSE(err) << err.message();
}

TEST_F(BridgeSession, TheRootContextEndsTheSessionAtOnceWithTheInputOpen) {
  startIdle();
  {
    std::lock_guard lock(l_.mu);
    // A running game holds back the end after a closed input, as the test above shows; cancelling
    // the root does not wait for it.
    l_.running = true;
  }
  root_.cancel();
  base::Error err = sessionResult();
  EXPECT_FALSE(err) << err.message();
  {
    std::lock_guard lock(l_.mu);
    l_.running = false;
  }
}

TEST_F(BridgeSession, AFailedWriteEndsTheSessionWithTheWriteError) {
  startIdle();
  // Closes the only read end, so the next write fails, and the changed message gives the tick
  // something to write. frames_ must not be used from here on, as its descriptor is closed.
  fromSession_.reset();
  {
    std::lock_guard lock(l_.mu);
    l_.releaseView.Message = "changed";
  }
  ticker_->tick();
  base::Error err = sessionResult();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("write"), std::string::npos) << err.message();
}

// runNativeBridge itself reads a plain descriptor reader through one it can
// stop, so a shell that keeps its end open cannot keep the session alive.
TEST(BridgeSessionInput, APlainDescriptorReaderDoesNotHoldTheSessionPastItsEnd) {
  ScopedBuildSettings settings(testsupport::plainRouteBuild());
  testsupport::TempDir tmp;
  tmp.makeDir("user");
  // in->writeEnd stays open to the end of the test and nothing is written to it, so a plain read
  // on the input would not return by itself.
  auto in = platform::makePipe();
  auto out = platform::makePipe();
  ASSERT_TRUE(in && out);
  base::Context root = base::Context::background().withCancel();
  std::future<base::Error> session;
  {
    launcher l;
    l.cfg.UserDir = tmp.join("user");
    l.cfg.InstallRoot = tmp.join("game");
    l.ctx = root;
    platform::FdReader reader(in->readEnd.get());
    platform::FdWriter writer(out->writeEnd.get());
    session = std::async(std::launch::async, [&] { return l.runNativeBridge(reader, writer); });
    // The first state frame shows the session runs; then end it.
    FrameSource frames(out->readEnd.get());
    frames.until("state");
    root.cancel();
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(session.get());
  }
}

// ---- hostile input --------------------------------------------------------------

// Bytes from the shell that break the frame rules end the session as a
// closed input does; bad commands in good frames get a refusal and the
// session goes on. None of it writes anything.
TEST_F(BridgeSession, HostileFramesEndTheSessionOrGetARefusalAndWriteNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> reply;  // none: the session ends
  };
  const std::string unknown(kBridgeUnknownCommand);
  // 65534 bytes is an allowed length, so that frame makes the session wait for the rest. A lone
  // surrogate decodes to U+FFFD and gives an unknown name. The empty name needs a second item,
  // since a frame of one empty item would have no body. The literal after DC00 is split because
  // the e and c of "eck" would be read as further hex digits.
  const std::vector<Case> cases = {
      {"length above the limit", lengthField(65536) + std::string(64, 'a'), std::nullopt},
      {"odd length above the limit", lengthField(65535) + std::string(64, 'a'), std::nullopt},
      {"odd length", lengthField(3) + "abc", std::nullopt},
      {"zero length", lengthField(0), std::nullopt},
      {"declared length far beyond the bytes", lengthField(65534) + std::string(10, 'a'),
       std::nullopt},
      {"length cut short", std::string("\x02\x00", 2), std::nullopt},
      {"unpaired high surrogate", unitsFrame(u"\xD800"), unknown},
      {"unpaired low surrogate in a name",
       unitsFrame(u"ch\xDC00"
                  u"eck"),
       unknown},
      {"surrogate pair for a name", unitsFrame(u"\xD834\xDD1E"), unknown},
      {"unknown command", frameOf({"format-disk", "/"}), unknown},
      {"name in another case", frameOf({"CHECK"}), unknown},
      {"empty name", frameOf({"", ""}), unknown},
      {"route without its value", frameOf({"route"}), unknown},
      {"realm with three items", frameOf({"realm", "a", "b"}), unknown},
      {"directory with three items", frameOf({"directory", "/a", "/b"}), unknown},
      {"native-ready with two items", frameOf({"native-ready", "x"}), unknown},
      {"login with three items", frameOf({"login", "u", "p"}),
       std::string(kBridgeAccountIncomplete)},
      {"register with five items", frameOf({"register", "u", "p", "x", "y"}),
       std::string(kBridgeAccountIncomplete)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a session of its own: this ends the one from the case before, and does
    // nothing on the first turn or when the result was already taken.
    TearDown();
    session_ = {};
    startIdle();
    const auto before = treeOf(tmp_.path());
    send(c.bytes);
    if (c.reply) {
      auto f = frames_->next();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->at(0), "result");
      EXPECT_EQ(f->at(2), *c.reply);
      EXPECT_EQ(command({"pause"}), "目前沒有可暫停的下載或修復。") << "the session goes on";
      EXPECT_FALSE(sessionEnded());
    } else {
      // A frame still waiting for its bytes ends with the input.
      if (std::string_view(c.name).starts_with("declared") ||
          std::string_view(c.name).starts_with("length cut"))
        closeInput();
      // For the other broken frames the session has to end with its input still open. The two that
      // need closing are picked by the start of their names, so renaming those cases changes what
      // is tested.
      base::Error err = sessionResult();
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(frames_->drain().empty()) << "no reply to a broken frame";
    }
    EXPECT_EQ(treeOf(tmp_.path()), before);
  }
}

}  // namespace
}  // namespace duskgate
