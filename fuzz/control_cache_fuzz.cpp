// Cached signed policies, read from the user data folder as the launcher
// reads them, in a managed three-route partner build: the cached control
// policy (first byte 0), the stored partner policy (1), and the pair rules
// over two policies read leniently (2; the input holds both, split at a
// NUL). Nothing cached may verify, give a rollback floor, or be replaced.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "duskgate179/control/korrin_pair.h"
#include "duskgate179/control/managed_policy241.h"
#include "duskgate179/control/three_routes251.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/config.h"
#include "fuzz_input.h"
#include "fuzz_key.h"
#include "launchercontrol210/control210.h"

namespace {

using fuzzing::fault;
namespace fs = std::filesystem;
namespace lc = launchercontrol210;

// Shared by every decode here, so the envelope, its payload and both halves of a pair are read
// under the same rules.
const base::json::ReadOptions kLenient{base::json::Mode::lenient, "trailing JSON"};

// Starts from the compiled settings and overwrites the managed, three-route and partner fields, so
// those hold the same values whatever the binary was built with.
duskgate::BuildSettings partnerBuild() {
  duskgate::BuildSettings s = duskgate::BuildSettings::compiled();
  s.launcherSequence = "260";
  s.korrinEdition = "1";
  s.vhmManaged = "1";
  s.vhmThreeRoutes = "1";
  s.route1Host = "r1.example";
  s.route2Host = "r2.example";
  s.route3Host = "r3.example";
  s.managedCDNHost = "cdn.example";
  s.korrinMarkerTag = "KORRIN-MARKER15";
  return s;
}

// Built on the first call and kept, so every input sees one config. The call also installs the
// partner build settings, which some callers need more than the returned value.
const duskgate::launcherConfig& config() {
  static const duskgate::launcherConfig cfg = [] {
    fuzzing::confineHome();
    // Static, because a plain local would be destroyed when the lambda returns, while pairRules
    // still reads korrinMarkerTag from the build settings on later inputs.
    static duskgate::ScopedBuildSettings build(partnerBuild());
    duskgate::launcherConfig c;
    c.UserDir = fuzzing::scratchFolder() + "/home/user";
    c.ControlURL = "https://control.example/launcher/v1/policy";
    c.ControlKey = base::hexEncode(fuzzing::verifyKey());
    fs::create_directories(fs::path(c.UserDir) / "launcher-control210");
    return c;
  }();
  return cfg;
}

// A file that cannot be opened reads as an empty string.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void cachedControl(std::string_view bytes) {
  const auto& cfg = config();
  if (lc::ParseAndVerify(bytes, fuzzing::verifyKey(), fuzzing::fixedNow()))
    fault("a cached control policy without a valid signature verified");
  // The rollback floor's reading: envelope, signature, payload.
  if (auto env = base::json::decode<lc::Envelope>(bytes, kLenient)) {
    // A signature that is not base64 skips only the verify; the payload is still decoded below, so
    // that reader is exercised without a valid signature.
    auto signature = base::base64Decode(env->Signature);
    if (signature && base::ed25519Verify(fuzzing::verifyKey(), env->Payload.bytes, *signature))
      fault("a cached control policy's signature verified");
    if (base::json::decode<lc::Document>(env->Payload.bytes, kLenient))
      fuzzing::reached("cached payload read");
  }
  // The file must be written before the floor is asked for: that call gets the key, config and
  // time, not the bytes. Zero means no floor.
  const std::string path = duskgate::controlPolicyCachePath251(cfg, cfg.ControlURL);
  fuzzing::putFile(path, bytes);
  if (duskgate::legacyPolicyFloor251(fuzzing::verifyKey(), cfg, fuzzing::fixedNow()) != 0)
    fault("a cached control policy without a valid signature gave a rollback floor");
}

// The input plays the policy already on disk, and a fixed newer one is offered against it. The
// offer must fail with errKorrinMismatch.
void storedPartner(std::string_view bytes) {
  const std::string path =
      duskgate::controlPolicyCachePath251(config(), config().ControlURL) + ".korrin";
  fuzzing::putFile(path, bytes);
  lc::Document partner;
  auto update = std::make_shared<lc::Update>();
  update->Sequence = 300;
  partner.Revision = 9;
  partner.Launcher = update;
  base::Error err = duskgate::rememberKorrinPolicy(path, fuzzing::verifyKey(), "{}", partner);
  if (!base::is(err, duskgate::errKorrinMismatch))
    fault("a stored partner policy without a valid signature was not refused");
  // Checked after the error, to catch a call that refuses but has already overwritten the file.
  if (fileBytes(path) != bytes) fault("a stored partner policy that does not verify was replaced");
}

// Called for its side effect: the pair rules run under the partner build settings.
void pairRules(std::string_view input) {
  (void)config();
  auto [first, second] = fuzzing::splitAtNul(input);
  auto official = base::json::decode<lc::Document>(first, kLenient);
  auto partner = base::json::decode<lc::Document>(second, kLenient);
  // Each half is checked alone, so one that decodes is still exercised when the other does not.
  // Results are dropped, as either verdict is acceptable here.
  for (const auto* d : {&official, &partner}) {
    if (!*d) continue;
    (void)duskgate::validateActivePolicy251(**d);
    (void)duskgate::validNativeEnvelope251(**d);
    (void)duskgate::validateManagedVHMPolicy241(**d);
    if ((*d)->Launcher) (void)duskgate::allowedUpdateURL251((*d)->Launcher->URL);
  }
  // validateKorrinPair returns an error on refusal, so only accepted pairs get past this line.
  if (!official || !partner || duskgate::validateKorrinPair(*official, *partner)) return;
  fuzzing::reached("pair accepted");
  // With an official SHA256 of "ab12", the partner notice must be exactly "KORRIN-MARKER15 ab12".
  if (!official->Launcher || !partner->Launcher ||
      partner->Notice !=
          duskgate::buildSettings().korrinMarkerTag + " " + official->Launcher->SHA256)
    fault("a partner policy that does not bind the official update was paired");
}

}  // namespace

// libFuzzer calls this once before the first input, so the setup is done before any input runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)config();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  auto [which, rest] = fuzzing::pick(bytes, size, 3);
  switch (which) {
    case 0:
      cachedControl(rest);
      break;
    case 1:
      storedPartner(rest);
      break;
    default:
      pairRules(rest);
      break;
  }
  return 0;
}
