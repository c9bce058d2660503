// Stands in for the native shell in tests and the demo.
//
// The shell carries its engine as resource 300 of its own file (the section
// ".rsrc.rcdata.300", added with `objcopy --add-section
// .rsrc.rcdata.300=<engine> fakeshell <shell>`; a partner build adds the
// marker as ".rsrc.rcdata.304" the same way). It unpacks those bytes and runs
// them as its direct child, so the engine sees this file as its parent's
// image and finds in it exactly its own bytes. It then speaks bridge frames
// on the engine's standard input and output, follows a command script, and
// writes every frame the engine sends as one JSON array a line.
//
// Invocation: no arguments, or "--native-update-ack242 <stage>" as the
// update helper starts a replaced shell; then the engine gets a bridge form
// that carries the stage, and the shell waits for the acknowledgement before
// it ends. Anything else is refused.
//
// Settings come from the environment, since the update helper and the
// restore start the shell with fixed arguments of their own; the variables
// reach the next shell as long as the engine and the helper pass their
// environment on:
//   FAKESHELL_FORM       the bridge form given to the engine:
//                          bridge         --native-bridge CONFIG
//                          bundled        --native-bridge-bundled CONFIG BASE
//                          bundled-shell  --native-bridge-bundled CONFIG BASE <this file> [stage]
//                          installed      --native-bridge-installed INSTALLED, or with a
//                                         stage --native-bridge-installed-managed INSTALLED stage
//                          args           FAKESHELL_ARGS split by the Windows rules [stage]
//                        bridge and bundled carry no stage and refuse one.
//   FAKESHELL_CONFIG, FAKESHELL_BASE, FAKESHELL_INSTALLED, FAKESHELL_ARGS  as above.
//   FAKESHELL_COMMANDS   the script file; standard input when unset.
//   FAKESHELL_FRAMES     the file the frames are appended to; standard output when unset.
//   FAKESHELL_ACK_COMMANDS, FAKESHELL_ACK_FRAMES  used instead of the two above when
//                        acknowledging, so a replaced shell does not replay the old one's
//                        script.
//   FAKESHELL_ENGINE     where to write the engine (kept afterwards, e.g. beside its
//                        launcher.json); unset: a private folder removed at the end.
//   FAKESHELL_AWAIT_MS   how long an await may take (default 10000).
//   FAKESHELL_READY_TRIES  how often "native-ready" is sent for one check while it
//                        fails (default 3).
//
// Script (see script.h): a JSON array of strings per line is a command
// frame; {"await":"<kind>"} waits for the next frame of that kind not yet
// awaited (the n-th await of a kind is met by its n-th frame);
// {"await":"<kind>","item":<n>,"is":"<text>"} skips frames of that kind
// until one has that text as item n;
// {"sleep":<ms>} pauses. At the end of the script the shell closes the
// engine's standard input and waits for it to end.
//
// Answers the shell gives by itself: "native-ready" to every
// "native-ready-check", again after a failed reply up to the tries allowed.
// After "launcher-restarting" it stops the script, closes the engine's
// input and exits at once with code 0, without waiting for the engine.
//
// Exit code: the engine's (128 + s when signal s ended it), 0 after
// "launcher-restarting", 2 when the shell itself failed (invocation,
// settings, resource, start, a bad script line, an await that timed out);
// its own errors go to standard error, starting "fakeshell: ".
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "duskgate179/native/bridge_frames.h"
#include "duskgate179/native/bridge_input.h"
#include "fakeshell/engine.h"
#include "fakeshell/script.h"
#include "platform/fd_stream.h"
#include "platform/process.h"
#include "platform/process_paths.h"

namespace fakeshell {
namespace {

constexpr int kShellFailed = 2;

void complain(const std::string& text) { std::fprintf(stderr, "fakeshell: %s\n", text.c_str()); }

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

struct Settings {
  std::string form, config, base, installed, args;
  std::string commands, frames, engine;
  int awaitMs = 10000;
  int readyTries = 3;
};

base::Result<int> positive(const char* name, int fallback) {
  const std::string text = variable(name);
  if (text.empty()) return fallback;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1)
    return base::errorf("{} must be a whole number above 0, not \"{}\"", name, text);
  return v;
}

base::Result<Settings> readSettings(bool acknowledging) {
  Settings s;
  s.form = variable("FAKESHELL_FORM");
  s.config = variable("FAKESHELL_CONFIG");
  s.base = variable("FAKESHELL_BASE");
  s.installed = variable("FAKESHELL_INSTALLED");
  s.args = variable("FAKESHELL_ARGS");
  s.commands = variable("FAKESHELL_COMMANDS");
  s.frames = variable("FAKESHELL_FRAMES");
  if (acknowledging) {
    if (std::getenv("FAKESHELL_ACK_COMMANDS")) s.commands = variable("FAKESHELL_ACK_COMMANDS");
    if (std::getenv("FAKESHELL_ACK_FRAMES")) s.frames = variable("FAKESHELL_ACK_FRAMES");
  }
  s.engine = variable("FAKESHELL_ENGINE");
  auto awaitMs = positive("FAKESHELL_AWAIT_MS", s.awaitMs);
  if (!awaitMs) return awaitMs.error();
  s.awaitMs = *awaitMs;
  auto tries = positive("FAKESHELL_READY_TRIES", s.readyTries);
  if (!tries) return tries.error();
  s.readyTries = *tries;
  return s;
}

// The engine's arguments for the form; stage is empty without one.
base::Result<std::vector<std::string>> engineArguments(const Settings& s, const std::string& self,
                                                       const std::string& stage) {
  auto need = [](const std::string& value, const char* name) -> base::Error {
    if (value.empty()) return base::errorf("{} is not set", name);
    return {};
  };
  std::vector<std::string> args;
  base::Error missing;
  if (s.form == "bridge" || s.form == "bundled") {
    if (!stage.empty()) return base::errorf("form {} carries no stage", s.form);
  }
  if (s.form == "bridge") {
    missing = need(s.config, "FAKESHELL_CONFIG");
    args = {"--native-bridge", s.config};
  } else if (s.form == "bundled" || s.form == "bundled-shell") {
    missing = need(s.config, "FAKESHELL_CONFIG");
    if (!missing) missing = need(s.base, "FAKESHELL_BASE");
    args = {"--native-bridge-bundled", s.config, s.base};
    if (s.form == "bundled-shell") args.push_back(self);
  } else if (s.form == "installed") {
    missing = need(s.installed, "FAKESHELL_INSTALLED");
    args = {stage.empty() ? "--native-bridge-installed" : "--native-bridge-installed-managed",
            s.installed};
  } else if (s.form == "args") {
    // The splitter takes its first word as a program name.
    args = platform::splitWindowsCommandLine("fakeshell " + s.args);
    args.erase(args.begin());
  } else {
    return base::errorf(
        "FAKESHELL_FORM must be bridge, bundled, bundled-shell, installed or args, not \"{}\"",
        s.form);
  }
  if (missing) return missing;
  if (!stage.empty()) args.push_back(stage);
  return args;
}

base::Error writeLine(int fd, std::string line) {
  line += '\n';
  platform::FdWriter out(fd);
  return out.write(line);
}

// The engine's output, ending (reading 0) once `finish` is readable and no
// byte is waiting, so a grandchild holding the pipe cannot keep the shell.
class FinishableReader : public base::Reader {
 public:
  FinishableReader(int fd, int finish) : fd_(fd), finish_(finish) {}
  base::Result<size_t> read(std::span<char> buf) override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {finish_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::sysError("poll", "", errno);
      }
      if (fds[0].revents != 0) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::sysError("read", "", errno);
        return size_t(n);
      }
      if (fds[1].revents != 0) return size_t(0);
    }
  }

 private:
  int fd_, finish_;
};

// Script lines from a descriptor; the input ends early once `stop` is
// readable.
class LineSource {
 public:
  LineSource(int fd, int stop) : fd_(fd), stop_(stop) {}
  std::optional<std::string> next() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (ended_) {
        if (buf_.empty()) return std::nullopt;
        return std::exchange(buf_, std::string());
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::nullopt;
      if (fds[1].revents != 0) return std::nullopt;
      if (fds[0].revents == 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
      } else {
        buf_.append(chunk, size_t(n));
      }
    }
  }

 private:
  int fd_, stop_;
  std::string buf_;
  bool ended_ = false;
};

// What the frame reader and the script share. The reader is the only one
// that logs; writes to the engine are serialised by writeMu_.
class Session {
 public:
  enum class Wait { met, stopped, timedOut };

  Session(Engine& engine, int log, int readyTries, int stopWrite)
      : engine_(engine), log_(log), readyTries_(readyTries), stopWrite_(stopWrite) {}

  // The reader task: logs and answers until the output ends.
  void readFrames(int finish) {
    FinishableReader raw(engine_.output.get(), finish);
    std::optional<duskgate::BufferedReader> holder;
    base::Reader& in = duskgate::bridgeInput(raw, holder);
    for (;;) {
      auto frame = duskgate::readNativeFrame(in);
      if (!frame) {
        if (!base::is(frame.error(), base::ErrEOF))
          complain("engine output: " + frame.error().message());
        break;
      }
      if (base::Error err = writeLine(log_, base::json::encode(*frame)))
        complain("frames log: " + err.message());
      handle(*frame);
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    stopLocked();
  }

  // Writes one command frame; fails once the input is closed or the engine
  // has gone.
  base::Error send(const std::vector<std::string>& items) {
    std::lock_guard lock(writeMu_);
    if (!engine_.input) return base::newError("the engine's input is closed");
    platform::FdWriter out(engine_.input.get());
    return duskgate::writeNativeFrame(out, items);
  }

  void closeInput() {
    std::lock_guard lock(writeMu_);
    engine_.input.reset();
  }

  // Met by the first frame of the step's kind after the last one that met
  // an await of that kind, which also matches the step's item when given.
  Wait awaitFrame(const Step& step, int ms) {
    std::unique_lock lock(mu_);
    const std::string& kind = step.frameKind;
    auto matching = [&] {
      const auto& got = received_[kind];
      for (size_t i = consumed_[kind]; i < got.size(); ++i) {
        if (!step.item || (*step.item < got[i].size() && got[i][*step.item] == step.is)) {
          consumed_[kind] = i + 1;
          return true;
        }
      }
      return false;
    };
    bool met = false;
    const bool woken = cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      met = matching();
      return met || stopped_;
    });
    if (met) return Wait::met;
    return woken ? Wait::stopped : Wait::timedOut;
  }

  // False when the session stopped meanwhile.
  bool sleepFor(int64_t ms) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped_; });
  }

  // Waits until a ready check has been answered for good.
  Wait awaitAcknowledgement(int ms) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return acknowledged_ || stopped_; });
    if (acknowledged_) return Wait::met;
    return stopped_ ? Wait::stopped : Wait::timedOut;
  }

  bool restarting() {
    std::lock_guard lock(mu_);
    return restarting_;
  }

 private:
  void handle(const std::vector<std::string>& frame) {
    const std::string& kind = frame[0];
    bool answer = false;
    bool restart = false;
    {
      std::lock_guard lock(mu_);
      received_[kind].push_back(frame);
      if (kind == "native-ready-check") {
        acknowledging_ = true;
        readySent_ = 1;
        answer = true;
      } else if (kind == "result" && acknowledging_ && frame.size() >= 2 &&
                 frame[1] == "native-ready") {
        const bool failed = frame.size() >= 3 && !frame[2].empty();
        if (failed && readySent_ < readyTries_) {
          ++readySent_;
          answer = true;
        } else {
          acknowledging_ = false;
          acknowledged_ = true;
        }
      } else if (kind == "launcher-restarting") {
        restarting_ = restart = true;
        stopLocked();
      }
      cv_.notify_all();
    }
    // A failed send means the engine has gone; its end of output follows.
    if (answer) (void)send({"native-ready"});
    if (restart) closeInput();
  }

  void stopLocked() {
    if (!stopped_) {
      stopped_ = true;
      (void)writeLine(stopWrite_, "stop");
    }
    cv_.notify_all();
  }

  Engine& engine_;
  const int log_;
  const int readyTries_;
  const int stopWrite_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::vector<std::string>>> received_;
  std::map<std::string, size_t> consumed_;
  bool stopped_ = false, ended_ = false, restarting_ = false;
  bool acknowledging_ = false, acknowledged_ = false;
  int readySent_ = 0;
};

// Runs the script until its end or the session's stop; false when a line
// was bad or an await timed out.
bool runScript(Session& session, LineSource& lines, int awaitMs) {
  int number = 0;
  while (auto line = lines.next()) {
    ++number;
    auto step = parseStep(*line);
    if (!step) {
      complain(fmt::format("script line {}: {}", number, step.error().message()));
      return false;
    }
    if (!step->has_value()) continue;
    const Step& s = **step;
    switch (s.kind) {
      case Step::Kind::frame:
        if (base::Error err = session.send(s.items)) {
          if (base::is(err, duskgate::ErrInvalidResponseLength)) {
            complain(fmt::format("script line {}: {}", number, err.message()));
            return false;
          }
          return true;  // the engine has gone; its end tells the rest
        }
        break;
      case Step::Kind::await:
        switch (session.awaitFrame(s, awaitMs)) {
          case Session::Wait::met:
            break;
          case Session::Wait::stopped:
            return true;
          case Session::Wait::timedOut:
            complain(fmt::format(
                "script line {}: no \"{}\" frame{} within {} ms", number, s.frameKind,
                s.item ? fmt::format(" with item {} \"{}\"", *s.item, s.is) : "", awaitMs));
            return false;
        }
        break;
      case Step::Kind::sleep:
        if (!session.sleepFor(s.milliseconds)) return true;
        break;
    }
  }
  return true;
}

base::Result<platform::Fd> openOr(const std::string& path, int flags, int fallback) {
  if (path.empty()) {
    platform::Fd fd(::fcntl(fallback, F_DUPFD_CLOEXEC, 3));
    if (!fd)
      return base::sysError("dup", fallback == 0 ? "standard input" : "standard output", errno);
    return fd;
  }
  platform::Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
  if (!fd) return base::sysError("open", path, errno);
  return fd;
}

int run(int argc, char** argv) {
  std::string stage;
  if (argc == 3 && std::string_view(argv[1]) == "--native-update-ack242") {
    stage = argv[2];
    if (stage.empty()) {
      complain("--native-update-ack242 needs a stage folder");
      return kShellFailed;
    }
  } else if (argc != 1) {
    complain("usage: fakeshell [--native-update-ack242 <stage>] (settings in FAKESHELL_*)");
    return kShellFailed;
  }
  const bool acknowledging = !stage.empty();
  auto settings = readSettings(acknowledging);
  if (!settings) return complain(settings.error().message()), kShellFailed;
  auto self = platform::executablePath();
  if (!self) return complain("own path: " + self.error().message()), kShellFailed;
  auto args = engineArguments(*settings, *self, stage);
  if (!args) return complain(args.error().message()), kShellFailed;
  auto commands = openOr(settings->commands, O_RDONLY, 0);
  if (!commands) return complain(commands.error().message()), kShellFailed;
  auto log = openOr(settings->frames, O_WRONLY | O_CREAT | O_APPEND, 1);
  if (!log) return complain(log.error().message()), kShellFailed;
  auto stopPipe = platform::makePipe();
  auto finishPipe = platform::makePipe();
  if (!stopPipe || !finishPipe) return complain("pipes: out of descriptors"), kShellFailed;

  auto file = unpackEngine(*self, settings->engine);
  if (!file) return complain(file.error().message()), kShellFailed;
  auto engine = startEngine(file->path, *args);
  if (!engine) {
    removeEngine(*file);
    return complain(engine.error().message()), kShellFailed;
  }

  Session session(*engine, log->get(), settings->readyTries, stopPipe->writeEnd.get());
  std::thread reader([&] { session.readFrames(finishPipe->readEnd.get()); });
  LineSource lines(commands->get(), stopPipe->readEnd.get());
  bool ok = runScript(session, lines, settings->awaitMs);
  if (ok && acknowledging &&
      session.awaitAcknowledgement(settings->awaitMs) == Session::Wait::timedOut) {
    complain(fmt::format("no acknowledged ready check within {} ms", settings->awaitMs));
    ok = false;
  }
  session.closeInput();

  // The engine may outlive a restart (it waits for a running game); the
  // update helper waits for this process alone.
  pollfd fds[2] = {{engine->pidfd.get(), POLLIN, 0}, {stopPipe->readEnd.get(), POLLIN, 0}};
  while (!session.restarting() && ::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  int code = 0;
  if (!session.restarting()) code = waitEngine(*engine);
  (void)writeLine(finishPipe->writeEnd.get(), "finish");
  reader.join();
  removeEngine(*file);
  if (!ok) return kShellFailed;
  return session.restarting() ? 0 : code;
}

}  // namespace
}  // namespace fakeshell

int main(int argc, char** argv) {
  // A write to an engine that has gone fails with EPIPE instead of ending us.
  ::signal(SIGPIPE, SIG_IGN);
  return fakeshell::run(argc, argv);
}
