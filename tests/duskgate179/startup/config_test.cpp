/*
 * Loads launcher configurations from a JSON file or from text built into the build settings, then
 * checks the resulting fields or the exact error message. The fixture keeps its files and the
 * user's folders in a temporary directory and puts known build settings in place, so a test
 * changes just what it is about. Its helpers form a chain: JSON members are appended to a working
 * configuration, written to one fixed path, loaded, and reduced to a message that tables of cases
 * compare. Tests that override the build settings again must do so before the load, because the
 * load is where routes, keys and built-in text are decided.
 */
#include "duskgate179/startup/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "duskgate179/startup/build_settings.h"
#include "platform/path.h"
#include "platform/process_paths.h"
#include "support/launcher_config_fixture.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::launcherConfigText;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Shared by several kinds of refusal: text that does not parse, unknown keys, values of the wrong
// type, and paths that are not regular files.
const std::string kFormat = "登入器設定格式不正確。";

// Joining ".." drops the file name, which leaves the folder that holds the test program. EXPECT is
// used because ASSERT cannot return from a function with a value; if the path is unknown, the
// failure is recorded and an empty string comes back.
std::string exeFolder() {
  auto exe = platform::executablePath();
  EXPECT_TRUE(exe.has_value());
  return exe ? platform::joinPath(*exe, "..") : "";
}

class LauncherConfigTest : public ::testing::Test {
 protected:
  // Both variables point into the temporary directory, so default folders resolve there and not in
  // the real home. With the plain route build, the Mirrors written in the file are the ones that
  // reach the result.
  LauncherConfigTest()
      : home_("HOME", dir_.join("home")),
        xdg_("XDG_DATA_HOME", dir_.join("xdg")),
        build_(std::make_unique<ScopedBuildSettings>(testsupport::plainRouteBuild())) {}

  // Each call writes the same cfg/launcher.json before loading it, so a test can run many texts in
  // turn. An empty bundled folder means the ordinary layout, not the single-file one.
  base::Result<launcherConfig> loadText(std::string_view text, std::string_view bundled = "") {
    dir_.writeFile("cfg/launcher.json", text);
    return loadLauncherConfigAt(dir_.join("cfg/launcher.json"), bundled);
  }
  // The extra members go at the end of the fixture's object, just before the closing brace. A key
  // the fixture already sets is then present twice and the later value counts, which is how the
  // cases below replace InstallRoot, UserDir or ManifestKey.
  base::Result<launcherConfig> loadWith(std::string_view extra, std::string_view bundled = "") {
    return loadText(launcherConfigText(dir_, extra), bundled);
  }
  // The message of a load that must fail.
  std::string failure(const base::Result<launcherConfig>& r) {
    // A load that succeeds by mistake yields "(loaded)", so it shows up as a plain mismatch, and
    // tables can also use that text as the expected value for success.
    return r.has_value() ? "(loaded)" : r.error().message();
  }
  std::string mirrors(std::initializer_list<std::string> list) {
    std::string out = "\"Mirrors\":[";
    // The list still ends in '[' just before the first entry, so that entry gets no comma;
    // afterwards it ends in a quote. {"a", "b"} becomes "Mirrors":["a","b"]. Entries are not
    // escaped.
    for (const std::string& m : list) out += (out.back() == '[' ? "\"" : ",\"") + m + "\"";
    return out + "]";
  }

  // Must stay the first member: home_ and xdg_ are built from its paths, and members are
  // constructed in declaration order and destroyed in reverse.
  TempDir dir_;
  ScopedEnv home_, xdg_;
  std::unique_ptr<ScopedBuildSettings> build_;
};

// Key names match whatever their letter case. The text is written out by hand here, because the
// fixture's own text would fill in the keys under test.
TEST_F(LauncherConfigTest, ReadsKeysInAnyLetterCaseOverDefaults) {
  auto cfg = loadText("{\"controlurl\":\"https://control.example/p\",\"MANIFESTKEY\":\"" +
                      std::string(testsupport::kTestManifestKeyHex) + "\",\"installROOT\":\"" +
                      dir_.join("g") + "\",\"userdir\":\"" + dir_.join("u") +
                      "\",\"mIrRoRs\":[\"https://a.example\"],\"LOBBY\":\"127.0.0.1:1\"}");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->ControlURL, "https://control.example/p");
  EXPECT_EQ(cfg->InstallRoot, dir_.join("g"));
  EXPECT_EQ(cfg->Lobby, "127.0.0.1:1");
  // Neither Platform nor World is in the text, so these are the defaults that decoding leaves
  // alone, while Lobby above was replaced.
  EXPECT_EQ(cfg->Platform, "127.0.0.1:28890");
  EXPECT_EQ(cfg->World, "127.0.0.1:31103");
  // The key is kept as raw bytes, decoded from the hex text.
  EXPECT_EQ(cfg->releaseKey, *base::hexDecode(testsupport::kTestManifestKeyHex));
}

TEST_F(LauncherConfigTest, RefusesAnythingButOneObjectOfKnownKeys) {
  std::string good = launcherConfigText(dir_);
  // The rows fall into groups: text before or after the one object, empty or cut-off input, keys
  // that are not settings, and values of the wrong type. Names such as releaseKey, portableBase,
  // bundledNative and controlStatus210 are fields of launcherConfig that loading or start-up fills
  // in, so a file that tries to set them is refused like a misspelt key.
  const std::string texts[] = {
      good + good,
      good + " x",
      good + "\n{}",
      "",
      "   ",
      "[]",
      "{",
      good.substr(0, good.size() - 1),
      launcherConfigText(dir_, "\"Mirrorz\":[]"),
      launcherConfigText(dir_, "\"Client\":\"/bin/sh\""),
      launcherConfigText(dir_, "\"clientsha256\":\"00\""),
      launcherConfigText(dir_, "\"releaseKey\":\"x\""),
      launcherConfigText(dir_, "\"portableBase\":\"/x\""),
      launcherConfigText(dir_, "\"bundledNative\":true"),
      launcherConfigText(dir_, "\"controlStatus210\":\"x\""),
      launcherConfigText(dir_, "\"desktopLauncher\":\"/x\""),
      launcherConfigText(dir_, "\"Mirrors\":\"https://a.example\""),
      launcherConfigText(dir_, "\"Mirrors\":[1]"),
      launcherConfigText(dir_, "\"Portable\":\"true\""),
      launcherConfigText(dir_, "\"Lobby\":31101"),
  };
  for (const std::string& text : texts) EXPECT_EQ(failure(loadText(text)), kFormat) << text;
}

TEST_F(LauncherConfigTest, ReadsOnlyTheFirst32768Bytes) {
  // An object of exactly n bytes, padded through ServerName.
  auto sized = [&](size_t n) {
    // Leaves the ServerName string open: the text ends in its opening quote followed by the
    // object's closing brace.
    std::string head = launcherConfigText(dir_, "\"ServerName\":\"");
    head.pop_back();  // the closing brace
    // The 2 accounts for the closing quote and brace, so the total is exactly n. n must be at
    // least head.size() + 2, or the unsigned subtraction wraps.
    return head + std::string(n - head.size() - 2, 'n') + "\"}";
  };
  // At 32769 bytes the closing brace is the byte that is not read, so the object is incomplete.
  // 32000 + 768 fills the limit exactly and the trailing text starts at the first unread byte,
  // which is why it loads; with 700 spaces the "x" is byte 32701, is read, and fails. In the last
  // row the surplus brace is byte 32768, still inside.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {sized(32768), true},
      {sized(32769), false},
      {sized(32000) + std::string(800, ' ') + "\n", true},
      {sized(32000) + std::string(768, ' ') + "trailing text beyond what is read", true},
      {sized(32000) + std::string(700, ' ') + "x", false},
      {sized(32767) + "}", false},
  };
  for (const auto& c : cases) {
    auto cfg = loadText(c.text);
    // Reports the size and not the text, which would be some 32 KB per failure.
    EXPECT_EQ(failure(cfg), c.ok ? "(loaded)" : kFormat) << c.text.size();
  }
}

TEST_F(LauncherConfigTest, MissingFileAndUnreadableFile) {
  const std::string kMissing = "找不到發行設定，請使用包含正式下載位址的登入器。";
  // Calls the loader directly, since loadText would create the file.
  EXPECT_EQ(failure(loadLauncherConfig(dir_.join("none.json"))), kMissing);
  dir_.makeDir("folder.json");
  // A directory does exist, so it gets the format message and not the one for a missing
  // configuration.
  EXPECT_EQ(failure(loadLauncherConfig(dir_.join("folder.json"))), kFormat);

  // A link the user made to the configuration is followed.
  dir_.writeFile("kept/launcher.json", launcherConfigText(dir_));
  ASSERT_EQ(::symlink(dir_.join("kept/launcher.json").c_str(), dir_.join("linked.json").c_str()),
            0);
  EXPECT_EQ(failure(loadLauncherConfig(dir_.join("linked.json"))), "(loaded)");
  ASSERT_EQ(::symlink(dir_.join("gone.json").c_str(), dir_.join("dangling.json").c_str()), 0);
  // The link itself exists but its target does not, and that counts as a missing file.
  EXPECT_EQ(failure(loadLauncherConfig(dir_.join("dangling.json"))), kMissing);

  // A FIFO is no configuration, even with a whole one waiting in it.
  ASSERT_EQ(::mkfifo(dir_.join("fifo.json").c_str(), 0600), 0);
  // On Linux, opening a FIFO for reading and writing succeeds without a peer. Keeping this end
  // open holds the data in the pipe and lets another open for reading return at once.
  int writer = ::open(dir_.join("fifo.json").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::string text = launcherConfigText(dir_);
  // Padded to the full read limit, so a loader that did read the FIFO would get a complete, valid
  // configuration without waiting for more. The refusal below can then only come from the file's
  // type. The size also fits the usual Linux pipe buffer of 65536 bytes, so one write takes it.
  text.resize(32768, ' ');
  ASSERT_EQ(::write(writer, text.data(), text.size()), ssize_t(text.size()));
  auto fromFifo = loadLauncherConfig(dir_.join("fifo.json"));
  ::close(writer);
  EXPECT_EQ(failure(fromFifo), kFormat);
  ASSERT_FALSE(fromFifo);
  // The user sees the general format message; the precise cause sits deeper in the error chain,
  // which anyOf searches.
  EXPECT_TRUE(base::anyOf(fromFifo.error(), [](const base::ErrorImpl& e) {
    return e.message().find("is not a regular file") != std::string::npos;
  }));
}

// Each row breaks a loadable configuration and names the message expected. Rows with two faults
// fix the order: a bad UserDir is reported before an empty ManifestKey, and an empty ManifestKey
// before an empty Mirrors list.
TEST_F(LauncherConfigTest, ValidationStopsAtTheFirstFailure) {
  const std::string kKey = "發行清單簽名公鑰無效。";
  const std::string kCount = "請設定 1 至 8 條 HTTPS 下載線路。";
  const std::string kRoute = "下載線路必須使用 HTTPS 位址。";
  const std::string kDup = "下載線路不能重複。";
  const std::string kLink = "官網和充值入口必須使用 HTTPS 位址。";
  std::string hex = std::string(testsupport::kTestManifestKeyHex);
  struct Case {
    std::string extra;
    std::string want;
  } cases[] = {
      {"\"InstallRoot\":\"game\"", "請選擇有效的絕對路徑。"},
      {"\"InstallRoot\":\"/\"", "請選擇磁碟下的遊戲資料夾。"},
      {"\"UserDir\":\"" + dir_.join("GAME/user") + "\"", "遊戲安裝目錄必須與遊戲資料目錄分開。"},
      {"\"UserDir\":\"user\",\"ManifestKey\":\"\"", "請選擇有效的絕對路徑。"},
      {"\"ManifestKey\":\"\"", kKey},
      {"\"ManifestKey\":\"" + hex.substr(1) + "\"", kKey},
      {"\"ManifestKey\":\"" + hex + "00\"", kKey},
      {"\"ManifestKey\":\"" + std::string(64, 'g') + "\"", kKey},
      {"\"ManifestKey\":\"\",\"Mirrors\":[]", kKey},
      {"\"RegionalCDNPolicyURL\":\"https://other.example/policy\"",
       "區域下載設定必須由 VHM 的 HTTPS CDN 提供。"},
      {"\"Mirrors\":[]", kCount},
      {mirrors({"https://1.example", "https://2.example", "https://3.example", "https://4.example",
                "https://5.example", "https://6.example", "https://7.example", "https://8.example",
                "https://9.example"}),
       kCount},
      {mirrors({"http://a.example/webroot"}), kRoute},
      {mirrors({"ftp://a.example/webroot"}), kRoute},
      {mirrors({"https:///webroot"}), kRoute},
      {mirrors({"https:a.example/webroot"}), kRoute},
      {mirrors({"a.example/webroot"}), kRoute},
      {mirrors({"https://a.example/webroot?"}), kRoute},
      {mirrors({"https://a.example/webroot?x=1"}), kRoute},
      {mirrors({"https://a.example/webroot#top"}), kRoute},
      {mirrors({"https://u@a.example/webroot"}), kRoute},
      {mirrors({"https://a.example/a%2Fb"}), kRoute},
      {mirrors({"https://a.example/%41"}), kRoute},
      {mirrors({"https://a.example/%e4%b8%ad"}), kRoute},
      {mirrors({"https://a.example/a b"}), kRoute},
      {mirrors({"https://a.example:8443webroot"}), kRoute},
      {mirrors({"https://a.example:webroot"}), kRoute},
      {mirrors({"https://a.example:1:2/webroot"}), kRoute},
      {mirrors({"https://a.%65xample/webroot"}), kRoute},
      {mirrors({"https://a.example/" + std::string(2031, 'w')}), kRoute},
      {mirrors({"https://b.example", "http://c.example"}), kRoute},
      {mirrors({"https://a.example/webroot", "https://a.example/webroot/"}), kDup},
      {mirrors({"HTTPS://a.example/w", "https://a.example/w"}), kDup},
      {"\"Website\":\"http://site.example\"", kLink},
      {"\"Website\":\"site.example\"", kLink},
      {"\"Recharge\":\"https://u:p@pay.example/\"", kLink},
      {"\"Recharge\":\"https://pay.example/" + std::string(2030, 'p') + "\"", kLink},
      {"\"Recharge\":\"https://pay.example/%zz\"", kLink},
      {"\"Recharge\":\"https://pay.example/#%zz\"", kLink},
      {"\"Recharge\":\"https://pay.example:8443pay\"", kLink},
      {"\"Website\":\"https://site.example:1:2/\"", kLink},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(loadWith(c.extra)), c.want) << c.extra;
}

TEST_F(LauncherConfigTest, NormalisesRoutesAndAcceptsLinks) {
  auto cfg = loadWith(
      mirrors({"HTTPS://A.example:8443/webroot//", "https://b.example/",
               "https://c.example/%E4%B8%AD/a:b@c;d=e", "https://203.0.113.5.sslip.io/webroot"}) +
      ",\"Website\":\"https://site.example/p?q=1#top\",\"Recharge\":\"https://"
      "pay.example/充值?x=值\"");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Mirrors,
            (std::vector<std::string>{"https://A.example:8443/webroot", "https://b.example",
                                      "https://c.example/%E4%B8%AD/a:b@c;d=e",
                                      "https://203.0.113.5.sslip.io/webroot"}));
  EXPECT_EQ(cfg->Website, "https://site.example/p?q=1#top");

  // A route of exactly the byte limit; links as players paste them.
  std::string longest = "https://a.example/" + std::string(2030, 'w');
  // 18 characters of prefix plus 2030 make 2048, the longest route accepted.
  ASSERT_EQ(longest.size(), 2048u);
  // Links are held to looser rules than routes: raw spaces, brackets, braces and an escaped letter
  // pass, as does a lone percent sign in the query. The last link is 20 + 2028 = 2048 characters,
  // the same limit as for routes.
  for (const std::string& link :
       {std::string("https://pay.example/order?items[]=1&off=100%"),
        std::string("https://pay.example/a b/[1]#x#y"), std::string("https://[::1]:8443/pay?x=%41"),
        std::string("https://pay.example/a|{b}?c={d}"),
        "https://pay.example/" + std::string(2028, 'p')}) {
    auto ok = loadWith(mirrors({longest}) + ",\"Recharge\":\"" + link + "\"");
    ASSERT_TRUE(ok.has_value()) << link << ": " << ok.error().message();
    // Links are stored exactly as written, with none of the normalising that routes get.
    EXPECT_EQ(ok->Recharge, link);
    EXPECT_EQ(ok->Mirrors, std::vector<std::string>{longest});
  }
}

TEST_F(LauncherConfigTest, BuildDecidesTheRoutes) {
  BuildSettings compiled = BuildSettings::compiled();
  // Same host as the managed CDN but another path, so a route that was kept can be told from one
  // that was replaced by the /webroot default.
  std::string cdnURL = "https://" + compiled.managedCDNHost + "/other/webroot";
  // The switches are texts: "1" is on and empty is off. Three routes need the managed switch and a
  // late enough sequence: 254 gives them, 250 falls back to the single CDN route. The first row's
  // routes are both malformed and repeated, yet it loads, because the list is replaced and not
  // checked. In the last row the configured route stays and merely loses its slash.
  struct Case {
    std::string name, managed, three, cdnOnly, sequence;
    std::string configured;
    std::vector<std::string> want;  // empty: the three route roots
  } cases[] = {
      {"three routes", "1", "1", "1", "254", mirrors({"http://bad", "http://bad"}), {}},
      {"three routes, early sequence",
       "1",
       "1",
       "",
       "250",
       mirrors({"https://x.example"}),
       {"https://" + compiled.managedCDNHost + "/webroot"}},
      {"managed, two routes",
       "1",
       "",
       "",
       "254",
       mirrors({cdnURL, "https://x.example"}),
       {"https://" + compiled.managedCDNHost + "/webroot"}},
      {"managed, one CDN route", "1", "", "", "254", mirrors({cdnURL}), {cdnURL}},
      {"managed, one other route",
       "1",
       "",
       "",
       "254",
       mirrors({"https://x.example"}),
       {"https://" + compiled.managedCDNHost + "/webroot"}},
      {"CDN only",
       "",
       "",
       "1",
       "254",
       mirrors({"https://x.example"}),
       {"https://" + compiled.managedCDNHost + "/webroot"}},
      {"three routes without managed",
       "",
       "1",
       "",
       "254",
       mirrors({"https://x.example/"}),
       {"https://x.example"}},
  };
  for (const auto& c : cases) {
    BuildSettings s = testsupport::plainRouteBuild();
    s.vhmManaged = c.managed;
    s.vhmThreeRoutes = c.three;
    s.vhmCDNOnly = c.cdnOnly;
    s.launcherSequence = c.sequence;
    // Lives for one pass of the loop and must be in place before the load, which reads these
    // settings.
    ScopedBuildSettings scoped(s);
    std::vector<std::string> want = c.want;
    if (want.empty()) want = {routeRoot(1), routeRoot(2), routeRoot(3)};
    auto cfg = loadWith(c.configured);
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Mirrors, want) << c.name;
  }
  // Replaced or not, the routes must be a list of texts.
  ScopedBuildSettings compiledBuild(compiled);
  EXPECT_EQ(failure(loadWith("\"Mirrors\":\"https://a.example\"")), kFormat);
  EXPECT_EQ(failure(loadWith("\"Mirrors\":[true]")), kFormat);
}

// A built-in key is used when the file gives none or the same one; a different key in the file is
// refused, not overridden.
TEST_F(LauncherConfigTest, BuiltinManifestKeyWins) {
  std::string builtin(64, 'a');
  BuildSettings s = testsupport::plainRouteBuild();
  s.builtinManifestKey = builtin;
  ScopedBuildSettings scoped(s);
  // Empty, equal, and equal apart from letter case: keys are compared by value, not by spelling.
  // 64 digits of 'a' decode to 32 bytes of 0xAA.
  for (const std::string& key : {std::string(), builtin, std::string(64, 'A')}) {
    auto cfg = loadWith("\"ManifestKey\":\"" + key + "\"");
    ASSERT_TRUE(cfg.has_value()) << key << ": " << cfg.error().message();
    EXPECT_EQ(cfg->releaseKey, std::string(32, '\xaa'));
  }
  // With nothing extra the fixture's own test key remains, and it differs from the built-in one.
  EXPECT_EQ(failure(loadWith("")), "發行清單簽名公鑰與登入器不相符。");
}

// A relative path is joined to the configuration file's folder, here cfg, and not to the working
// directory. The test never creates certs/ca.pem: loading resolves the path without needing the
// file.
TEST_F(LauncherConfigTest, RelativeTrustedCAIsBesideTheFile) {
  auto rel = loadWith("\"TrustedCA\":\"certs/ca.pem\"");
  ASSERT_TRUE(rel.has_value()) << rel.error().message();
  EXPECT_EQ(rel->TrustedCA, dir_.join("cfg/certs/ca.pem"));
  auto abs = loadWith("\"TrustedCA\":\"/etc/ssl/ca.pem\"");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(abs->TrustedCA, "/etc/ssl/ca.pem");
}

TEST_F(LauncherConfigTest, DefaultFoldersComeFromTheUsersFolders) {
  // Empty texts ask for the defaults; InstallRoot is then placed under HOME and UserDir under
  // XDG_DATA_HOME.
  auto cfg = loadWith("\"InstallRoot\":\"\",\"UserDir\":\"\"");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->InstallRoot, dir_.join("home/Veyrholm-QJ版"));
  EXPECT_EQ(cfg->UserDir, dir_.join("xdg/QJ测试区/游戏资料"));

  // nullopt removes the variables, on top of the values the fixture set.
  ScopedEnv noHome("HOME", std::nullopt), noXdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(failure(loadWith("\"UserDir\":\"\"")), "無法取得本機應用資料目錄。");
  // The fixture's text sets both folders, so the missing variables do not matter.
  EXPECT_TRUE(loadWith("").has_value()) << "no lookup when both are set";
}

TEST_F(LauncherConfigTest, PortableLayoutBesideTheExecutable) {
  const std::string kPortable = "可攜版 InstallRoot 必須是登入器旁的相對目錄，例如 Game。";
  auto cfg = loadWith("\"Portable\":true,\"InstallRoot\":\"Game\",\"UserDir\":\"UserData\"");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->portableBase, exeFolder());
  EXPECT_EQ(cfg->InstallRoot, exeFolder() + "/Game");
  EXPECT_EQ(cfg->UserDir, exeFolder() + "/UserData");
  EXPECT_FALSE(cfg->bundledNative);

  // An empty UserDir still falls back to the user's data folder in this layout, and does not land
  // beside the executable. The single-file layout refuses it instead.
  auto defaultUser = loadWith("\"Portable\":true,\"InstallRoot\":\"Game\",\"UserDir\":\"\"");
  ASSERT_TRUE(defaultUser.has_value()) << defaultUser.error().message();
  EXPECT_EQ(defaultUser->UserDir, dir_.join("xdg/QJ测试区/游戏资料"));

  // The backslashes are escaped twice, once for C++ and once for JSON: "C:\\\\Game" here reaches
  // the check as C:\Game. The roots are refused for climbing out, being absolute, being empty,
  // naming a drive, or naming a Windows device.
  for (const char* root : {"../Game", "/Game", "", "C:\\\\Game", "Game\\\\..\\\\..\\\\x", "NUL"})
    EXPECT_EQ(failure(loadWith(std::string("\"Portable\":true,\"InstallRoot\":\"") + root + "\"")),
              kPortable)
        << root;

  launcherConfig direct;
  direct.InstallRoot = "Game\\Data";
  // An empty Error converts to false, so this expects success. The backslash in InstallRoot
  // becomes a slash in the joined path.
  EXPECT_FALSE(direct.resolvePortable194("/E/P/launcher.exe"));
  EXPECT_EQ(direct.portableBase, "/E/P");
  EXPECT_EQ(direct.InstallRoot, "/E/P/Game/Data");
  launcherConfig relativeExe;
  relativeExe.InstallRoot = "Game";
  // A relative executable path gives no absolute base to join to, and is refused with the same
  // message as a bad root.
  EXPECT_EQ(relativeExe.resolvePortable194("P/launcher.exe").message(), kPortable);
}

TEST_F(LauncherConfigTest, SingleFileLayoutJoinsBothFoldersToTheDataFolder) {
  const std::string kBundled = "單檔案登入器需要有效的遊戲目錄與使用者資料目錄。";
  const std::string portable = "\"Portable\":true,\"InstallRoot\":\"Game\",\"UserDir\":\"User\"";
  // The trailing slashes are trimmed before the folder becomes portableBase, so the joined paths
  // hold no doubled slash.
  auto cfg = loadWith(portable, dir_.join("data//"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_TRUE(cfg->bundledNative);
  EXPECT_EQ(cfg->portableBase, dir_.join("data"));
  EXPECT_EQ(cfg->InstallRoot, dir_.join("data/Game"));
  EXPECT_EQ(cfg->UserDir, dir_.join("data/User"));

  // The first three rows have a bad data folder: the root, a path that reduces to the root, and a
  // relative one. The others have a good folder but lack Portable, or give a UserDir or
  // InstallRoot that is empty, absolute or climbing. Members appended after portable repeat its
  // keys, and the later value counts.
  struct Case {
    std::string extra, folder;
  } cases[] = {
      {portable, "/"},
      {portable, "/x/.."},
      {portable, "data"},
      {"\"InstallRoot\":\"Game\",\"UserDir\":\"User\"", dir_.join("data")},
      {portable + ",\"UserDir\":\"\"", dir_.join("data")},
      {portable + ",\"UserDir\":\"/abs\"", dir_.join("data")},
      {portable + ",\"InstallRoot\":\"../Game\"", dir_.join("data")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(loadWith(c.extra, c.folder)), kBundled) << c.extra << " in " << c.folder;
}

TEST(ValidPortablePathTest, StaysBelowItsBaseAndIsAReleasePath) {
  // Slash and backslash both separate parts, so "a\\..\\..\\b" climbs out just as "a/../../b"
  // does: down one, up two. Device names are refused in any letter case, in any folder, with an
  // extension, and even with a space before it, as in "LPT9 .log".
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"Game", true},
      {"Game/Data", true},
      {"Game\\Data", true},
      {"Game Data/x.1", true},
      {"", false},
      {"/Game", false},
      {"\\Game", false},
      {"C:Game", false},
      {"C:\\Game", false},
      {"Game/a:b", false},
      {"..", false},
      {"../Game", false},
      {"a/../../b", false},
      {"a\\..\\..\\b", false},
      {"a/../b", false},  // stays below, but no
                          // release path names ".."
      {"a/./b", false},
      {"Game/", false},
      {"CON", false},
      {"nul.txt", false},
      {"Game/com1", false},
      {"LPT9 .log", false},
      {"Game*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPortablePath(c.path), c.ok) << c.path;
}

TEST_F(LauncherConfigTest, BuiltinConfigurationReplacesTheFile) {
  BuildSettings s = testsupport::plainRouteBuild();
  s.builtinLauncherConfig =
      base::base64Encode(launcherConfigText(dir_, "\"TrustedCA\":\"ca.pem\""));
  {
    ScopedBuildSettings scoped(s);
    // No path is needed, because the built-in text is the source.
    auto cfg = loadLauncherConfigAt("", "");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    // With no configuration file to stand beside, a relative certificate path is joined to the
    // executable's folder.
    EXPECT_EQ(cfg->TrustedCA, exeFolder() + "/ca.pem");
    // The file is valid, so the refusal below is due to naming a file at all when the build
    // carries its own settings.
    dir_.writeFile("cfg/launcher.json", launcherConfigText(dir_));
    EXPECT_EQ(failure(loadLauncherConfig(dir_.join("cfg/launcher.json"))),
              "此發行版使用內建設定。");
  }
  std::string text = launcherConfigText(dir_);
  // One byte over the limit, and the excess is just a space. A file padded like this would load,
  // since reading stops at 32768 bytes; built-in text is refused instead of cut.
  std::string tooLong = text + std::string(32769 - text.size(), ' ');
  // Text outside the base64 alphabet, then 8 valid characters plus "AA", which makes 10 and so no
  // whole number of 4-character groups, then the oversized text.
  for (const std::string& builtin :
       {std::string("not base64!"), base::base64Encode(text).substr(0, 8) + "AA",
        base::base64Encode(tooLong)}) {
    s.builtinLauncherConfig = builtin;
    ScopedBuildSettings scoped(s);
    EXPECT_EQ(failure(loadLauncherConfigAt("", "")), "內建發行設定無效。") << builtin;
  }
}

}  // namespace
}  // namespace duskgate
