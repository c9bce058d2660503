// The launcher's update code as a real program for the self-update tests,
// in the roles the update gives the launcher's own executable. Old and new
// versions are copies of this file that differ in resource 901 (the build's
// launcherSequence, read from the running file itself, since every process
// of one update shares its environment).
//
//   prepare                   the running launcher: prepareSelfUpdate210 with
//                             launcher.json beside this file, the policy file
//                             $TL_POLICY and a client trusting $TL_CA; exit 0 on
//                             the hand-off, else 1
//   --apply-update210         program entry's helper form
//   --apply-native-update242  program entry's native helper form
//   --update-ack210 <stage>   the new launcher: acknowledgeUpdate210, then waits until
//                             $TL_RELEASE exists (at most 60 s); exit 1 on a failure
//   --update-recovered210     the restored launcher: appends to $TL_RECOVERED
//   native-engine             the engine of the stand-in shell: prepareNativeSelfUpdate242
//                             ($TL_SHELL is the shell, the CDN host $TL_CDN_HOST served on
//                             127.0.0.1:$TL_CDN_PORT), then "launcher-restarting"
//   native-engine <stage>     the new shell's engine: its acknowledgement at
//                             "native-ready"
// The control key is $TL_CONTROL_KEY (hex), also the build's built-in key.
// Failures go to standard error as "update-test-launcher: <text>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/time.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/native/bridge_frames.h"
#include "duskgate179/native/bridge_input.h"
#include "duskgate179/selfupdate/native_update242.h"
#include "duskgate179/selfupdate/self_update210.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/errors.h"
#include "launchercontrol210/control210.h"
#include "platform/fd_stream.h"
#include "platform/path.h"
#include "platform/process_paths.h"
#include "platform/resources.h"

namespace {

constexpr uint32_t kSequenceResource = 901;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int fail(const base::Error& err) {
  std::fprintf(stderr, "update-test-launcher: %s\n", err.message().c_str());
  return 1;
}

void awaitRelease() {
  const std::string release = env("TL_RELEASE");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!release.empty() && !std::ifstream(release) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

duskgate::BuildSettings settings() {
  duskgate::BuildSettings s = duskgate::BuildSettings::compiled();
  s.korrinEdition.clear();
  s.vhmManaged.clear();
  s.vhmThreeRoutes.clear();
  s.vhmCDNOnly.clear();
  s.builtinManifestKey.clear();
  s.builtinLauncherConfig.clear();
  s.builtinControlKey = env("TL_CONTROL_KEY");
  if (!env("TL_CDN_HOST").empty()) s.managedCDNHost = env("TL_CDN_HOST");
  auto self = platform::executablePath();
  if (!self) return s;
  auto image = platform::ResourceImage::open(*self);
  if (!image) return s;
  auto sequence = image->read(platform::kResourceTypeRcdata, kSequenceResource, 32);
  if (sequence && *sequence) s.launcherSequence = **sequence;
  return s;
}

base::Result<std::shared_ptr<net::HttpsClient>> client() {
  net::ClientOptions o;
  o.tls.systemRoots = false;
  o.tls.extraRootsPem = {readFile(env("TL_CA"))};
  if (!env("TL_CDN_HOST").empty())
    o.connectTo = {{env("TL_CDN_HOST") + ":443", uint16_t(std::atoi(env("TL_CDN_PORT").c_str()))}};
  return net::HttpsClient::create(std::move(o));
}

// The policy in force, as start-up's control step leaves it in cfg.
base::Error applyPolicy(duskgate::launcherConfig& cfg) {
  cfg.controlPolicy210 = readFile(env("TL_POLICY"));
  auto key = base::hexDecode(cfg.ControlKey);
  if (!key) return key.error();
  auto doc = launchercontrol210::ParseAndVerify(
      cfg.controlPolicy210, *key, base::Time::fromSystem(std::chrono::system_clock::now()));
  if (!doc) return doc.error();
  cfg.controlUpdate210 = doc->Launcher;
  return {};
}

int prepare() {
  auto self = platform::executablePath();
  if (!self) return fail(self.error());
  auto cfg = duskgate::loadLauncherConfig(
      platform::joinPath(duskgate::updateFolderOf(*self), "launcher.json"));
  if (!cfg) return fail(cfg.error());
  if (base::Error err = applyPolicy(*cfg)) return fail(err);
  auto c = client();
  if (!c) return fail(c.error());
  base::Error err = duskgate::prepareSelfUpdate210(base::Context::background(), **c, "", *cfg, {});
  if (base::is(err, duskgate::errLauncherUpdateHandoff)) return 0;
  return fail(err ? err : base::newError("no hand-off"));
}

int nativeEngine() {
  duskgate::launcherConfig cfg;
  cfg.ControlKey = env("TL_CONTROL_KEY");
  cfg.desktopLauncher = env("TL_SHELL");
  if (base::Error err = applyPolicy(cfg)) return fail(err);
  auto c = client();
  if (!c) return fail(c.error());
  platform::FdWriter out(1);
  base::Error err = duskgate::prepareNativeSelfUpdate242(base::Context::background(), *c, {}, cfg);
  if (err) {
    const std::vector<std::string> fatal = {"fatal", err.message()};
    (void)duskgate::writeNativeFrame(out, fatal);
    return fail(err);
  }
  const std::vector<std::string> restarting = {"launcher-restarting"};
  (void)duskgate::writeNativeFrame(out, restarting);
  return 0;
}

int nativeAcknowledge(const std::string& stage) {
  auto writer =
      duskgate::verifyNativeUpdateAcknowledgment242(env("TL_SHELL"), stage, env("TL_CONTROL_KEY"));
  platform::FdWriter out(1);
  platform::FdReader in(0);
  std::optional<duskgate::BufferedReader> holder;
  base::Reader& frames = duskgate::bridgeInput(in, holder);
  const std::vector<std::string> check = {"native-ready-check"};
  if (base::Error err = duskgate::writeNativeFrame(out, check)) return fail(err);
  for (;;) {
    auto frame = duskgate::readNativeFrame(frames);
    if (!frame) return fail(frame.error());
    if ((*frame)[0] != "native-ready") continue;
    base::Error err = writer ? (*writer)() : writer.error();
    const std::vector<std::string> result = {"result", "native-ready", err.message()};
    (void)duskgate::writeNativeFrame(out, result);
    if (err) return fail(err);
    break;
  }
  while (duskgate::readNativeFrame(frames)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  duskgate::ScopedBuildSettings scoped(settings());
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args == std::vector<std::string>{"prepare"}) return prepare();
  if (args == std::vector<std::string>{"--apply-update210"})
    return duskgate::applySelfUpdate210() ? 1 : 0;
  if (args == std::vector<std::string>{"--apply-native-update242"})
    return duskgate::applyNativeSelfUpdate242() ? 1 : 0;
  if (args.size() == 2 && args[0] == "--update-ack210") {
    if (base::Error err = duskgate::acknowledgeUpdate210(args[1])) return fail(err);
    awaitRelease();
    return 0;
  }
  if (args == std::vector<std::string>{"--update-recovered210"}) {
    std::ofstream(env("TL_RECOVERED"), std::ios::app) << "recovered\n";
    return 0;
  }
  if (args == std::vector<std::string>{"native-engine"}) return nativeEngine();
  if (args.size() == 2 && args[0] == "native-engine") return nativeAcknowledge(args[1]);
  std::fprintf(stderr, "update-test-launcher: unknown arguments\n");
  return 2;
}
