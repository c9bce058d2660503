// The launcher's command-line flags, read the way Go's flag package reads a
// command line: one or two leading dashes, a text flag's value after "=" or
// as the next argument, a boolean alone or with "=" and one of 1 t T TRUE
// true True 0 f F FALSE false False. Parsing stops at the first argument that
// is not a flag ("-" alone included) and after "--"; what is left is
// ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace duskgate {

struct LauncherFlags {
  std::string updateAck210;         // update-ack210
  bool updateRecovered210 = false;  // update-recovered210
  std::string config;               // config
  bool noBrowser = false;           // no-browser
};

// The result of a parse: either flags to run with (exitCode < 0) or an end
// of the process with exitCode and the text for standard error (the error
// line and the usage list, or for -h / -help the usage list alone).
struct FlagParse {
  LauncherFlags flags;
  int exitCode = -1;
  std::string errorOutput;
};

// The name the usage list gives the program.
inline constexpr std::string_view kLauncherProgramName = "duskgate179";

// args: the arguments after the program name. Pure.
FlagParse parseLauncherFlags(const std::vector<std::string>& args);

// "Usage of duskgate179:" and one entry per flag in name order, as Go's
// PrintDefaults writes them.
std::string launcherUsage();

}  // namespace duskgate
