/*
 * Cleans, joins and splits paths as plain text; only absolutePath asks the system, for the current
 * folder. cleanPath does the main work: joinPath ends in it unless both parts are empty, and
 * absolutePath reaches it directly or through joinPath. Symbolic links are not resolved, so
 * dropping "x/.." may name another place than the kernel would reach when x is a link.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/path.h"

namespace platform {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t leadingDotDots = 0;  // ".." a relative path cannot remove
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (elem.empty() || elem == ".") continue;
    // For ../a/../../b the first .. is kept and counted, a is pushed and popped, and the next ..
    // finds nothing removable and is kept too, giving ../../b. A rooted path drops it instead:
    // /../a gives /a.
    if (elem != "..") {
      out.push_back(elem);
    } else if (out.size() > leadingDotDots) {
      out.pop_back();
    } else if (!rooted) {
      out.push_back(elem);
      leadingDotDots++;
    }
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::vector<std::string> pathElements(std::string_view cleanAbsolute) {
  std::vector<std::string> out;
  // Starts past the leading slash; for "/" the loop does not run.
  size_t pos = 1;
  while (pos < cleanAbsolute.size()) {
    size_t slash = cleanAbsolute.find('/', pos);
    if (slash == std::string_view::npos) slash = cleanAbsolute.size();
    if (slash > pos) out.emplace_back(cleanAbsolute.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

base::Result<std::string> absolutePath(std::string_view path) {
  if (path.empty() || hasNul(path)) return base::sysError("abs", std::string(path), EINVAL);
  if (isAbsolutePath(path)) return cleanPath(path);
  std::string cwd(PATH_MAX, '\0');
  // ERANGE means the buffer was too small, so it is doubled and tried again; other errors end the
  // call.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return base::sysError("getcwd", "", errno);
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the zero padding from getcwd's terminator on, which would otherwise end up inside the
  // joined path.
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, path);
}

}  // namespace platform
