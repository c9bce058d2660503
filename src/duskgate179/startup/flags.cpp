/*
 * Reads the launcher's command line against one static table and writes the usage text from that
 * same table. parseLauncherFlags looks up each name with findFlag and stores the value through the
 * row's member pointer. The first mistake ends the parse through fail, so a new flag needs only a
 * field and a table row.
 */
#include "duskgate179/startup/flags.h"

#include <array>
#include <optional>

#include "base/text.h"

namespace duskgate {

namespace {

struct FlagDef {
  std::string_view name;
  std::string_view usage;
  // Each row sets exactly one of the two pointers. The parser tests boolean and otherwise uses
  // text unchecked, so a row with neither would dereference null.
  std::string LauncherFlags::*text = nullptr;  // set for a text flag
  bool LauncherFlags::*boolean = nullptr;      // set for a boolean flag
};

// In name order, the order the usage list shows them in.
const std::array<FlagDef, 4> kFlags = {{
    {"config", "公開發行位址設定檔案", &LauncherFlags::config, nullptr},
    {"no-browser", "僅啟動本機診斷介面", nullptr, &LauncherFlags::noBrowser},
    {"update-ack210", "內部更新確認", &LauncherFlags::updateAck210, nullptr},
    {"update-recovered210", "內部更新復原", nullptr, &LauncherFlags::updateRecovered210},
}};

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : kFlags)
    if (f.name == name) return &f;
  return nullptr;
}

// The texts strconv.ParseBool takes.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

FlagParse fail(std::string message) {
  // Starts from a fresh result, so flags read before the mistake are not returned.
  FlagParse out;
  out.exitCode = 2;
  out.errorOutput = message + "\n" + launcherUsage();
  return out;
}

}  // namespace

std::string launcherUsage() {
  std::string out = "Usage of " + std::string(kLauncherProgramName) + ":\n";
  for (const FlagDef& f : kFlags) {
    std::string line = "  -" + std::string(f.name);
    if (f.text) line += " string";
    // A one-letter boolean keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    out += line + std::string(f.usage) + "\n";
  }
  return out;
}

FlagParse parseLauncherFlags(const std::vector<std::string>& args) {
  FlagParse out;
  // The body advances i itself, because a text flag may use up two arguments.
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "config=a=b" gives the value "a=b". "-config=" counts as having
    // an empty value and does not take the next argument.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const FlagDef* f = findFlag(name);
    if (!f) {
      if (name == "help" || name == "h") {
        out.exitCode = 0;
        out.errorOutput = launcherUsage();
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean never takes the next argument: "-no-browser false" turns it on, and parsing stops
    // at "false".
    if (f->boolean) {
      std::optional<bool> v = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!v)
        return fail("invalid boolean value " + base::quote(value) + " for -" + name +
                    ": parse error");
      out.flags.*(f->boolean) = *v;
      continue;
    }
    // The next argument is taken whatever it looks like, so "-config -no-browser" sets config to
    // "-no-browser".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    // When a flag is repeated, the last value wins.
    out.flags.*(f->text) = value;
  }
  return out;
}

}  // namespace duskgate
