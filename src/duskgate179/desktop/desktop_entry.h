// Shortcuts as Desktop Entry files: the program, its description, its
// arguments and its working folder, written and read back the way desktop
// environments read them. Every argument of the Exec line is quoted, so no
// path can add an argument or a field code; a text holding a control
// character or invalid UTF-8 cannot be written at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"

namespace duskgate {

inline const base::Error ErrShortcutText = base::newError("桌面捷徑內容不能包含控制字元或無效文字");
inline const base::Error ErrShortcutFormat = base::newError("桌面捷徑格式無效");

// A Desktop Entry file is never near this; a larger one is not read.
inline constexpr size_t kShortcutMaxBytes = 65536;

// What a shortcut starts.
struct ShortcutFields {
  std::string target;                  // the program: Exec's first argument
  std::string description;             // Comment
  std::vector<std::string> arguments;  // Exec's further arguments
  std::string workingFolder;           // Path
};

// One Exec argument quoted by the Desktop Entry rules: in double quotes,
// with `"`, "`", "$" and "\" escaped by a backslash, "%" doubled, then the
// string-value escape of every backslash. ErrShortcutText for a control
// character or invalid UTF-8.
base::Result<std::string> desktopExecArgument(std::string_view argument);

// The whole file for a shortcut named name (shown by the desktop) that
// starts target with no arguments in target's folder. Errors:
// ErrShortcutText for a text that cannot be written, ErrShortcutFormat for
// a target that is not an absolute path.
base::Result<std::string> desktopEntryText(std::string_view name, std::string_view target,
                                           std::string_view description);

// Reads the [Desktop Entry] group of text: Type must be Application and
// Exec must be there; the field codes other than "%%" stay in place. Any
// other group is skipped. ErrShortcutFormat for anything the rules refuse:
// a line outside any group or not a key, a key given twice, Exec quoting
// left open or an unquoted reserved character.
base::Result<ShortcutFields> parseDesktopEntry(std::string_view text);

// Reads the shortcut name in dir: it must be a regular file with one link
// (not a link itself) of at most kShortcutMaxBytes. The status and open
// errors come back unchanged, a file that is not a shortcut as
// ErrShortcutFormat. Blocks on the file system.
base::Result<ShortcutFields> shortcutRead(const platform::Fd& dir, std::string_view name);
// The same for an absolute path, its folder opened as a user-named path.
base::Result<ShortcutFields> shortcutRead(std::string_view path);

// Writes the shortcut into the existing file name in dir (never followed),
// replacing its content, and syncs it: desktopEntryText(displayName,
// target, description). Its errors, or the file's. Blocks on the file
// system.
base::Error shortcutSaveNamed(const platform::Fd& dir, std::string_view name,
                              std::string_view target, std::string_view description,
                              std::string_view displayName);

}  // namespace duskgate
