#include <string>
#include <vector>

#include "duskgate179/front_ends.h"
#include "duskgate179/startup/launcher_main.h"
#include "ui/native_window.h"

int main(int argc, char** argv) {
  // The launcher library holds no window code; the window comes in here.
  duskgate::installNativeFrontEnd(ui::nativeFrontEnd());
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return duskgate::launcherMain(std::move(args));
}
