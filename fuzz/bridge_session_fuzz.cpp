// A whole bridge session fed an arbitrary stream from the shell: the frame
// reader and the command table over a launcher in a scratch folder whose
// realm and routes are a closed port on 127.0.0.1, so no command reaches a
// network. The session must end without error at the end of the stream,
// answer every frame read before the stream broke with exactly one result in
// order, and write only frames that read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "duskgate179/launcher.h"
#include "duskgate179/native/bridge_frames.h"
#include "duskgate179/native/bridge_input.h"
#include "duskgate179/native/bridge_session.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "fuzz_input.h"
#include "fuzz_key.h"
#include "net/https_client.h"

namespace {

using fuzzing::fault;

// Hands out at most `step` bytes per read, as a pipe may.
class TrickleReader : public base::Reader {
 public:
  TrickleReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

// The names of the commands the session will read from data, up to the
// first frame that does not read.
std::vector<std::string> commandNames(std::string_view data) {
  base::StringReader in(data);
  std::vector<std::string> out;
  for (;;) {
    auto items = duskgate::readNativeFrame(in);
    if (!items) return out;
    out.push_back((*items)[0]);
  }
}

struct World {
  std::string user, game;
  duskgate::launcherConfig cfg;
  std::shared_ptr<duskgate::remoteRealm> realm;
  std::shared_ptr<net::HttpsClient> client;
};

// Made once: clients are costly, and nothing a session does changes them.
const World& world() {
  static const World w = [] {
    fuzzing::confineHome();
    World w;
    w.user = fuzzing::scratchFolder() + "/user";
    w.game = fuzzing::scratchFolder() + "/game";
    w.cfg.Server = "https://127.0.0.1:9";
    w.cfg.UserDir = w.user;
    w.cfg.InstallRoot = w.game;
    w.cfg.releaseKey = std::string(32, '\x01');
    w.cfg.Mirrors = {"https://127.0.0.1:9/r"};
    auto realm = duskgate::remote(w.cfg);
    if (!realm) fault("the realm client cannot be made");
    w.realm = *realm;
    auto client = net::HttpsClient::create(net::ClientOptions{});
    if (!client) fault("the download client cannot be made");
    w.client = *client;
    return w;
  }();
  return w;
}

void checkOutput(std::string_view wire, const std::vector<std::string>& commands) {
  base::StringReader in(wire);
  size_t results = 0;
  for (;;) {
    auto items = duskgate::readNativeFrame(in);
    if (!items) {
      if (!base::is(items.error(), base::ErrEOF)) fault("the session wrote a broken frame");
      break;
    }
    if ((*items)[0] != "result") continue;
    if (items->size() != 3) fault("a result frame without exactly two items");
    if (results >= commands.size()) fault("more results than commands");
    if ((*items)[1] != commands[results]) fault("a result out of order");
    results++;
  }
  if (results != commands.size()) fault("a command went unanswered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  static const duskgate::ScopedBuildSettings settings([] {
    duskgate::BuildSettings s = duskgate::BuildSettings::compiled();
    s.vhmManaged.clear();
    s.vhmThreeRoutes.clear();
    s.vhmCDNOnly.clear();
    return s;
  }());
  const World& w = world();
  const size_t step = size_t(bytes[0] & 0x3F) * 61 + 1;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const std::vector<std::string> commands = commandNames(data);

  // Each input starts from empty folders: a saved root or a resume marker
  // of an earlier input would change what this one does.
  std::error_code ignored;
  std::filesystem::remove_all(w.user, ignored);
  std::filesystem::remove_all(w.game, ignored);

  std::string wire;
  {
    duskgate::launcher l;
    l.cfg = w.cfg;
    l.realm = w.realm;
    l.downloadClient = w.client;
    TrickleReader in(data, step);
    base::StringWriter out(wire);
    duskgate::NativeBridgeOptions options;
    options.ticker = std::make_shared<duskgate::ManualTicker>();
    if (base::Error err = duskgate::runNativeBridgeSession(l, in, out, options))
      fault("the session failed on its input");
    fuzzing::reached("session ended");
  }
  checkOutput(wire, commands);
  return 0;
}
