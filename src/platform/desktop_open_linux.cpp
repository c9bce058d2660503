#include <unistd.h>

#include <string_view>

#include "platform/desktop_open.h"

namespace platform {

namespace {

// Quotes one argument by the rules splitWindowsCommandLine reads: inside
// quotes, backslashes are literal unless a quote follows, so those before
// a quote (or the closing one) are doubled.
void appendQuoted(std::string& line, std::string_view arg) {
  line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

std::string pathOf(const std::vector<std::string>& env) {
  for (const std::string& e : env)
    if (e.starts_with("PATH=")) return e.substr(5);
  return "";
}

// The first executable xdg-open in PATH's absolute folders; an empty or
// relative entry would mean the working folder, which is not ours to trust.
std::string findOpener(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(kEnvListSeparator, start);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(start, end - start);
    if (folder.starts_with('/')) {
      const std::string candidate = folder + (folder.ends_with('/') ? "" : "/") + "xdg-open";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

std::string joinWindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == 0) {
      line += '"' + args[0] + '"';
      continue;
    }
    line += ' ';
    appendQuoted(line, args[i]);
  }
  return line;
}

base::Result<ChildProcess> startDesktopOpen(const std::string& link,
                                            const std::vector<std::string>& env) {
  const std::string opener = findOpener(pathOf(env));
  if (opener.empty()) return ErrNoDesktopOpener;
  return startProcess(opener, joinWindowsCommandLine({"xdg-open", link}), "/", env);
}

}  // namespace platform
