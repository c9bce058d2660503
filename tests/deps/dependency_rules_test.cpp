// The dependency rules, checked against every #include under src/: which of
// our components each component may include, OS headers only in platform/,
// and library link lists that name no component the sources never include.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The generated header of build values. The launcher reads them through its
// build-settings struct; the signed-document code reads its package
// constants directly.
const std::string kBuildValues = "build_values.h";

// Which of our components each component may include: every folder under
// src/ has a line here.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"base", {}},
    {"platform", {"base"}},
    {"net", {"base", "platform"}},  // platform for sockets
    // The subsystems know nothing of the launcher, the window or the bridge,
    // nor of one another: the launcher is where they meet. Signed-document
    // code verifies bytes and never fetches them.
    {"clientdist", {"base", "platform", "net"}},
    // These two take net's URL rule alone (see kHeaderOnly): one rule for
    // every URL.
    {"launchercontrol210", {"base", "net", kBuildValues}},
    {"regionalcdn", {"base", "net", kBuildValues}},
    {"duskgate179",
     {"base", "platform", "net", "clientdist", "launchercontrol210", "regionalcdn", kBuildValues}},
    // The window talks to the launcher alone: no release or network code
    // (see kHeaderOnly).
    {"ui", {"base", "platform", "net", "duskgate179"}},
    {"app",
     {"base", "platform", "net", "clientdist", "launchercontrol210", "regionalcdn", "duskgate179",
      "ui", kBuildValues}},
};

// Edges allowed for the named headers only: component, component it
// includes, the headers it may take from there.
const std::map<std::pair<std::string, std::string>, std::set<std::string>> kHeaderOnly = {
    {{"launchercontrol210", "net"}, {"net/url.h"}},
    {{"regionalcdn", "net"}, {"net/url.h"}},
    {{"ui", "net"}, {"net/url.h"}},
    // The launcher object, the entry points it hands to the window and the
    // typed sign-in input; sign_in.h for the credential rule.
    {{"ui", "duskgate179"},
     {"duskgate179/launcher.h", "duskgate179/front_ends.h", "duskgate179/session/realm_api.h",
      "duskgate179/session/sign_in.h"}},
};

// Headers of the operating system, by name and by folder; only platform/
// spells an OS call.
const std::set<std::string> kOsHeaders = {
    "aio.h",       "csignal",    "dirent.h",  "dlfcn.h",   "elf.h",     "err.h",
    "execinfo.h",  "fcntl.h",    "fnmatch.h", "fts.h",     "ftw.h",     "glob.h",
    "grp.h",       "ifaddrs.h",  "libgen.h",  "link.h",    "malloc.h",  "mntent.h",
    "mqueue.h",    "netdb.h",    "poll.h",    "pthread.h", "pwd.h",     "sched.h",
    "semaphore.h", "shadow.h",   "signal.h",  "spawn.h",   "strings.h", "syslog.h",
    "termios.h",   "ucontext.h", "unistd.h",  "utime.h",   "utmp.h",    "wordexp.h",
};
const std::vector<std::string> kOsFolders = {
    "arpa/", "asm/",     "asm-generic/", "bits/", "gnu/",  "linux/",
    "net/",  "netinet/", "netpacket/",   "rpc/",  "scsi/", "sys/",
};

// OS headers outside platform/ that stay for now: file (from src/), header.
using Exceptions = std::set<std::pair<std::string, std::string>>;
const Exceptions kOsHeaderExceptions = {};

struct Offence {
  std::string file;  // absolute
  int line = 0;
  std::string what;
};

struct Include {
  std::string file;  // from src/, e.g. "net/tls_conn.cpp"
  int line = 0;
  std::string header;
  bool quoted = false;
};

std::string componentOf(const std::string& rel) {
  const size_t slash = rel.find('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

bool isOsHeader(const std::string& header) {
  if (kOsHeaders.count(header)) return true;
  for (const std::string& folder : kOsFolders)
    if (header.starts_with(folder)) return true;
  return false;
}

// The header named by an #include line, if the line is one.
bool parseInclude(const std::string& text, std::string& header, bool& quoted) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos || text[i] != '#') return false;
  i = text.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || text.compare(i, 7, "include") != 0) return false;
  i = text.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || (text[i] != '"' && text[i] != '<')) return false;
  quoted = text[i] == '"';
  const size_t end = text.find(quoted ? '"' : '>', i + 1);
  if (end == std::string::npos) return false;
  header = text.substr(i + 1, end - i - 1);
  return true;
}

std::vector<Include> includesUnder(const fs::path& src) {
  std::vector<Include> all;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".hpp" && ext != ".cpp")) continue;
    std::ifstream in(entry.path());
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
      Include inc{entry.path().lexically_relative(src).generic_string(), line, "", false};
      if (parseInclude(text, inc.header, inc.quoted)) all.push_back(std::move(inc));
    }
  }
  return all;
}

// The component a quoted include names, or "" with why when it names none.
std::string includedComponent(const fs::path& src, const std::string& header, std::string& why) {
  if (header == kBuildValues) return kBuildValues;
  if (header.find('/') == std::string::npos || header.find("..") != std::string::npos) {
    why = "our headers are included by their path from src/";
    return "";
  }
  if (!fs::is_regular_file(src / header)) {
    why = "no such header under src/";
    return "";
  }
  return componentOf(header);
}

// Every include that breaks a rule; and every exception that no longer
// matches an include, since the list must only hold what is still needed.
std::vector<Offence> includeOffences(const fs::path& src, const Exceptions& exceptions) {
  std::vector<Offence> found;
  Exceptions used;
  auto add = [&](const Include& inc, const std::string& what) {
    found.push_back({(src / inc.file).string(), inc.line, what});
  };
  for (const Include& inc : includesUnder(src)) {
    const std::string from = componentOf(inc.file);
    auto rules = kAllowed.find(from);
    if (rules == kAllowed.end()) {
      add(inc, "folder \"" + from + "\" has no dependency rules");
      continue;
    }
    if (!inc.quoted) {
      if (from == "platform" || !isOsHeader(inc.header)) continue;
      if (exceptions.count({inc.file, inc.header})) {
        used.insert({inc.file, inc.header});
        continue;
      }
      add(inc, "OS header <" + inc.header + "> outside platform/");
      continue;
    }
    std::string why;
    const std::string to = includedComponent(src, inc.header, why);
    if (to.empty()) {
      add(inc, "\"" + inc.header + "\": " + why);
    } else if (to != from && !rules->second.count(to)) {
      add(inc, from + " may not include " + to + " (\"" + inc.header + "\")");
    } else if (auto only = kHeaderOnly.find({from, to});
               only != kHeaderOnly.end() && !only->second.count(inc.header)) {
      add(inc, from + " may take only named headers from " + to + " (\"" + inc.header + "\")");
    }
  }
  for (const auto& [file, header] : exceptions) {
    if (used.count({file, header})) continue;
    found.push_back({(src / file).string(), 0,
                     "<" + header + "> is no longer included here: drop its exception"});
  }
  return found;
}

// Every dg_<component> in a dg_module(...) line of src/CMakeLists.txt that
// the module's sources never include, or that the rules forbid.
std::vector<Offence> linkOffences(const fs::path& src) {
  std::map<std::string, std::set<std::string>> included;
  for (const Include& inc : includesUnder(src)) {
    std::string why;
    if (!inc.quoted) continue;
    const std::string to = includedComponent(src, inc.header, why);
    if (!to.empty()) included[componentOf(inc.file)].insert(to);
  }
  std::vector<Offence> found;
  const fs::path lists = src / "CMakeLists.txt";
  std::ifstream in(lists);
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    if (!text.starts_with("dg_module(")) continue;
    std::istringstream words(text.substr(text.find('(') + 1));
    std::string module, word;
    words >> module;
    while (words >> word) {
      while (!word.empty() && word.back() == ')') word.pop_back();
      if (!word.starts_with("dg_")) continue;
      const std::string to = word.substr(3);
      if (!kAllowed.count(to)) continue;  // a library, not one of our components
      if (!kAllowed.count(module) || !kAllowed.at(module).count(to)) {
        found.push_back(
            {lists.string(), line, module + " links " + word + ", which it may not use"});
      } else if (!included[module].count(to)) {
        found.push_back({lists.string(), line,
                         module + " links " + word + " but includes none of its headers"});
      }
    }
  }
  return found;
}

void report(const std::vector<Offence>& found) {
  for (const Offence& o : found) ADD_FAILURE_AT(o.file.c_str(), o.line) << o.what;
}

TEST(DependencyRules, EveryIncludeUnderSrcFollowsThem) {
  const fs::path src = DG_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(src / "base")) << src;
  report(includeOffences(src, kOsHeaderExceptions));
}

TEST(DependencyRules, LinkListsNameNoMoreThanTheIncludes) {
  const fs::path src = DG_SOURCE_DIR;
  ASSERT_TRUE(fs::is_regular_file(src / "CMakeLists.txt")) << src;
  report(linkOffences(src));
}

TEST(DependencyRules, EveryFolderUnderSrcHasRules) {
  for (const auto& entry : fs::directory_iterator(DG_SOURCE_DIR)) {
    if (entry.is_directory()) {
      EXPECT_TRUE(kAllowed.count(entry.path().filename().string())) << entry.path();
    }
  }
}

// A cycle would let two components each wait on the other's link.
TEST(DependencyRules, AllowedEdgesFormNoCycle) {
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::function<bool(const std::string&)> acyclic = [&](const std::string& c) {
    if (state[c] == 1) return false;
    if (state[c] == 2) return true;
    state[c] = 1;
    auto it = kAllowed.find(c);
    if (it != kAllowed.end())
      for (const std::string& to : it->second)
        if (!acyclic(to)) return false;
    state[c] = 2;
    return true;
  };
  for (const auto& [c, _] : kAllowed) EXPECT_TRUE(acyclic(c)) << "a cycle through " << c;
}

// The checker itself, on a small tree: each case adds one file and expects
// the offence it must find at line 2, or none.
struct IncludeCase {
  std::string file;
  std::string line;
  bool offends;
};

TEST(DependencyRulesChecker, FindsEachKindOfFaultAtItsLine) {
  const std::vector<IncludeCase> cases = {
      {"base/a.cpp", "#include \"base/x.h\"", false},
      {"platform/a_linux.cpp", "#include <sys/socket.h>", false},
      {"duskgate179/area/a.cpp", "#include <boost/asio/error.hpp>", false},
      {"launchercontrol210/a.cpp", "#include \"build_values.h\"", false},
      {"duskgate179/area/a.cpp", "#include \"clientdist/x.h\"", false},
      {"ui/a.cpp", "#include \"duskgate179/launcher.h\"", false},
      {"ui/a.cpp", "#include \"net/url.h\"", false},
      {"base/a.cpp", "#include \"platform/x.h\"", true},
      {"platform/a.cpp", "#include \"net/x.h\"", true},
      {"clientdist/a.cpp", "#include \"duskgate179/x.h\"", true},
      {"regionalcdn/a.cpp", "#include \"launchercontrol210/x.h\"", true},
      {"launchercontrol210/a.cpp", "#include \"net/x.h\"", true},
      {"regionalcdn/a.cpp", "#include \"net/x.h\"", true},
      {"ui/a.h", "#include \"clientdist/x.h\"", true},
      {"ui/a.h", "#include \"net/x.h\"", true},
      {"ui/a.cpp", "#include \"duskgate179/x.h\"", true},
      {"net/a.cpp", "#include \"build_values.h\"", true},
      {"net/a.cpp", "#include <sys/socket.h>", true},
      {"clientdist/a.cpp", "#include <net/if.h>", true},
      {"duskgate179/area/a.cpp", "  #  include   <unistd.h>  // a comment", true},
      {"duskgate179/area/a.cpp", "#include <linux/openat2.h>", true},
      {"duskgate179/a.cpp", "#include <csignal>", true},
      {"base/a.cpp", "#include \"base/missing.h\"", true},
      {"base/a.cpp", "#include \"x.h\"", true},
      {"newfolder/a.cpp", "#include \"base/x.h\"", true},
  };
  for (const IncludeCase& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.line);
    testsupport::TempDir tmp{"dg-deps"};
    for (const char* header : {"base/x.h", "platform/x.h", "net/x.h", "net/url.h", "clientdist/x.h",
                               "duskgate179/x.h", "duskgate179/launcher.h"})
      tmp.writeFile(header, "#pragma once\n");
    tmp.writeFile(c.file, "// a file\n" + c.line + "\n");
    const std::vector<Offence> found = includeOffences(tmp.path(), {});
    ASSERT_EQ(found.size(), c.offends ? 1u : 0u);
    if (c.offends) {
      EXPECT_EQ(found[0].file, tmp.join(c.file));
      EXPECT_EQ(found[0].line, 2);
    }
  }
}

TEST(DependencyRulesChecker, AnExceptionAllowsOneHeaderInOneFileAndMustStayInUse) {
  testsupport::TempDir tmp{"dg-deps"};
  tmp.writeFile("net/a.cpp", "#include <sys/socket.h>\n");
  tmp.writeFile("net/b.cpp", "#include <sys/socket.h>\n");
  const Exceptions exceptions = {{"net/a.cpp", "sys/socket.h"}, {"net/c.cpp", "poll.h"}};
  const std::vector<Offence> found = includeOffences(tmp.path(), exceptions);
  ASSERT_EQ(found.size(), 2u);
  std::set<std::string> files;
  for (const Offence& o : found) files.insert(o.file);
  EXPECT_EQ(files, (std::set<std::string>{tmp.join("net/b.cpp"), tmp.join("net/c.cpp")}));
}

TEST(DependencyRulesChecker, FindsALinkTheIncludesDoNotNeed) {
  testsupport::TempDir tmp{"dg-deps"};
  tmp.writeFile("base/x.h", "#pragma once\n");
  tmp.writeFile("launchercontrol210/x.h", "#include \"base/x.h\"\n");
  tmp.writeFile("regionalcdn/a.cpp", "#include \"base/x.h\"\n");
  tmp.writeFile("CMakeLists.txt",
                "dg_module(base DEPS fmt::fmt)\n"
                "dg_module(launchercontrol210 DEPS dg_base dg_boost_url)\n"
                "dg_module(regionalcdn DEPS dg_launchercontrol210 dg_base)\n"
                "dg_module(platform DEPS dg_net)\n");
  const std::vector<Offence> found = linkOffences(tmp.path());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].line, 3);
  EXPECT_NE(found[0].what.find("dg_launchercontrol210"), std::string::npos) << found[0].what;
  EXPECT_EQ(found[1].line, 4);
  EXPECT_NE(found[1].what.find("may not use"), std::string::npos) << found[1].what;
}

}  // namespace
