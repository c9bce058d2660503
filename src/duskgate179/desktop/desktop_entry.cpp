/*
 * Turns shortcut fields into Desktop Entry text and back, and reads or writes such files below an
 * open folder. An Exec value carries two layers, argument quoting inside and string escaping
 * outside; writing applies them in that order and parsing undoes them in reverse. The parser is
 * strict and returns an error for malformed lines, so a caller can treat a file it can't read as
 * not its own. Saving builds the complete text before opening the file.
 */
#include "duskgate179/desktop/desktop_entry.h"

#include <map>
#include <optional>

#include "base/text.h"
#include "duskgate179/desktop/shortcut_files.h"
#include "platform/folder_open.h"
#include "platform/path.h"

namespace duskgate {
namespace {

constexpr std::string_view kGroup = "Desktop Entry";
// Characters that the Desktop Entry rules allow only inside quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Control characters are refused because a newline inside a value would end its line and start
// another key. The bytes are compared as unsigned, so UTF-8 bytes from 0x80 up pass.
bool writable(std::string_view text) {
  if (!base::validUTF8(text)) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The string-value escape: backslashes doubled, and a leading space kept
// from the trimming around "=".
std::string escapeValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\')
      out += "\\\\";
    else if (text[i] == ' ' && i == 0)
      out += "\\s";
    else
      out += text[i];
  }
  return out;
}

base::Result<std::string> stringValue(std::string_view text) {
  if (!writable(text)) return ErrShortcutText;
  return escapeValue(text);
}

// The inverse of the string-value escape. Other backslash pairs stay as
// they are: in Exec they belong to the quoting.
std::string unescapeValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A single backslash at the very end has no partner and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[i + 1]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // Only the backslash is emitted and the second ++i is skipped, so the character after it
        // is handled on the next round. An escaped quote thus reaches splitExec with its backslash
        // intact.
        out += text[i];
        continue;
    }
    ++i;
  }
  return out;
}

// "%%" is a literal percent sign; other field codes stay for whoever reads
// the arguments.
std::string expandPercent(std::string_view arg) {
  std::string out;
  for (size_t i = 0; i < arg.size(); ++i) {
    // "50%%" becomes "50%", while "%f" stays "%f".
    out += arg[i];
    if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
  }
  return out;
}

// Splits at spaces outside quotes: "/opt/a b" in double quotes followed by --x gives the two
// arguments /opt/a b and --x. An empty pair of quotes still yields an empty argument.
base::Result<std::vector<std::string>> splitExec(std::string_view exec) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (exec[i] == '"') {
      bool closed = false;
      for (++i; i < exec.size() && !closed; ++i) {
        char c = exec[i];
        if (c == '"') {
          closed = true;
        } else if (c == '\\') {
          // Inside quotes a backslash may stand only before a double quote, backtick, dollar sign
          // or another backslash; any other pair, or a backslash at the end, is an error.
          if (i + 1 == exec.size() ||
              std::string_view("\"`$\\").find(exec[i + 1]) == std::string_view::npos)
            return ErrShortcutFormat;
          arg += exec[++i];
        } else {
          arg += c;
        }
      }
      // The loop has already stepped past the closing quote, so i is at the character after it.
      // That must be a space or the end; text glued to a quoted argument is refused.
      if (!closed || (i < exec.size() && exec[i] != ' ')) return ErrShortcutFormat;
    } else {
      for (; i < exec.size() && exec[i] != ' '; ++i) {
        // Reserved characters include the quotes, so a quote in the middle of a bare word is an
        // error too.
        if (kReserved.find(exec[i]) != std::string_view::npos) return ErrShortcutFormat;
        arg += exec[i];
      }
    }
    args.push_back(expandPercent(arg));
  }
  return args;
}

struct Line {
  std::string key, value;
};

// Splits at the first "=", so a value may contain more of them: "Name = a=b" gives the key "Name"
// and the value "a=b". Spaces after the value are kept.
std::optional<Line> keyLine(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, eq);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  if (key.empty()) return std::nullopt;
  for (char c : key) {
    // Brackets are allowed for localised keys such as Name[de].
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '[' || c == ']' || c == '_' || c == '@' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view value = line.substr(eq + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return Line{std::string(key), std::string(value)};
}

// The keys of the [Desktop Entry] group, which must come first.
base::Result<std::map<std::string, std::string>> entryGroup(std::string_view text) {
  std::map<std::string, std::string> keys;
  std::vector<std::string> groups;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // The shortest valid header is three characters, one between the brackets; "[]" is refused.
      if (line.back() != ']' || line.size() < 3) return ErrShortcutFormat;
      std::string name(line.substr(1, line.size() - 2));
      for (const auto& g : groups)
        if (g == name) return ErrShortcutFormat;
      if (groups.empty() && name != kGroup) return ErrShortcutFormat;
      groups.push_back(std::move(name));
      continue;
    }
    auto kv = keyLine(line);
    // Lines in later groups must still be well formed, though their keys are dropped below. A key
    // before the first header is an error.
    if (!kv || groups.empty()) return ErrShortcutFormat;
    if (groups.size() > 1) continue;
    // A repeated key is refused, so no choice between two Exec values has to be made.
    if (!keys.emplace(kv->key, kv->value).second) return ErrShortcutFormat;
  }
  if (groups.empty()) return ErrShortcutFormat;
  return keys;
}

std::string folderOf(std::string_view cleanAbsolute) {
  size_t slash = cleanAbsolute.rfind('/');
  return slash == 0 ? "/" : std::string(cleanAbsolute.substr(0, slash));
}

}  // namespace

// Quoting comes first, then the string escape doubles each backslash it added. For the argument
// a$b% the quoted form is "a\$b%%" and the result "a\\$b%%". The opening quote means that a
// leading space in the argument needs no \s.
base::Result<std::string> desktopExecArgument(std::string_view argument) {
  if (!writable(argument)) return ErrShortcutText;
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  return escapeValue(quoted);
}

// Exec holds the target as given, while Path is the folder of the cleaned target. Any text that
// can't be written on one line fails the whole call.
base::Result<std::string> desktopEntryText(std::string_view name, std::string_view target,
                                           std::string_view description) {
  if (!platform::isAbsolutePath(target) || platform::hasNul(target)) return ErrShortcutFormat;
  auto exec = desktopExecArgument(target);
  if (!exec) return exec.error();
  auto shown = stringValue(name);
  if (!shown) return shown.error();
  auto comment = stringValue(description);
  if (!comment) return comment.error();
  auto folder = stringValue(folderOf(platform::cleanPath(target)));
  if (!folder) return folder.error();
  return "[Desktop Entry]\nType=Application\nName=" + *shown + "\nComment=" + *comment +
         "\nExec=" + *exec + "\nPath=" + *folder + "\nTerminal=false\n";
}

base::Result<ShortcutFields> parseDesktopEntry(std::string_view text) {
  auto keys = entryGroup(text);
  if (!keys) return keys.error();
  auto type = keys->find("Type");
  auto exec = keys->find("Exec");
  if (type == keys->end() || unescapeValue(type->second) != "Application" || exec == keys->end())
    return ErrShortcutFormat;
  // The string escape must come off before splitting; otherwise the doubled backslashes would be
  // read as quoting.
  auto args = splitExec(unescapeValue(exec->second));
  if (!args) return args.error();
  if (args->empty()) return ErrShortcutFormat;
  ShortcutFields f;
  f.target = (*args)[0];
  f.arguments.assign(args->begin() + 1, args->end());
  // Comment and Path are optional and stay empty when absent; an entry without a Comment therefore
  // can't pass the ownership test.
  if (auto it = keys->find("Comment"); it != keys->end()) f.description = unescapeValue(it->second);
  if (auto it = keys->find("Path"); it != keys->end()) f.workingFolder = unescapeValue(it->second);
  return f;
}

base::Result<ShortcutFields> shortcutRead(const platform::Fd& dir, std::string_view name) {
  // openBeneath refuses a link at name; shortcutRegular a second hard link.
  auto fd = platform::openBeneath(dir, name, platform::kReadOnly | platform::kNonBlock);
  if (!fd) return fd.error();
  if (base::Error err = shortcutRegular(*fd)) return err;
  // Asks for one byte more than the limit, so a file of exactly kShortcutMaxBytes is accepted and
  // a longer one is noticed without reading it all.
  auto text = platform::readUpTo(*fd, kShortcutMaxBytes + 1);
  if (!text) return text.error();
  if (text->size() > kShortcutMaxBytes) return ErrShortcutFormat;
  return parseDesktopEntry(*text);
}

// Links in the folder part are followed, but the last element goes through the overload above,
// which refuses one. "/" has no last element to read.
base::Result<ShortcutFields> shortcutRead(std::string_view path) {
  if (!platform::isAbsolutePath(path) || platform::hasNul(path)) return ErrShortcutFormat;
  std::string clean = platform::cleanPath(path);
  if (clean == "/") return ErrShortcutFormat;
  auto dir = platform::openFolderFollowing(folderOf(clean));
  if (!dir) return dir.error();
  return shortcutRead(*dir, clean.substr(clean.rfind('/') + 1));
}

base::Error shortcutSaveNamed(const platform::Fd& dir, std::string_view name,
                              std::string_view target, std::string_view description,
                              std::string_view displayName) {
  // Built before the truncating open, so text that can't be expressed leaves the file as it was.
  auto text = desktopEntryText(displayName, target, description);
  if (!text) return text.error();
  // No create flag is passed, so the file must already exist; shortcutPublish makes it first with
  // the mode it needs.
  auto fd = platform::openBeneath(dir, name, platform::kWriteOnly | platform::kTruncate);
  if (!fd) return fd.error();
  base::Error err = platform::writeAll(*fd, *text);
  if (!err) err = platform::syncFile(*fd);
  base::Error closed = platform::closeFile(*fd);
  // The first failure is returned; a close error matters only when writing and syncing succeeded.
  return err ? err : closed;
}

}  // namespace duskgate
