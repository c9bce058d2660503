// The launcher program as the demo preset builds it, in the test build: the
// same entry as src/app/main.cpp, with the build values the demo preset sets
// (CMakePresets.json, passed in by tests/CMakeLists.txt): the managed,
// three-route, CDN-only and partner switches off, so it takes the routes of its
// launcher.json, and the digest of the demo release's stand-in shader
// compiler. The test build's own program is the managed edition, whose fixed
// routes name placeholder hosts.
#include <string>
#include <vector>

#include "duskgate179/front_ends.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/launcher_main.h"
#include "ui/native_window.h"

int main(int argc, char** argv) {
  duskgate::BuildSettings demo = duskgate::BuildSettings::compiled();
  demo.korrinEdition = DEMO_DG_KORRIN_EDITION;
  demo.vhmManaged = DEMO_DG_VHM_MANAGED;
  demo.vhmThreeRoutes = DEMO_DG_VHM_THREE_ROUTES;
  demo.vhmCDNOnly = DEMO_DG_VHM_CDN_ONLY;
  demo.compiler43SHA256Bundled = DEMO_DG_COMPILER43_SHA256_BUNDLED;
  demo.compiler43SHA256Standalone = DEMO_DG_COMPILER43_SHA256_STANDALONE;
  const duskgate::ScopedBuildSettings settings(std::move(demo));
  duskgate::installNativeFrontEnd(ui::nativeFrontEnd());
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return duskgate::launcherMain(std::move(args));
}
