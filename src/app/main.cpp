/*
 * Passes the arguments after the program name to launcherMain and returns its result.
 */
#include <string>
#include <vector>

#include "duskgate179/startup/launcher_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return duskgate::launcherMain(std::move(args));
}
