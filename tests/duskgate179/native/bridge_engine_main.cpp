// The launcher program without its window, as an engine the stand-in shell
// carries: bridge mode never opens the window, and the sanitizer build of
// the full program is larger than resource 300 may be.
//
// Tests against devserver set DG_ENGINE_PLAIN_ROUTES=1 to run it under the
// build values of a build without the managed, three-route and CDN-only
// editions (the demo preset's), so that the configured routes stand, and
// DG_ENGINE_COMPILER43_SHA256 to trust their stand-in shader compiler; the
// compiled values of this build name hosts that no test can serve.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/launcher_main.h"
#include "support/launcher_config_fixture.h"

int main(int argc, char** argv) {
  std::optional<duskgate::ScopedBuildSettings> replaced;
  const char* plain = std::getenv("DG_ENGINE_PLAIN_ROUTES");
  if (plain != nullptr && std::string(plain) == "1") {
    duskgate::BuildSettings s = testsupport::plainRouteBuild();
    if (const char* digest = std::getenv("DG_ENGINE_COMPILER43_SHA256")) {
      s.compiler43SHA256Bundled = digest;
      s.compiler43SHA256Standalone = digest;
    }
    replaced.emplace(std::move(s));
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return duskgate::launcherMain(std::move(args));
}
