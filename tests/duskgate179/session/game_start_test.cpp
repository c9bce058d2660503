/*
 * Tests launching the game client from a temporary folder tree: the checks before the start, the
 * environment and command line, the state a child inherits, and the exit record in the user
 * folder. A fixture supplies files that pass, plus a host object whose facts, such as environment,
 * clock and uptime, a test can replace one at a time. Tests that run a child use a helper program
 * as the client and read its report after waiting for it; without the helper they are skipped.
 * Record tests write a pending record, then the final one over it.
 */
#include "duskgate179/session/game_start.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "platform/path.h"
#include "platform/process_paths.h"
#include "support/local_world.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::fakeGameBinary;
using testsupport::linesOf;
using testsupport::readAll;

using Env = std::vector<std::string>;

// The client tree holds these bytes and the host expects their digest for the standalone layout,
// so an untouched tree passes the shader compiler check.
constexpr std::string_view kGoodCompiler = "trusted shader compiler";

// A client tree the launch accepts, a launcher folder beside it and a host
// whose facts point at both.
struct ClientTree {
  // Declared first because the paths below are built from it, and destroyed last, so the folder
  // outlives the other members.
  testsupport::TempDir dir{"dg-game"};
  std::string root = dir.join("client");
  std::string launcherDir = dir.join("launcher");
  std::string userDir = dir.join("user");
  GameHost213 host;
  launcherConfig config;

  // The default bytes are enough for the file checks but cannot be executed, which the
  // failed-start test relies on. Tests that need a running child pass the helper program's bytes
  // instead, and mode 0700 lets them run.
  explicit ClientTree(std::string_view clientExeBytes = "exe") {
    dir.writeFile("client/Veyrmark/Binaries/Win64/Veyrmark.exe", clientExeBytes, 0700);
    dir.writeFile("client/Engine/Binaries/Win64/UnrealCEFSubProcess.exe", "helper", 0700);
    for (std::string_view f : {"cef.pak", "cef_100_percent.pak", "cef_200_percent.pak",
                               "cef_extensions.pak", "locales/en-US.pak"})
      dir.writeFile("client/Engine/Binaries/ThirdParty/CEF3/Win64/Resources/" + std::string(f),
                    "pak");
    dir.writeFile("client/Engine/Binaries/ThirdParty/CEF3/Win64/d3dcompiler_43.dll", kGoodCompiler);
    dir.writeFile("launcher/launcher.exe", "launcher");
    dir.makeDir("user");
    host = GameHost213::system();
    // The folder is captured by value, so the function does not depend on the address of this
    // object.
    host.launcherExecutable = [d = launcherDir]() -> base::Result<std::string> {
      return d + "/launcher.exe";
    };
    // The two layouts expect different digests, so a test can tell which of them the check used.
    host.compilerDigestStandalone = base::sha256Hex(kGoodCompiler);
    host.compilerDigestBundled = base::sha256Hex("bundled compiler");
    config.Client = exe();
    // A placeholder of the right length, not the digest of the file written above; the record
    // tests expect it back as ClientHash.
    config.ClientSHA256 = std::string(64, 'a');
    config.UserDir = userDir;
  }
  std::string exe() const { return root + "/Veyrmark/Binaries/Win64/Veyrmark.exe"; }
  std::string clientCompilerDir() const { return root + "/Engine/Binaries/ThirdParty/CEF3/Win64"; }
  std::string resources() const { return clientCompilerDir() + "/Resources"; }
};

// The list order is the order of the checks, and the first library that fails is the one named. In
// the last case d3d11.dll is a folder and XINPUT1_4.dll is absent, so the error names d3d11.dll,
// which comes earlier.
TEST(GamePreflight, RuntimeLibrariesCheckedInOrder) {
  const std::vector<std::string> all = {"MSVCP140.dll", "VCRUNTIME140.dll", "VCRUNTIME140_1.dll",
                                        "ucrtbase.dll", "d3d11.dll",        "dxgi.dll",
                                        "XINPUT1_4.dll"};
  struct Case {
    std::string absent;  // left out
    std::string folder;  // made a folder instead of a file
    std::string want;    // library named in the error, empty for none
  };
  const Case cases[] = {
      {"", "", ""},
      {"VCRUNTIME140_1.dll", "", "VCRUNTIME140_1.dll"},
      {"", "d3d11.dll", "d3d11.dll"},
      {"XINPUT1_4.dll", "d3d11.dll", "d3d11.dll"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    for (const std::string& lib : all) {
      if (lib == c.absent) continue;
      // A folder with the right name must not pass for the library.
      if (lib == c.folder) {
        dir.makeDir("sys/" + lib);
      } else if (lib == "dxgi.dll") {
        // The library is reached through a symbolic link here, and every case that gets as far as
        // dxgi.dll shows that a link to a regular file counts as present.
        dir.writeFile("real-dxgi", "x");
        dir.makeDir("sys");
        ASSERT_EQ(::symlink(dir.join("real-dxgi").c_str(), dir.join("sys/dxgi.dll").c_str()), 0);
      } else {
        // Unreadable still counts: only presence matters.
        dir.writeFile("sys/" + lib, "x", lib == "ucrtbase.dll" ? 0000 : 0600);
      }
    }
    base::Error err = checkRuntimeFiles213(dir.join("sys"));
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err) << c.want;
      EXPECT_EQ(err.message(), "缺少執行元件 " + c.want +
                                   "。請重新執行登入器安裝包安裝執行階段程式庫。系統元件需使用 "
                                   "Windows 更新修復。");
    }
  }
}

// The launcher's folder is tried first and the client's second, and a copy counts only if its
// digest matches the one for the current layout. With "other" in the launcher folder and the good
// bytes in the client folder, the result is the client folder; with neither matching, the start is
// refused.
TEST(GamePreflight, ShaderCompilerFolderNeedsTheExpectedDigest) {
  struct Case {
    const char* launcherCopy;  // null: none
    const char* clientCopy;
    bool bundled;
    int want;  // 0 launcher folder, 1 client folder, -1 refused
  };
  const std::string good(kGoodCompiler);
  const Case cases[] = {
      {good.c_str(), good.c_str(), false, 0},
      {"other", good.c_str(), false, 1},
      {nullptr, good.c_str(), false, 1},
      {"other", "other too", false, -1},
      {"bundled compiler", good.c_str(), true, 0},
      {nullptr, good.c_str(), true, -1},  // the other layout's digest does not count
  };
  for (const Case& c : cases) {
    ClientTree t;
    t.config.bundledNative = c.bundled;
    if (c.launcherCopy)
      t.dir.writeFile("launcher/dependencies/x64/d3dcompiler_43.dll", c.launcherCopy);
    // Replaces the good copy that the fixture put there, so each case decides both copies itself.
    t.dir.writeFile("client/Engine/Binaries/ThirdParty/CEF3/Win64/d3dcompiler_43.dll",
                    c.clientCopy);
    auto got = compatibilityPath213(t.config, t.host);
    if (c.want < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "缺少或損壞 DirectX 著色器元件，請修復客戶端或重新安裝最新登入器");
      // The preflight must pass this error on unchanged, since its text tells the player what to
      // repair.
      EXPECT_EQ(preflightGame213(t.config, t.host).message(), got.error().message());
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want == 0 ? t.launcherDir + "/dependencies/x64" : t.clientCompilerDir());
    }
  }
}

TEST(GamePreflight, RuntimeCheckComesFirstAndCanBeSkipped) {
  ClientTree t;
  // The folder does not exist, so every library is absent and the first in the list is named. The
  // tree is otherwise acceptable, so the message can only come from the runtime check.
  t.host.runtimeFolder = [&]() -> std::optional<std::string> { return t.dir.join("nosys"); };
  EXPECT_NE(preflightGame213(t.config, t.host).message().find("MSVCP140.dll"), std::string::npos);
  // An empty optional means there is no runtime folder to look in, and the preflight then goes on
  // to the remaining checks, which this tree passes.
  t.host.runtimeFolder = [] { return std::optional<std::string>(); };
  EXPECT_FALSE(preflightGame213(t.config, t.host));
}

// The first entry whose key is PATH in any letter case is rewritten as PATH= with the folder in
// front; a later duplicate stays as it was. PATHX is a different key, so PATH is appended. An
// empty old value keeps its separator and gives "/dx:".
TEST(GameEnvironment, PathPutsTheFolderFirst) {
  struct Case {
    Env in, want;
  };
  const Case cases[] = {
      // A Linux child splits PATH at ':'; a ';' would fuse the folder with
      // the first old element and lose both.
      {{"A=1", "Path=/usr/bin:/bin", "PATH=second"},
       {"A=1", "PATH=/dx:/usr/bin:/bin", "PATH=second"}},
      {{"A=1", "PATHX=1"}, {"A=1", "PATHX=1", "PATH=/dx"}},
      {{}, {"PATH=/dx"}},
      {{"path="}, {"PATH=/dx:"}},
  };
  for (const Case& c : cases) EXPECT_EQ(childEnvironment213(c.in, "/dx"), c.want);
}

// Inherited entries are dropped whatever their letter case, and even when they have no '=' at all.
// The new values follow the untouched entries in a fixed order, which the comparison of whole
// vectors checks.
TEST(GameEnvironment, CefVariablesReplaceInheritedOnes) {
  ClientTree t;
  auto got = cefEnvironment217({"A=1", "qj_cef_log217=old", "QJ_CEF_CACHE217", "B=2"}, t.config);
  ASSERT_TRUE(got) << got.error().message();
  const Env want = {
      "A=1",
      "B=2",
      "QJ_CEF_SUBPROCESS217=" + t.root + "/Engine/Binaries/Win64/UnrealCEFSubProcess.exe",
      "QJ_CEF_CACHE217=" + t.userDir + "/CEF/webcache",
      "QJ_CEF_USERDATA217=" + t.userDir + "/CEF/UserData",
      "QJ_CEF_LOG217=" + t.userDir + "/Logs/cef3.log",
      "QJ_CEF_RESOURCES217=" + t.resources(),
      "QJ_CEF_LOCALES217=" + t.resources() + "/locales",
  };
  EXPECT_EQ(*got, want);
  // The folders must exist before the client starts, open to their owner only. For the log value
  // it is the parent folder that is made, as the value itself names a file.
  for (const char* folder : {"user/CEF/webcache", "user/CEF/UserData", "user/Logs"}) {
    struct stat st {};
    ASSERT_EQ(::stat(t.dir.join(folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST(GameEnvironment, CefRefusals) {
  struct Case {
    const char* name;
    // Changes one thing in an otherwise acceptable tree, so a refusal can have only that cause.
    std::function<void(ClientTree&)> arrange;
    // Takes the tree because the messages contain paths under a temporary folder whose name is
    // known only at run time; an empty string means the call must succeed.
    std::function<std::string(const ClientTree&)> want;
  };
  const Case cases[] = {
      {"layout in another letter case passes",
       [](ClientTree& t) {
         // On a file system that tells letter case apart this makes a second folder beside the
         // first. The Engine files are still found, because the root is what remains above the
         // folders of the client path.
         t.dir.writeFile("client/veyrMARK/binaries/WIN64/Veyrmark.exe", "exe");
         t.config.Client = t.root + "/veyrMARK/binaries/WIN64/Veyrmark.exe";
       },
       [](const ClientTree&) { return std::string(); }},
      {"foreign layout",
       [](ClientTree& t) { t.config.Client = t.root + "/Other/Binaries/Win64/Veyrmark.exe"; },
       [](const ClientTree& t) {
         return "遊戲啟動目錄結構不正確：" + t.root + "/Other/Binaries/Win64/Veyrmark.exe";
       }},
      {"no user folder", [](ClientTree& t) { t.config.UserDir.clear(); },
       [](const ClientTree&) { return std::string("遊戲使用者目錄未設定"); }},
      {"empty cef.pak",
       [](ClientTree& t) {
         // The file still exists but has no content, and that must be reported exactly like a
         // missing one.
         t.dir.writeFile("client/Engine/Binaries/ThirdParty/CEF3/Win64/Resources/cef.pak", "");
       },
       [](const ClientTree& t) {
         return "遊戲瀏覽元件缺失，請修復/校驗：" + t.resources() + "/cef.pak";
       }},
      {"missing helper",
       [](ClientTree& t) {
         // A failed assertion leaves only this lambda, so the case would go on and then fail on
         // the missing refusal.
         ASSERT_EQ(::unlink((t.root + "/Engine/Binaries/Win64/UnrealCEFSubProcess.exe").c_str()),
                   0);
       },
       [](const ClientTree& t) {
         return "遊戲瀏覽元件缺失，請修復/校驗：" + t.root +
                "/Engine/Binaries/Win64/UnrealCEFSubProcess.exe";
       }},
  };
  for (const Case& c : cases) {
    ClientTree t;
    c.arrange(t);
    auto got = cefEnvironment217({}, t.config);
    std::string want = c.want(t);
    if (want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), want) << c.name;
    }
  }
}

TEST(GameEnvironment, OverlongCacheFolderRefusedBeforeAnythingIsMade) {
  ClientTree t;
  // Three-byte characters count one unit each; the cache path ends up 1024 units.
  const std::string prefix = t.userDir + "/";
  // The prefix is counted in bytes, which equals units for an ASCII path. The loop then adds one
  // unit per character, although each takes three bytes, so a limit measured in bytes would be
  // reached far too early.
  size_t units = prefix.size() + std::string("/CEF/webcache").size();
  std::string name;
  while (units < 1024) name += "\xE5\x80\x8B", ++units;  // 個
  t.config.UserDir = prefix + name;
  auto got = cefEnvironment217({}, t.config);
  ASSERT_FALSE(got);
  // The log value is one character longer and would be over the limit too, but the cache value is
  // the one that must be named.
  EXPECT_EQ(got.error().message(), "CEF目錄過長或無效：" + t.config.UserDir + "/CEF/webcache");
  EXPECT_FALSE(t.dir.exists("user/" + name));
}

// The limit counts the units the client's own conversion makes, where every
// invalid byte is one unit: stray continuation bytes count, and bytes
// F8..FF or a truncated sequence count one each.
TEST(GameEnvironment, LengthLimitCountsEachInvalidByteAsOneUnit) {
  // This tail has 14 characters and the two CEF folder tails have 13. A log value of 1024 units
  // therefore leaves the others at 1023, so the log value alone is refused.
  constexpr std::string_view kLogTail = "/Logs/cef3.log";  // the longest of the folder values
  struct Case {
    const char* name;
    std::string piece;
    // Units added by one whole piece, not its bytes: the four-byte character becomes a surrogate
    // pair and counts 2, while the three bytes of an encoded surrogate are invalid and count 3.
    size_t pieceUnits;
    size_t logUnits;  // of the log file value, the first to pass 1023
    bool refused;
  };
  const Case cases[] = {
      {"stray continuation bytes over the limit", "\x80", 1, 1024, true},
      {"stray continuation bytes at the limit", "\xBF", 1, 1023, false},
      {"bytes F8..FF at the limit", "\xF8\xFF", 2, 1023, false},
      {"bytes F8..FF over the limit", "\xFF", 1, 1024, true},
      {"truncated sequences over the limit", "\xE5\x80", 2, 1024, true},
      {"encoded surrogates over the limit", "\xED\xA0\x80", 3, 1024, true},
      {"four-byte characters at the limit", "\xF0\x9F\x98\x80", 2, 1023, false},
      {"four-byte characters over the limit", "\xF0\x9F\x98\x80", 2, 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTree t;
    // Pieces in elements of at most 200 bytes, topped up with ASCII to the
    // exact count.
    std::string dir = t.userDir + "/";
    // units counts the whole log value from the start, tail included, while element counts the
    // bytes in the current path element.
    size_t units = dir.size() + kLogTail.size(), element = 0;
    while (units < c.logUnits) {
      const size_t left = c.logUnits - units;
      // Starts a new element before the current one passes 200 bytes, since file systems commonly
      // limit a name to 255. Two units must be left, one for the slash and one for a character
      // after it, or the folder would end in a slash.
      if (element + c.piece.size() > 200 && left >= 2) {
        dir += '/', ++units, element = 0;
      } else if (left >= c.pieceUnits) {
        dir += c.piece, units += c.pieceUnits, element += c.piece.size();
      } else {
        // Reached when a piece no longer fits: with one unit left and a piece worth two, a single
        // 'a' brings the total to exactly logUnits.
        dir += 'a', ++units, ++element;
      }
    }
    t.config.UserDir = dir;
    auto got = cefEnvironment217({}, t.config);
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "CEF目錄過長或無效：" + dir + std::string(kLogTail));
      // Cuts out the first element below the user folder. It would be made before anything beneath
      // it, so its absence shows that the refusal came before any folder was created.
      const size_t first = t.userDir.size() + 1;
      EXPECT_FALSE(t.dir.exists("user/" + dir.substr(first, dir.find('/', first) - first)));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // The tree's exists() takes a path relative to the temporary folder, so that folder and the
      // slash after it are removed first.
      EXPECT_TRUE(t.dir.exists(dir.substr(t.dir.path().size() + 1) + "/Logs"));
    }
  }
}

// The configured values go into the line as they are, including a relative user folder, and only
// the client path, user folder, game id and empty proxy value are quoted.
TEST(GameStart, CommandLineIsFixed) {
  launcherConfig c;
  c.Client = "/g/Veyrmark/Binaries/Win64/Veyrmark.exe";
  c.UserDir = "rel/user";
  EXPECT_EQ(gameCommandLine213(c),
            "\"/g/Veyrmark/Binaries/Win64/Veyrmark.exe\" -execTest:True -serviceNetwork:live "
            "-windowed -ResX=1280 -ResY=720 -d3d11 -onethread -norhithread -UserDir=\"rel/user\" "
            "-gameId:\"KESSOR2_VEYRHOLM\" -httpproxy=\"\"");
}

// Backslashes are special only before a quote. Three and a quote give one backslash and a literal
// quote, two and a quote give one backslash and open or close quoting, and the one in f\g stays. A
// doubled quote inside quotes is one literal quote, and trailing spaces add no argument.
TEST(GameStart, CommandLineSplitsByWindowsRules) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"("C:\a b\x.exe" -k:"v w" -e="")", {R"(C:\a b\x.exe)", "-k:v w", "-e="}},
      {R"(x a\\\"b c\\"d e" f\g)", {"x", R"(a\"b)", R"(c\d e)", R"(f\g)"}},
      {R"(x "a""b"  )", {"x", R"(a"b)"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::splitWindowsCommandLine(c.line), c.want) << c.line;
}

// Compares whole lines, so a value that is only the beginning of a longer one does not match.
bool hasLine(const std::vector<std::string>& lines, const std::string& l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}

TEST(GameStart, StartsTheClientWithItsEnvironmentAndFolder) {
  std::string fake = readAll(fakeGameBinary());
  // An empty result stands for a helper that was not built, so the test is skipped rather than
  // failed.
  if (fake.empty()) GTEST_SKIP() << "tools/fakegame is not built beside the tests";
  ClientTree t(fake);
  const std::string report = t.dir.join("report.txt");
  // Replaces the environment the child inherits. The exit code 7 differs from an ordinary success,
  // Path is spelled to need rewriting, and the log entry must lose to the launcher's own value.
  t.host.environment = [&] {
    return Env{"FAKEGAME_REPORT=" + report, "FAKEGAME_EXIT=7", "Path=/usr/bin:/bin",
               "QJ_CEF_LOG217=inherited"};
  };
  const int inheritable = ::dup(2);  // no close-on-exec: the start must close it anyway
  auto child = startGame(t.config, t.host);
  ::close(inheritable);
  ASSERT_TRUE(child) << child.error().message();
  auto code = platform::waitProcess(*child);
  ASSERT_TRUE(code) << code.error().message();
  // The 7 was given only through the environment, so getting it back shows that the variables
  // reached the child and that its exit code is handed on.
  EXPECT_EQ(*code, 7);

  const std::vector<std::string> lines = linesOf(readAll(report));
  auto has = [&](const std::string& l) { return hasLine(lines, l); };
  // The quotes of the command line must be gone by now, and the empty proxy value must still
  // arrive as an argument of its own.
  const std::vector<std::string> wantArgs = {"arg=" + t.exe(),
                                             "arg=-execTest:True",
                                             "arg=-serviceNetwork:live",
                                             "arg=-windowed",
                                             "arg=-ResX=1280",
                                             "arg=-ResY=720",
                                             "arg=-d3d11",
                                             "arg=-onethread",
                                             "arg=-norhithread",
                                             "arg=-UserDir=" + t.userDir,
                                             "arg=-gameId:KESSOR2_VEYRHOLM",
                                             "arg=-httpproxy="};
  ASSERT_GE(lines.size(), wantArgs.size());
  // The arguments are the first lines of the report, so comparing a prefix of the same length
  // checks their order as well as their text.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + wantArgs.size()), wantArgs);
  EXPECT_TRUE(has("cwd=" + t.root + "/Veyrmark/Binaries/Win64"));
  EXPECT_TRUE(has("env=PATH=" + t.clientCompilerDir() + ":/usr/bin:/bin"));
  EXPECT_TRUE(has("env=QJ_CEF_LOG217=" + t.userDir + "/Logs/cef3.log"));
  EXPECT_FALSE(has("env=QJ_CEF_LOG217=inherited"));
  EXPECT_TRUE(has("session=own"));
  // rfind with position 0 can match only at the beginning of the line, so this rejects any report
  // of an inherited descriptor.
  for (const std::string& l : lines) EXPECT_NE(l.rfind("openfd=", 0), 0u) << l;
}

// Ignored dispositions and the blocked mask survive exec: the game must not
// start with the launcher's SIGPIPE ignored or its starting thread's mask.
TEST(GameStart, ChildStartsWithDefaultSignalsAndNoneBlocked) {
  std::string fake = readAll(fakeGameBinary());
  if (fake.empty()) GTEST_SKIP() << "tools/fakegame is not built beside the tests";
  ClientTree t(fake);
  const std::string report = t.dir.join("report.txt");
  t.host.environment = [&] { return Env{"FAKEGAME_REPORT=" + report}; };

  struct sigaction ignore {
  }, oldPipe{};
  // Exec resets caught signals to their default but keeps ignored ones ignored, so ignoring
  // SIGPIPE is the setting that would be carried into the child.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  // The start happens while the signal is ignored and the mask is blocked. Both are put back
  // before the result is asserted, so a failed start does not leave them changed for later tests.
  auto child = startGame(t.config, t.host);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(child) << child.error().message();
  auto code = platform::waitProcess(*child);
  ASSERT_TRUE(code) << code.error().message();
  ASSERT_EQ(*code, 0);

  const std::string text = readAll(report);
  const std::vector<std::string> lines = linesOf(text);
  // These lines have the form of /proc/self/status, where each hexadecimal digit covers four
  // signals; all zeros means that none is ignored or, below, blocked.
  EXPECT_TRUE(hasLine(lines, "SigIgn:\t0000000000000000")) << text;
  EXPECT_TRUE(hasLine(lines, "SigBlk:\t0000000000000000")) << text;
}

// The launcher's own descriptors (a plain one without close-on-exec, a
// listening socket, one far above the usual numbers) never reach the game,
// and the game leads a process group of its own, so neither the relay's
// ports nor a signal meant for the launcher's group can leak into it.
TEST(GameStart, ChildHoldsNoLauncherDescriptorAndLeadsItsOwnGroup) {
  std::string fake = readAll(fakeGameBinary());
  if (fake.empty()) GTEST_SKIP() << "tools/fakegame is not built beside the tests";
  ClientTree t(fake);
  const std::string report = t.dir.join("report.txt");
  t.host.environment = [&] { return Env{"FAKEGAME_REPORT=" + report}; };

  const int plain = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(plain, 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks a free one and the test cannot collide with a
  // port in use.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // A copy at a fixed high number catches a start that closes only the low descriptors; dup2 never
  // carries close-on-exec over to the copy.
  const int high = ::dup2(plain, 900);
  ASSERT_EQ(high, 900);
  // Confirms that these descriptors would survive exec on their own. With the flag set, the test
  // would pass even if the start closed nothing.
  ASSERT_EQ(::fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);

  // The descriptors stay open until the start returns, because closing them earlier would leave
  // nothing to inherit.
  auto child = startGame(t.config, t.host);
  ::close(plain);
  ::close(listener);
  ::close(high);
  ASSERT_TRUE(child) << child.error().message();
  const int pid = child->pid;
  auto code = platform::waitProcess(*child);
  ASSERT_TRUE(code) << code.error().message();

  const std::string text = readAll(report);
  const std::vector<std::string> lines = linesOf(text);
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("openfd=")) << l;
  EXPECT_TRUE(hasLine(lines, "pid=" + std::to_string(pid))) << text;
  // A process leads its group exactly when the group id equals its process id, so both lines must
  // show the id that the start returned.
  EXPECT_TRUE(hasLine(lines, "pgid=" + std::to_string(pid))) << text;
  EXPECT_TRUE(hasLine(lines, "session=own")) << text;
}

// Two separate trees with one fault each. The second keeps a good shader compiler, so its refusal
// must come from the browser files and not from the check that stopped the first.
TEST(GameStart, RefusesWithoutTrustedCompilerOrLayout) {
  ClientTree t;
  t.dir.writeFile("client/Engine/Binaries/ThirdParty/CEF3/Win64/d3dcompiler_43.dll", "tampered");
  auto child = startGame(t.config, t.host);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message().find("DirectX"), std::string::npos);

  ClientTree u;
  u.dir.writeFile("client/Engine/Binaries/ThirdParty/CEF3/Win64/Resources/cef.pak", "");
  child = startGame(u.config, u.host);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message().find("cef.pak"), std::string::npos);
}

// Dereferences the parse result without a check, so it is meant only for valid literal times.
base::Time at(const char* text) { return *base::parseRFC3339(text); }

// Collects files whose names begin with .game-exit-, so that the record tests can require that no
// such file stays behind. A folder that cannot be opened adds nothing, so an empty list does not
// show that the folder exists.
std::vector<std::string> leftovers(const testsupport::TempDir& dir) {
  std::vector<std::string> out;
  for (const char* name : {"user"}) {
    std::string folder = dir.join(name);
    if (DIR* d = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind(".game-exit-", 0) == 0) out.push_back(e->d_name);
      ::closedir(d);
    }
  }
  return out;
}

TEST(GameExitRecord, PendingThenFinalBytes) {
  ClientTree t;
  t.host.uptime = [] { return uint64_t{3600000}; };
  // The fraction matters: the record prints whole seconds, but the duration is computed from the
  // full time. From 10:00:00.750 to 10:01:30.250 is 89.5 seconds, where the printed times would
  // give 90.
  const base::Time start = at("2026-03-01T10:00:00.750Z");
  // A pending record takes its Time from the start, so both times are equal although the clock has
  // not been replaced yet. The exit code is empty, and the uptime is kept for the later restart
  // check.
  writeGameStarted213(start, t.config, t.host);
  const std::string hash(64, 'a');
  EXPECT_EQ(t.dir.readFile("user/launcher-last-game-exit.json"),
            R"({"Time":"2026-03-01T10:00:00Z","Started":"2026-03-01T10:00:00Z","Seconds":0,)"
            R"("ExitCode":"","Failed":false,"ClientHash":")" +
                hash + R"(","Pending":true,"UptimeMS":3600000})" + "\n");

  struct Case {
    int code;
    bool failed;
    const char* exitText;
  };
  // The code is written as eight hexadecimal digits of its unsigned 32-bit value, so -1 becomes
  // 0xFFFFFFFF and 255 becomes 0x000000FF.
  const Case cases[] = {
      {0, false, "0x00000000"}, {-1, true, "0xFFFFFFFF"}, {255, true, "0x000000FF"}};
  for (const Case& c : cases) {
    // The clock answers in another zone, and the record must convert it: 18:01:30 at +08:00 is
    // 10:01:30 in UTC.
    t.host.now = [] { return at("2026-03-01T18:01:30.250+08:00"); };
    writeGameExit213(start, c.code, c.failed, t.config, t.host);
    EXPECT_EQ(t.dir.readFile("user/launcher-last-game-exit.json"),
              std::string(R"({"Time":"2026-03-01T10:01:30Z","Started":"2026-03-01T10:00:00Z",)") +
                  R"("Seconds":89.5,"ExitCode":")" + c.exitText + R"(","Failed":)" +
                  (c.failed ? "true" : "false") + R"(,"ClientHash":")" + hash +
                  R"(","Pending":false,"UptimeMS":0})" + "\n");
  }
  t.host.now = [] { return at("2026-03-01T10:01:30.250Z"); };
  writeGameExit213(start, 0, false, t.config, t.host);
  auto back = decodeGameExitRecord213(t.dir.readFile("user/launcher-last-game-exit.json"));
  ASSERT_TRUE(back);
  EXPECT_DOUBLE_EQ(back->Seconds, 89.5);
  EXPECT_TRUE(leftovers(t.dir).empty());
}

TEST(GameExitRecord, AnyDurationWritesBackExactly) {
  // The fixed notation of the smallest magnitudes runs to over 300 characters.
  for (double seconds : {0.0, -0.0, 89.5, 1e-9, 3.1e-299, 4.9e-324, 9.2e18}) {
    gameExitRecord213 r;
    r.Seconds = seconds;
    std::string bytes = encodeGameExitRecord213(r);
    auto back = decodeGameExitRecord213(bytes);
    ASSERT_TRUE(back) << seconds << ": " << back.error().message();
    // Compares exactly, since the text must carry every digit of the double. Zero and negative
    // zero compare equal, so the sign of zero is not checked here.
    EXPECT_EQ(back->Seconds, seconds) << bytes;
  }
}

TEST(GameExitRecord, UnsafeOrMissingFolderWritesNothing) {
  ClientTree t;
  // Puts a known record in place first, so that a write which wrongly gets through would change
  // its bytes.
  writeGameStarted213(at("2026-03-01T10:00:00Z"), t.config, t.host);
  const std::string before = t.dir.readFile("user/launcher-last-game-exit.json");
  // The link leads to the real user folder, so following it would replace the record written
  // above.
  ASSERT_EQ(::symlink(t.userDir.c_str(), t.dir.join("linked").c_str()), 0);
  gameExitRecord213 r;
  r.ExitCode = "0x00000001";
  // A linked folder, a relative path, an empty path and a folder that does not exist. None may be
  // written to, and the last must not be created either.
  for (const std::string& folder :
       {t.dir.join("linked"), std::string("user"), std::string(), t.dir.join("absent")})
    writeGameExitRecord213(folder, r);
  EXPECT_EQ(t.dir.readFile("user/launcher-last-game-exit.json"), before);
  EXPECT_FALSE(t.dir.exists("absent"));
  EXPECT_TRUE(leftovers(t.dir).empty());
}

TEST(GameExitRecord, FailedStartIsRecorded) {
  ClientTree t;  // the client file is not a program, so the start itself fails
  const base::Time start = at("2026-03-01T10:00:00Z");
  t.host.now = [] { return at("2026-03-01T10:00:02Z"); };
  // The same order as a real launch: the pending record goes down before the start, and the
  // failure then has to replace it.
  writeGameStarted213(start, t.config, t.host);
  auto child = startGame(t.config, t.host);
  ASSERT_FALSE(child);
  writeGameExit213(start, -1, true, t.config, t.host);
  auto r = decodeGameExitRecord213(t.dir.readFile("user/launcher-last-game-exit.json"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Failed);
  EXPECT_FALSE(r->Pending);
  EXPECT_EQ(r->ExitCode, "0xFFFFFFFF");
  // An uptime of 1 is what a freshly started machine would report, yet there is no notice, because
  // the record is final.
  EXPECT_EQ(gameExitNoticeAtUptime213(t.userDir, 1), "");
}

TEST(GameExitNotice, PendingRecordAfterARestart) {
  const std::string notice =
      "上次遊戲退出記錄未完成，系統運作時間已重置。若電腦重新啟動，可聯絡管理員核對 Windows "
      "系統記錄。";
  // Recorded at an uptime of 3600000 ms. A current uptime of 120000 is lower, so the machine must
  // have restarted; 7200000 is higher and fits the same boot; 0 means unknown and gives no notice.
  const std::string pendingHour =
      R"({"Time":"t","Started":"t","Seconds":0,"ExitCode":"","Failed":false,"ClientHash":"h","Pending":true,"UptimeMS":3600000})";
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t uptime;
    bool notice;
  };
  // Whatever cannot be read as exactly one record, such as a second value, a wrong type or too
  // many bytes, gives no notice instead of an error.
  const Case cases[] = {
      {"restarted since", pendingHour + "\n", 120000, true},
      {"same boot", pendingHour, 7200000, false},
      {"uptime unknown", pendingHour, 0, false},
      {"keys in any case, unknown keys", R"( {"pending":true,"uptimems":3600000,"Extra":[1]} )",
       120000, true},
      {"final record", R"({"Pending":false,"UptimeMS":3600000})", 120000, false},
      {"second value", pendingHour + " {}", 120000, false},
      {"malformed", R"({"Pending":"yes","UptimeMS":3600000})", 120000, false},
      // null leaves a member's zero value, as everywhere JSON is read.
      {"null members",
       R"({"Time":null,"Started":null,"Seconds":null,"ExitCode":null,"Failed":null,)"
       R"("ClientHash":null,"Pending":true,"UptimeMS":3600000})",
       120000, true},
      {"null pending", R"({"Pending":null,"UptimeMS":3600000})", 120000, false},
      {"seconds in any number form",
       R"({"Seconds":-0,"seconds":1.5e3,"Pending":true,"UptimeMS":3600000})", 120000, true},
      {"oversized", pendingHour + std::string(4096, ' '), 120000, false},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    dir.writeFile("launcher-last-game-exit.json", c.bytes);
    EXPECT_EQ(gameExitNoticeAtUptime213(dir.path(), c.uptime), c.notice ? notice : "") << c.name;
    // Checking for the notice only reads: the record must keep its bytes, even when it is
    // malformed.
    EXPECT_EQ(dir.readFile("launcher-last-game-exit.json"), c.bytes) << c.name;
  }
  // A linked record is not read.
  testsupport::TempDir dir;
  // These bytes gave a notice above when stored as a plain file, so the empty result below can
  // only be due to the link.
  dir.writeFile("real.json", pendingHour);
  ASSERT_EQ(
      ::symlink(dir.join("real.json").c_str(), dir.join("launcher-last-game-exit.json").c_str()),
      0);
  EXPECT_EQ(gameExitNoticeAtUptime213(dir.path(), 120000), "");
  EXPECT_EQ(gameExitNoticeAtUptime213("", 120000), "");
}

}  // namespace
}  // namespace duskgate
