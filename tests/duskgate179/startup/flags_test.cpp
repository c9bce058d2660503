/*
 * Checks the launcher's command-line parser through the three things it returns: the flag values,
 * an exit code, and the text for the error output. Accepted argument lists give code -1, which
 * means carry on, with no output. Refused lists give 2 and one message line followed by the usage
 * list, while help gives 0 and the usage list alone. Tables of argument lists drive the checks,
 * and the usage text is a shared constant because it ends each refusal.
 */
#include "duskgate179/startup/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace duskgate {
namespace {

// Compared byte for byte, including the four spaces and tab before each description. Text flags
// show "string" after the name and booleans show nothing.
const std::string kUsage =
    "Usage of duskgate179:\n"
    "  -config string\n"
    "    \t公開發行位址設定檔案\n"
    "  -no-browser\n"
    "    \t僅啟動本機診斷介面\n"
    "  -update-ack210 string\n"
    "    \t內部更新確認\n"
    "  -update-recovered210\n"
    "    \t內部更新復原\n";

TEST(LauncherFlags, UsageListsEveryFlagInNameOrder) { EXPECT_EQ(launcherUsage(), kUsage); }

struct Accepted {
  std::vector<std::string> args;
  LauncherFlags want;
};

TEST(LauncherFlags, AcceptedFormsAndWhereParsingStops) {
  // The two update flags default to unset, so most rows need name just the config and the browser
  // switch.
  auto flags = [](std::string config, bool noBrowser, std::string ack = "",
                  bool recovered = false) {
    LauncherFlags f;
    f.config = std::move(config);
    f.noBrowser = noBrowser;
    f.updateAck210 = std::move(ack);
    f.updateRecovered210 = recovered;
    return f;
  };
  // A value is split off at the first '=', so "--config=a=b.json" gives "a=b.json". A repeated
  // flag keeps its last value. Parsing ends at the first argument that is no flag, at a lone "-",
  // or after "--", and what follows is ignored without an error, even an undefined "-x".
  const Accepted cases[] = {
      {{}, flags("", false)},
      {{"-config", "a.json"}, flags("a.json", false)},
      {{"--config", "a.json"}, flags("a.json", false)},
      {{"-config=a.json"}, flags("a.json", false)},
      {{"--config=a=b.json"}, flags("a=b.json", false)},
      {{"-config="}, flags("", false)},
      // A text flag takes the next argument even when it looks like a flag.
      {{"-config", "-no-browser"}, flags("-no-browser", false)},
      {{"-config=a", "-config=b"}, flags("b", false)},
      {{"-no-browser"}, flags("", true)},
      {{"--no-browser=false"}, flags("", false)},
      {{"-no-browser", "-no-browser=0"}, flags("", false)},
      {{"-update-ack210", "/stage", "-update-recovered210"}, flags("", false, "/stage", true)},
      // A boolean never takes the next argument: "false" ends the flags.
      {{"-no-browser", "false", "-config", "x"}, flags("", true)},
      {{"-no-browser", "file", "-x"}, flags("", true)},
      {{"-", "-no-browser"}, flags("", false)},
      {{"--", "-x"}, flags("", false)},
      {{"-config", "a", "--", "-no-browser"}, flags("a", false)},
  };
  for (const Accepted& c : cases) {
    std::string shown;
    // Brackets keep empty arguments and embedded spaces visible in a failure.
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    FlagParse got = parseLauncherFlags(c.args);
    // -1 is no exit code: it tells the caller to go on with start-up.
    EXPECT_EQ(got.exitCode, -1);
    EXPECT_EQ(got.errorOutput, "");
    EXPECT_EQ(got.flags.config, c.want.config);
    EXPECT_EQ(got.flags.noBrowser, c.want.noBrowser);
    EXPECT_EQ(got.flags.updateAck210, c.want.updateAck210);
    EXPECT_EQ(got.flags.updateRecovered210, c.want.updateRecovered210);
  }
}

TEST(LauncherFlags, EveryBooleanTextParseBoolTakes) {
  // Together with the second loop this lists the accepted spellings, those of Go's
  // strconv.ParseBool. Other mixtures of case, such as "tRUE", are refused below.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    FlagParse got = parseLauncherFlags({std::string("-update-recovered210=") + t});
    EXPECT_EQ(got.exitCode, -1) << t;
    EXPECT_TRUE(got.flags.updateRecovered210) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The flag is first switched on, so a false result proves the text was parsed and is not
    // merely the default.
    FlagParse got = parseLauncherFlags({"-no-browser", std::string("-no-browser=") + f});
    EXPECT_EQ(got.exitCode, -1) << f;
    EXPECT_FALSE(got.flags.noBrowser) << f;
  }
}

struct Refused {
  std::vector<std::string> args;
  int code;
  std::string message;  // the line before the usage list; empty for help
};

TEST(LauncherFlags, MalformedUndefinedAndHelp) {
  // Messages name the flag with one dash however many were typed, but a syntax error repeats the
  // argument as given. A refused boolean value is quoted with escapes, so a quote and a line break
  // appear as \" and \n on one line. Help counts even with a value, as in "-help=1".
  const Refused cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--apply-update210", "x"}, 2, "flag provided but not defined: -apply-update210"},
      {{"-no-browser", "-nobrowser"}, 2, "flag provided but not defined: -nobrowser"},
      {{"-Config=a"}, 2, "flag provided but not defined: -Config"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"-no-browser", "--update-ack210"}, 2, "flag needs an argument: -update-ack210"},
      {{"-no-browser=yes"}, 2, "invalid boolean value \"yes\" for -no-browser: parse error"},
      {{"-no-browser="}, 2, "invalid boolean value \"\" for -no-browser: parse error"},
      {{"--update-recovered210=tRUE"},
       2,
       "invalid boolean value \"tRUE\" for -update-recovered210: parse error"},
      {{"-no-browser=\"\n"}, 2, "invalid boolean value \"\\\"\\n\" for -no-browser: parse error"},
      {{"---config"}, 2, "bad flag syntax: ---config"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
      // The first failure ends the parse; later arguments are not looked at.
      {{"-x", "-h"}, 2, "flag provided but not defined: -x"},
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"-help=1"}, 0, ""},
      {{"-no-browser", "-h", "-x"}, 0, ""},
  };
  for (const Refused& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    FlagParse got = parseLauncherFlags(c.args);
    EXPECT_EQ(got.exitCode, c.code);
    // An empty message stands for help, where the usage list comes without a line before it.
    EXPECT_EQ(got.errorOutput, c.message.empty() ? kUsage : c.message + "\n" + kUsage);
  }
}

}  // namespace
}  // namespace duskgate
