// A signed official/partner policy pair for the partner-edition tests, built
// at run time against the route roots of the build settings in force.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"
#include "duskgate179/startup/build_settings.h"
#include "launchercontrol210/control210.h"
#include "support/test_signer.h"

namespace testsupport {

inline base::Time secondsFromNow(int64_t seconds) {
  base::Time t = base::Time::fromSystem(std::chrono::system_clock::now());
  t.nanos = 0;
  return t.addSeconds(seconds);
}

inline const std::string kOfficialDigest(64, 'a');
inline const std::string kPartnerDigest = std::string(12, 'b') + std::string(52, 'c');

// A current official policy offering update 255 on the three route roots.
inline launchercontrol210::Document officialPolicy(bool required = false) {
  using duskgate::routeRoot;
  launchercontrol210::Document d;
  d.Schema = 1;
  d.Revision = 10;
  d.IssuedAt = secondsFromNow(-3600);
  d.ExpiresAt = secondsFromNow(30 * 86400);
  d.Mirrors = std::vector<std::string>{routeRoot(1), routeRoot(2), routeRoot(3)};
  launchercontrol210::Update u;
  u.Version = "2.55.0";
  u.Sequence = 255;
  u.URL = routeRoot(1) + "/launchers/VHM-Launcher-255.exe";
  u.SHA256 = kOfficialDigest;
  u.Size = 4096;
  u.Required = required;
  d.Launcher = std::make_shared<const launchercontrol210::Update>(u);
  return d;
}

// The partner policy that pairs with official.
inline launchercontrol210::Document partnerPolicy(const launchercontrol210::Document& official,
                                                  uint64_t revision = 4) {
  launchercontrol210::Document d = official;
  d.Revision = revision;
  d.Notice = duskgate::buildSettings().korrinMarkerTag + " " + official.Launcher->SHA256;
  launchercontrol210::Update u = *official.Launcher;
  u.SHA256 = kPartnerDigest;
  u.URL = duskgate::routeRoot(1) + "/launchers/VHM-Korrin-" + std::to_string(u.Sequence) + "-" +
          kPartnerDigest.substr(0, 12) + ".exe";
  u.Size = 5000;
  d.Launcher = std::make_shared<const launchercontrol210::Update>(u);
  return d;
}

// The document's canonical payload in a signed envelope.
inline std::string signedPolicy(const TestSigner& signer, const launchercontrol210::Document& d) {
  std::string payload = base::json::encode(d);
  return "{\"payload\":" + payload + ",\"signature\":\"" +
         base::base64Encode(signer.sign(payload)) + "\"}";
}

}  // namespace testsupport
