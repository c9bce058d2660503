/*
 * Finds the desktop folder and tells whether a display is named, taking variables only through the
 * given EnvReader. desktopDir starts from the default under the home folder and then reads the
 * configuration line by line: desktopValue extracts the quoted text and resolveValue turns it into
 * a path. Either gives none for a line it can't use, so such a line leaves the last good answer in
 * place.
 */
#include <optional>
#include <string_view>

#include "platform/errors.h"
#include "platform/folder_open.h"
#include "platform/path.h"
#include "platform/process_paths.h"
#include "platform/user_dirs.h"

namespace platform {
namespace {

constexpr std::string_view kDesktopKey = "XDG_DESKTOP_DIR";
// xdg-user-dirs writes a few hundred bytes; anything near this is not its file.
constexpr size_t kUserDirsMaxBytes = 65536;

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The quoted value of one `XDG_DESKTOP_DIR="..."` line, unescaped as the
// shell that sources the file would; none for any other line.
std::optional<std::string> desktopValue(std::string_view line) {
  line = skipBlanks(line);
  if (!line.starts_with(kDesktopKey)) return std::nullopt;
  line = skipBlanks(line.substr(kDesktopKey.size()));
  // Requiring "=" right after the key and blanks keeps a longer key with the same beginning from
  // matching.
  if (!line.starts_with('=')) return std::nullopt;
  line = skipBlanks(line.substr(1));
  if (!line.starts_with('"')) return std::nullopt;
  std::string out;
  for (size_t i = 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return out;
    // Only these four characters lose their backslash: \$ becomes $, while \n stays as two
    // characters.
    if (c == '\\' && i + 1 < line.size() &&
        std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
      out += line[++i];
      continue;
    }
    out += c;
  }
  return std::nullopt;  // no closing quote
}

// The folder a value names, or none when it is in neither supported form.
std::optional<std::string> resolveValue(const std::string& value, const std::string& home) {
  if (value.find('\0') != std::string::npos) return std::nullopt;
  if (std::string_view(value).starts_with("$HOME")) {
    std::string_view rest = std::string_view(value).substr(5);
    // "$HOME/x" and "$HOME" pass, but "$HOMEx" would be another variable's name and is refused.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return joinPath(home, rest);
  }
  if (!isAbsolutePath(value)) return std::nullopt;
  return cleanPath(value);
}

}  // namespace

base::Result<std::string> desktopDir(const EnvReader& env) {
  auto home = homeDir(env);
  if (!home) return home.error();
  std::optional<std::string> config = env("XDG_CONFIG_HOME");
  std::string configDir = config && isAbsolutePath(*config) && !hasNul(*config)
                              ? cleanPath(*config)
                              : joinPath(*home, ".config");
  std::string desktop = joinPath(*home, "Desktop");
  auto text = readFileFollowingLinks(joinPath(configDir, "user-dirs.dirs"), kUserDirsMaxBytes);
  // A missing file just means the default; any other read failure is reported, so it can't pass
  // for an unset folder.
  if (!text && !isNotFound(text.error())) return text.error();
  if (text) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      // On a last line without a newline, end is npos and substr takes all that remains.
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (auto value = desktopValue(line)) {
        if (auto folder = resolveValue(*value, *home)) desktop = *folder;
      }
    }
  }
  if (desktop == *home) return std::string();
  return desktop;
}

bool interactiveDesktop(const EnvReader& env) {
  for (std::string_view name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    std::optional<std::string> v = env(name);
    if (v && !v->empty()) return true;
  }
  return false;
}

}  // namespace platform
