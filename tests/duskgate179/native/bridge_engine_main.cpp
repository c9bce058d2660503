// The launcher program without its window, as an engine the stand-in shell
// carries: bridge mode never opens the window, and the sanitizer build of
// the full program is larger than resource 300 may be.
#include <string>
#include <vector>

#include "duskgate179/startup/launcher_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return duskgate::launcherMain(std::move(args));
}
