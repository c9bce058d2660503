/*
 * Checks how desktop entries are written, parsed, saved and read. A program path is quoted for the
 * Exec line, placed in a complete entry text and parsed back, so writer and parser are tested
 * against each other as well as against fixed strings. The later tests go through real files:
 * saving works on a name inside an open folder and needs the file to exist, while reading refuses
 * links and files over the size limit.
 */
#include "duskgate179/desktop/desktop_entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

// Each program path as the Exec line carries it, and back.
TEST(DesktopExec, EveryArgumentIsQuotedAndReadsBackUnchanged) {
  // Two layers of escaping add up here. Inside the quotes a quote, backslash, dollar or backtick
  // gets a backslash, then the string rule of the entry format doubles each backslash. A quote
  // thus becomes \" and then \\", and a single backslash ends up as four. Percent is doubled
  // instead, since it would otherwise start a field code.
  struct Case {
    std::string name, target, exec;
  } cases[] = {
      {"plain", "/opt/dg/a.exe", R"("/opt/dg/a.exe")"},
      {"spaces", "/opt/my games/a b.exe", R"("/opt/my games/a b.exe")"},
      {"double quote", R"(/opt/say "hi".exe)", R"("/opt/say \\"hi\\".exe")"},
      {"backslash", R"(/opt/a\b.exe)", R"("/opt/a\\\\b.exe")"},
      {"dollar", "/opt/$HOME.exe", R"("/opt/\\$HOME.exe")"},
      {"backtick", "/opt/`id`.exe", R"("/opt/\\`id\\`.exe")"},
      {"percent and field code", "/opt/100%/%f.exe", R"("/opt/100%%/%%f.exe")"},
      {"other reserved characters", "/opt/it's~;&|<>*?#().exe", R"("/opt/it's~;&|<>*?#().exe")"},
      {"CJK", "/遊戲/登入器.exe", R"("/遊戲/登入器.exe")"},
  };
  // The fixed string pins the writer's output; parsing the whole entry then shows that the reader
  // undoes both layers. Empty arguments mean that a space in the path did not split it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exec = desktopExecArgument(c.target);
    ASSERT_TRUE(exec.has_value()) << exec.error().message();
    EXPECT_EQ(*exec, c.exec);
    auto text = desktopEntryText("ROzavido", c.target, "DA doviri");
    ASSERT_TRUE(text.has_value()) << text.error().message();
    auto back = parseDesktopEntry(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->target, c.target);
    EXPECT_TRUE(back->arguments.empty());
  }
}

// A line break in a path would end the Exec line and let the rest be read as a new key. The last
// two strings hold the DEL character and a byte that cannot occur in UTF-8.
TEST(DesktopExec, ControlCharactersAndBrokenTextAreRefused) {
  const std::vector<std::string> refused = {"/opt/a\nb.exe",  "/opt/a\tb.exe",  "/opt/a\rb.exe",
                                            "/opt/a\x01.exe", "/opt/a\x7f.exe", "/opt/a\xff.exe"};
  for (const std::string& bad : refused) {
    auto exec = desktopExecArgument(bad);
    ASSERT_FALSE(exec.has_value()) << bad;
    EXPECT_TRUE(base::is(exec.error(), ErrShortcutText)) << bad;
    auto text = desktopEntryText("ROzavido", bad, "DA doviri");
    ASSERT_FALSE(text.has_value()) << bad;
    EXPECT_TRUE(base::is(text.error(), ErrShortcutText)) << bad;
  }
  // A relative path is sound as text, so it fails with the format error rather than the text
  // error.
  auto relative = desktopEntryText("ROzavido", "opt/a.exe", "DA doviri");
  ASSERT_FALSE(relative.has_value());
  EXPECT_TRUE(base::is(relative.error(), ErrShortcutFormat));
}

TEST(DesktopEntryFile, TextIsExact) {
  auto text =
      desktopEntryText("KorrinVeyrholm GO", "/home/p/Game Shell/shell.exe", "KorrinVeyrholm GO");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=KorrinVeyrholm GO\n"
            "Comment=KorrinVeyrholm GO\n"
            "Exec=\"/home/p/Game Shell/shell.exe\"\n"
            "Path=/home/p/Game Shell\n"
            "Terminal=false\n");
  // The working folder gets the string escape too, and a program in "/" runs there.
  auto escaped = desktopEntryText("n", "/a\\b/x.exe", "d");
  ASSERT_TRUE(escaped.has_value());
  // Path gets only the string escape, so one backslash becomes two here, against four on the Exec
  // line.
  EXPECT_NE(escaped->find("\nPath=/a\\\\b\n"), std::string::npos) << *escaped;
  auto top = desktopEntryText("n", "/x.exe", "d");
  ASSERT_TRUE(top.has_value());
  EXPECT_NE(top->find("\nPath=/\n"), std::string::npos) << *top;
}

// Entries written by others may lack keys, which then read as empty strings. A field code stays an
// ordinary argument and is not expanded. Blanks around = are dropped but an escaped \s survives,
// so "  \sOwn" reads as " Own". Translated keys and keys of other groups must not replace the main
// ones, and the folder keeps its trailing slash.
TEST(DesktopEntryFile, ReadsWhatOtherProgramsWrite) {
  struct Case {
    std::string name, text;
    std::string target;
    std::vector<std::string> arguments;
    std::string description, folder;
  } cases[] = {
      {"unquoted program with a field code",
       "[Desktop Entry]\nType=Application\nExec=/usr/bin/viewer %U\nName=V\n",
       "/usr/bin/viewer",
       {"%U"},
       "",
       ""},
      {"comments, spaces around =, other groups",
       "# made by hand\n[Desktop Entry]\nType = Application\nComment =  \\sOwn\nPath=/opt/x/\n"
       "Comment[de]=Eigen\nExec=\"/opt/x/a.exe\" --flag\n\n[Desktop Action New]\nExec=/bin/other\n",
       "/opt/x/a.exe",
       {"--flag"},
       " Own",
       "/opt/x/"},
      {"literal percent unquoted",
       "[Desktop Entry]\nType=Application\nExec=/opt/100%%\n",
       "/opt/100%",
       {},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parseDesktopEntry(c.text);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->target, c.target);
    EXPECT_EQ(f->arguments, c.arguments);
    EXPECT_EQ(f->description, c.description);
    EXPECT_EQ(f->workingFolder, c.folder);
  }
}

// Every refusal carries the same error, so callers can tell a malformed entry from a file they
// could not read. In the unknown escape case the file holds two backslashes before the q; the
// string rule leaves one, and \q means nothing inside quotes.
TEST(DesktopEntryFile, RefusesWhatTheRulesRefuse) {
  struct Case {
    std::string name, text;
  } cases[] = {
      {"no group", "Type=Application\nExec=/a\n"},
      {"another group first", "[Other]\nX=1\n[Desktop Entry]\nType=Application\nExec=/a\n"},
      {"a group twice", "[Desktop Entry]\nType=Application\nExec=/a\n[Desktop Entry]\nX=1\n"},
      {"a key twice", "[Desktop Entry]\nType=Application\nExec=/a\nExec=/b\n"},
      {"not a key", "[Desktop Entry]\nType=Application\nExec=/a\njust words\n"},
      {"a link, not an application", "[Desktop Entry]\nType=Link\nURL=https://x/\nExec=/a\n"},
      {"no Exec", "[Desktop Entry]\nType=Application\n"},
      {"empty Exec", "[Desktop Entry]\nType=Application\nExec=  \n"},
      {"quote left open", "[Desktop Entry]\nType=Application\nExec=\"/a b\n"},
      {"text after a closing quote", "[Desktop Entry]\nType=Application\nExec=\"/a\"b\n"},
      {"unknown escape in quotes", "[Desktop Entry]\nType=Application\nExec=\"/a\\\\qb\"\n"},
      {"reserved character unquoted", "[Desktop Entry]\nType=Application\nExec=/a$b\n"},
  };
  for (const auto& c : cases) {
    auto f = parseDesktopEntry(c.text);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_TRUE(base::is(f.error(), ErrShortcutFormat)) << c.name << ": " << f.error().message();
  }
}

class ShortcutFileTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so tmp_ must stay above dir_: the folder has
  // to exist before its path can be opened.
  ShortcutFileTest() : dir_(platform::openPath(tmp_.path(), platform::kDirectory).value()) {}
  testsupport::TempDir tmp_;
  platform::Fd dir_;
};

TEST_F(ShortcutFileTest, SavedShortcutReadsBack) {
  // If saving did not cut the file to its new length, a run of x would follow the last line and
  // the parser would refuse it as something that is not a key.
  tmp_.writeFile("a.desktop", std::string(4096, 'x'), 0700);  // longer than the new text
  ASSERT_FALSE(shortcutSaveNamed(dir_, "a.desktop", "/opt/x y/a.exe", "DA doviri", "ROzavido"));
  auto f = shortcutRead(tmp_.join("a.desktop"));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->target, "/opt/x y/a.exe");
  EXPECT_EQ(f->description, "DA doviri");
  EXPECT_EQ(f->workingFolder, "/opt/x y");
  EXPECT_TRUE(f->arguments.empty());
  // Saving never creates the file: the caller made it exclusively.
  EXPECT_TRUE(platform::isNotFound(
      shortcutSaveNamed(dir_, "missing.desktop", "/opt/a.exe", "DA doviri", "ROzavido")));
}

TEST_F(ShortcutFileTest, LinksAndOversizedFilesAreNotRead) {
  auto text = desktopEntryText("ROzavido", "/opt/a.exe", "DA doviri").value();
  tmp_.writeFile("own.desktop", text);
  ASSERT_EQ(::symlink(tmp_.join("own.desktop").c_str(), tmp_.join("via.desktop").c_str()), 0);
  // The hard link gives own.desktop a second name as well, which is why plain.desktop is written
  // separately as the file that must be readable.
  ASSERT_EQ(::link(tmp_.join("own.desktop").c_str(), tmp_.join("twin.desktop").c_str()), 0);
  // The added # characters form a comment line, so the text would still parse; its size alone is
  // the reason to refuse it.
  tmp_.writeFile("big.desktop", text + std::string(kShortcutMaxBytes, '#'));
  tmp_.writeFile("plain.desktop", text);
  EXPECT_TRUE(shortcutRead(dir_, "plain.desktop").has_value());
  for (const char* name : {"via.desktop", "twin.desktop", "big.desktop", "missing.desktop"})
    EXPECT_FALSE(shortcutRead(dir_, name).has_value()) << name;
}

}  // namespace
}  // namespace duskgate
