// The bridge session's set-up, its two tasks and the publishing of frames.
// The commands themselves are in bridge_commands.cpp, the page's two frames
// in bridge_page_state.cpp.
#include "duskgate179/native/bridge_session.h"

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/queue.h"
#include "duskgate179/control/announcements241.h"
#include "duskgate179/native/bridge_frames.h"
#include "duskgate179/native/bridge_input.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/release/installed_versions.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/settings.h"
#include "platform/fd_stream.h"

namespace duskgate {

// ---- tickers -----------------------------------------------------------------

void IntervalTicker::start(const base::Context& ctx, std::function<void()> tick) {
  ctx_ = ctx.withCancel();
  thread_ = std::jthread([ctx = *ctx_, interval = interval_, tick = std::move(tick)] {
    while (!base::sleepFor(ctx, interval)) tick();
  });
}

void IntervalTicker::stop() {
  if (ctx_) ctx_->cancel();
  if (thread_.joinable()) thread_.join();
}

void ManualTicker::start(const base::Context&, std::function<void()> tick) {
  std::lock_guard lock(mu_);
  tick_ = std::move(tick);
}

void ManualTicker::stop() {
  // Waits for a tick that runs: it holds mu_ while the session handles it.
  std::lock_guard lock(mu_);
  tick_ = nullptr;
}

void ManualTicker::tick() {
  std::lock_guard lock(mu_);
  if (tick_) tick_();
}

namespace {

struct Reply {
  std::string action;   // item 0 of the command as received
  std::string message;  // empty for success or acceptance
};

const std::vector<std::string> kRestartingFrame = {"launcher-restarting"};
const std::vector<std::string> kReadyCheckFrame = {"native-ready-check"};

class Session {
 public:
  Session(launcher& l, base::Reader& in, base::Writer& out, NativeBridgeOptions options)
      : l_(l), in_(in), out_(out), options_(std::move(options)), ctx_(l.ctx.withCancel()) {
    if (!options_.ticker) options_.ticker = std::make_shared<IntervalTicker>(kTick);
  }

  base::Error run() {
    setUp();
    startTasks();
    base::Error err = loop();
    end();
    return err;
  }

 private:
  static constexpr std::chrono::milliseconds kTick{250};
  enum class Event { cancelled, tick, reply, done };

  // ---- set-up

  void setUp() {
    l_.nativeMode = true;
    l_.pendingNativeUpdateAck = l_.cfg.nativeUpdateAck242;
    readyCheck_ = bool(l_.pendingNativeUpdateAck);

    std::string root = l_.cfg.InstallRoot;
    bool discover = l_.cfg.bundledNative && switchOn(buildSettings().vhmManaged);
    const std::string file = installLocationFile(l_.cfg);
    if (std::string saved = file.empty() ? std::string() : readLauncherSetting(file);
        !saved.empty()) {
      if (auto checked = checkInstallLocation(saved, l_.cfg.UserDir)) {
        root = *checked;
        discover = false;
      }
    }
    {
      // In bridge mode the shell stands for the player's confirmation.
      std::lock_guard lock(l_.mu);
      l_.installRoot = root;
      l_.installConfirmed = true;
    }
    l_.initializeNativeRealms();
    l_.startNativeRealmDirectoryRefresh();
    std::lock_guard lock(l_.mu);
    (void)l_.beginReleaseLockedWithMaintenance(releaseWorkMode::check, true, discover);
  }

  void startTasks() {
    rootCancel_ = l_.ctx.onCancel([this] { wake(); });
    reader_ = std::jthread([this] { readCommands(); });
    options_.ticker->start(ctx_, [this] { tick(); });
  }

  // Marks the end for the tasks, then stops and joins them: a command that
  // runs is cancelled, a blocked read is ended when the input allows it.
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    options_.ticker->stop();
    ctx_.cancel();
    replies_.close();
    if (options_.stopInput) options_.stopInput();
    if (reader_.joinable()) reader_.join();
    rootCancel_.reset();
  }

  // ---- command reader

  void readCommands() {
    std::optional<BufferedReader> holder;
    base::Reader& input = bridgeInput(in_, holder);
    for (;;) {
      // End of input and malformed frames end the reader alike.
      auto items = readNativeFrame(input);
      if (!items) break;
      base::Context command = ctx_.withTimeout(options_.commandDeadline);
      std::string message = l_.nativeBridgeCommand(command, *items);
      command.cancel();
      if (replies_.push(ctx_, Reply{(*items)[0], std::move(message)})) break;
      wake();
    }
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  // ---- main loop

  // The ticker's call: returns once the main loop has handled this tick, or
  // once the session is over.
  void tick() {
    std::unique_lock lock(mu_);
    if (ended_) return;
    const uint64_t mine = ++ticksAsked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ended_ || ticksHandled_ >= mine; });
  }

  void tickHandled(uint64_t upTo) {
    std::lock_guard lock(mu_);
    ticksHandled_ = std::max(ticksHandled_, upTo);
    cv_.notify_all();
  }

  // The next event, in this order when several are ready: the root
  // context, a tick, a reply, the reader's end (so every reply the reader
  // gave is written before the session stops). Without commands only the
  // first two count. *tickSeen is the last tick asked for.
  Event next(uint64_t* tickSeen, bool commands = true) {
    std::unique_lock lock(mu_);
    Event e = Event::done;
    cv_.wait(lock, [&] {
      if (l_.ctx.done()) {
        e = Event::cancelled;
      } else if (ticksAsked_ > ticksHandled_) {
        e = Event::tick;
      } else if (commands && replies_.size() > 0) {
        e = Event::reply;
      } else if (commands && done_) {
        e = Event::done;
      } else {
        return false;
      }
      return true;
    });
    *tickSeen = ticksAsked_;
    return e;
  }

  base::Error loop() {
    if (base::Error err = publish()) return stopRule(err);
    for (;;) {
      uint64_t tick = 0;
      switch (next(&tick)) {
        case Event::cancelled:
          return {};
        case Event::done:
          return stopRule({});
        case Event::tick: {
          base::Error err = onTick();
          tickHandled(tick);
          if (err) return stopRule(err);
          break;
        }
        case Event::reply: {
          std::optional<Reply> r = replies_.tryPop();
          if (!r) break;
          base::Error err = write({"result", r->action, r->message});
          if (!err) err = publish();
          if (err) return stopRule(err);
          break;
        }
      }
    }
  }

  base::Error onTick() {
    l_.tryAutomaticNativeLauncherUpdate242();
    l_.startNativeRealmDirectoryRefresh();
    l_.applyGameTarget253(false);
    l_.beginNativeRefresh(false);
    return publish();
  }

  // Pauses the downloads, then stays, tick by tick, while a game starts or
  // runs: the relays live in this process. The root context still ends it.
  base::Error stopRule(base::Error err) {
    l_.pauseDownload();
    for (;;) {
      {
        std::lock_guard lock(l_.mu);
        if (!l_.starting && !l_.running) return err;
      }
      // A reader still running after a failed write waits with its reply
      // until the end.
      uint64_t tick = 0;
      if (next(&tick, false) == Event::cancelled) return err;
      tickHandled(tick);
    }
  }

  // ---- publishing

  base::Error write(const std::vector<std::string>& frame) { return writeNativeFrame(out_, frame); }

  // Writes frame when it differs from last, which it then becomes.
  base::Error writeChanged(std::vector<std::string>& last, std::vector<std::string> frame) {
    if (frame == last) return {};
    last = std::move(frame);
    return write(last);
  }

  base::Error publish() {
    bool handoff;
    {
      std::lock_guard lock(l_.mu);
      handoff = l_.nativeLauncherPackage.handoff;
    }
    if (handoff) {
      if (restarting_) return {};
      restarting_ = true;
      return write(kRestartingFrame);
    }
    if (auto frame = l_.nativeLauncherUpdateFrame241(); !frame.empty()) {
      if (base::Error err = writeChanged(lastUpdate_, std::move(frame))) return err;
    }
    if (auto frame = nativeAnnouncementsFrame241(l_); frame && !frame->empty()) {
      if (base::Error err = writeChanged(lastAnnouncements_, std::move(*frame))) return err;
    }
    if (base::Error err = publishLinks()) return err;
    std::vector<std::string> realms = {"realms"};
    for (std::string& item : l_.nativeRealmFrame()) realms.push_back(std::move(item));
    if (base::Error err = writeChanged(lastRealms_, std::move(realms))) return err;

    const launcherPage page = l_.uiSnapshot();
    if (base::Error err = writeChanged(lastInstalled_, installedVersionFrame254(page))) return err;
    NativePageFrames frames = l_.nativePageState254(page);
    if (base::Error err = writeChanged(lastOperations_, std::move(frames.operations))) return err;
    if (frames.state == lastState_) return {};
    lastState_ = std::move(frames.state);
    if (base::Error err = write(lastState_)) return err;
    return afterNewState();
  }

  base::Error publishLinks() {
    launcherPlayerLinks links;
    {
      std::lock_guard lock(l_.mu);
      links = l_.cfg.controlLinks;
    }
    if (links.Website == lastWebsite_ && links.Forum == lastForum_) return {};
    lastWebsite_ = links.Website;
    lastForum_ = links.Forum;
    return write({"player-links", links.Website, links.Forum});
  }

  // The ready check follows the first state frame; the pending
  // acknowledgement of this program's own update waits for a ready client
  // of a reachable realm.
  base::Error afterNewState() {
    if (readyCheck_) {
      readyCheck_ = false;
      if (base::Error err = write(kReadyCheckFrame)) return err;
    }
    const std::string& realmState = lastOperations_.size() > 1 ? lastOperations_[1] : "";
    if (lastState_.size() > 2 && lastState_[2] == "true" &&
        (realmState == "online" || realmState == "maintenance")) {
      if (l_.pendingUpdateAck) {
        if (base::Error err = l_.pendingUpdateAck()) return err;
        l_.pendingUpdateAck = nullptr;
      }
      l_.prepareVHMDesktopLink();
    }
    return {};
  }

  launcher& l_;
  base::Reader& in_;
  base::Writer& out_;
  NativeBridgeOptions options_;
  // Ends with the session: the reader's wait for room and the commands.
  base::Context ctx_;

  // The main loop's own.
  std::vector<std::string> lastUpdate_, lastAnnouncements_, lastRealms_, lastInstalled_,
      lastOperations_, lastState_;
  std::string lastWebsite_, lastForum_;
  bool readyCheck_ = false;
  bool restarting_ = false;

  base::BoundedQueue<Reply> replies_{1};
  // Guards the events below; the main loop waits on cv_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ended_ = false;
  uint64_t ticksAsked_ = 0;
  uint64_t ticksHandled_ = 0;
  base::CancelRegistration rootCancel_;
  std::jthread reader_;
};

}  // namespace

base::Error runNativeBridgeSession(launcher& l, base::Reader& in, base::Writer& out,
                                   NativeBridgeOptions options) {
  Session session(l, in, out, std::move(options));
  return session.run();
}

base::Error launcher::runNativeBridge(base::Reader& in, base::Writer& out) {
  NativeBridgeOptions options;
  if (auto* stoppable = dynamic_cast<platform::StoppableFdReader*>(&in)) {
    options.stopInput = [stoppable] { stoppable->stop(); };
    return runNativeBridgeSession(*this, in, out, std::move(options));
  }
  if (auto* plain = dynamic_cast<platform::FdReader*>(&in)) {
    // Read the same descriptor through a reader the session can stop.
    if (auto stoppable = platform::StoppableFdReader::make(plain->fd())) {
      platform::StoppableFdReader& input = **stoppable;
      options.stopInput = [&input] { input.stop(); };
      return runNativeBridgeSession(*this, input, out, std::move(options));
    }
  }
  return runNativeBridgeSession(*this, in, out, std::move(options));
}

base::Error serveNativeBridge(launcher& l) {
  platform::FdReader in(0);
  platform::FdWriter out(1);
  return l.runNativeBridge(in, out);
}

}  // namespace duskgate
