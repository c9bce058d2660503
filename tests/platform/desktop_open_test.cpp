/*
 * Checks that a link reaches the desktop opener unchanged, both through a Windows command line
 * that is joined and split again and through a real child process. The process tests pass their
 * own environment, so the opener found is a script in a temporary folder and not one installed on
 * the machine.
 */
#include "platform/desktop_open.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

TEST(DesktopOpen, JoinedCommandLinesSplitBackIntoTheSameArguments) {
  // Under the Windows rules a backslash is special only in a run that ends at a quote, so the rows
  // put such runs before quotes and at the end of arguments. An empty argument must survive too.
  const std::vector<std::vector<std::string>> cases = {
      {"xdg-open", "https://www.example.test/a?b=c&d=e#f"},
      {"xdg-open", ""},
      {"xdg-open", "two words", "tab\there"},
      {"xdg-open", "a\"b", "\"", "\"\""},
      {"xdg-open", "back\\slash", "trailing\\", "\\\\\"", "\\\\"},
      {"/opt/some dir/prog", "x"},
  };
  for (const auto& args : cases) {
    const std::string line = joinWindowsCommandLine(args);
    SCOPED_TRACE(line);
    EXPECT_EQ(splitWindowsCommandLine(line), args);
  }
}

// A stand-in opener that writes the arguments it got, one a line.
class DesktopOpenStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count comes first, so a link split at its spaces would show as more than 1.
    tmp_.writeFile("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$OUT\"\n", 0700);
    tmp_.makeDir("empty");
  }
  testsupport::TempDir tmp_{"dg-open"};
};

TEST_F(DesktopOpenStart, HandsTheLinkOverAsOneArgumentWithoutAShell) {
  // Shell syntax in a link must reach the opener as plain text.
  const std::string link = "https://example.test/$(touch x)'; \"q\" `id`";
  // The relative entry and the empty folder come first, so the search must get past both to reach
  // bin.
  const std::vector<std::string> env = {
      "PATH=relative:" + tmp_.join("empty") + ":" + tmp_.join("bin"),
      "OUT=" + tmp_.join("args.txt")};
  auto child = startDesktopOpen(link, env);
  ASSERT_TRUE(child) << child.error().message();
  // The child writes args.txt, so it must have ended before the file is read.
  auto code = waitProcess(*child);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(tmp_.readFile("args.txt"), "1\n" + link + "\n");
}

TEST_F(DesktopOpenStart, FailsWhenNoOpenerIsOnAnAbsolutePathFolder) {
  for (const std::string& path :
       {std::string("PATH=") + tmp_.join("empty"), std::string("PATH="), std::string("HOME=/")}) {
    SCOPED_TRACE(path);
    auto child = startDesktopOpen("https://example.test/", {path});
    ASSERT_FALSE(child);
    EXPECT_TRUE(base::is(child.error(), ErrNoDesktopOpener));
  }
}

}  // namespace
}  // namespace platform
