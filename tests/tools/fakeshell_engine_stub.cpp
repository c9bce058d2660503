// The engine the fakeshell tests carry as resource 300. It speaks bridge
// frames as the launcher does and tells what it can see of its shell:
//   at start      ["started", its arguments...]
//                 ["identity", parent's image path, "true" when the parent's
//                  resource 300 is exactly this program's file, the parent's
//                  resource 304 (empty when none), own folder's mode in octal,
//                  own path, own process id]
//                 and, for a bridge form that carries a native update stage,
//                 ["state"] then ["native-ready-check"]
//   per command   ["result", item 0, reply]; the reply is empty except for
//                 "native-ready" while STUB_READY_FAILURES (default 0)
//                 failures are left. Commands of its own:
//                   ["emit", items...]  the result, then a frame of the items
//                   ["fatal", text]     ["fatal", text], then exit code 1
//                   ["exit", code]      exit at once with that code
// When its input ends it creates the file STUB_EOF_FILE (when set), waits
// STUB_HOLD_MS (default 0) as an engine waiting for a running game would,
// and ends with code 0.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "duskgate179/native/bridge_frames.h"
#include "duskgate179/native/bridge_input.h"
#include "platform/fd_stream.h"
#include "platform/files.h"
#include "platform/resources.h"

namespace {

platform::FdWriter out(1);

void send(const std::vector<std::string>& items) {
  if (base::Error err = duskgate::writeNativeFrame(out, items)) {
    std::fprintf(stderr, "stub: %s\n", err.message().c_str());
    std::exit(3);
  }
}

std::string linkTarget(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string fileBytes(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

std::optional<std::string> resource(const std::string& exe, uint32_t id) {
  auto image = platform::ResourceImage::open(exe);
  if (!image) return std::nullopt;
  auto bytes = image->read(platform::kResourceTypeRcdata, id, 134217728);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  return **bytes;
}

std::vector<std::string> identity() {
  const std::string parent = linkTarget("/proc/" + std::to_string(::getppid()) + "/exe");
  const std::string self = linkTarget("/proc/self/exe");
  const auto engine = resource(parent, 300);
  const bool carries =
      engine && base::sha256Hex(*engine) == base::sha256Hex(fileBytes("/proc/self/exe"));
  struct stat st {};
  char mode[16] = "";
  if (::stat(self.substr(0, self.rfind('/')).c_str(), &st) == 0)
    std::snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode & 07777));
  return {"identity", parent, carries ? "true" : "false", resource(parent, 304).value_or(""),
          mode,       self,   std::to_string(::getpid())};
}

int inputEnded() {
  if (const char* mark = std::getenv("STUB_EOF_FILE")) {
    if (FILE* f = std::fopen(mark, "w")) std::fclose(f);
  }
  if (const char* hold = std::getenv("STUB_HOLD_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(hold)));
  return 0;
}

bool carriesNativeStage(const std::vector<std::string>& args) {
  return (args.size() == 5 && args[0] == "--native-bridge-bundled") ||
         (args.size() == 3 && args[0] == "--native-bridge-installed-managed");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> started = {"started"};
  started.insert(started.end(), args.begin(), args.end());
  send(started);
  send(identity());
  if (carriesNativeStage(args)) {
    send({"state"});
    send({"native-ready-check"});
  }
  const char* failuresText = std::getenv("STUB_READY_FAILURES");
  int failures = failuresText != nullptr ? std::atoi(failuresText) : 0;

  platform::FdReader raw(0);
  std::optional<duskgate::BufferedReader> holder;
  base::Reader& in = duskgate::bridgeInput(raw, holder);
  for (;;) {
    auto frame = duskgate::readNativeFrame(in);
    if (!frame) return base::is(frame.error(), base::ErrEOF) ? inputEnded() : 4;
    const std::vector<std::string>& items = *frame;
    const std::string& name = items[0];
    if (name == "exit") return items.size() > 1 ? std::atoi(items[1].c_str()) : 0;
    if (name == "fatal") {
      send({"fatal", items.size() > 1 ? items[1] : ""});
      return 1;
    }
    std::string reply;
    if (name == "native-ready" && failures > 0) {
      --failures;
      reply = "無法確認新版登入器已啟動。";
    }
    send({"result", name, reply});
    if (name == "emit" && items.size() > 1) send({items.begin() + 1, items.end()});
  }
}
