#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/path.h"
#include "platform/process_paths.h"

namespace platform {

base::Result<std::string> executablePath() {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::sysError("readlink", "/proc/self/exe", errno);
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      break;
    }
    buf.resize(buf.size() * 2);  // possibly cut: try again with more room
  }
  // The kernel writes "<path> (deleted)" or "pipe:[n]"-like texts that name
  // no file; only an absolute path is one we can work beside.
  if (!isAbsolutePath(buf) || hasNul(buf) || std::string_view(buf).ends_with(" (deleted)"))
    return base::sysError("readlink", "/proc/self/exe", EINVAL);
  return cleanPath(buf);
}

base::Result<std::string> homeDir(const EnvReader& env) {
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) return base::newError("home folder: HOME is not set");
  if (!isAbsolutePath(*home) || hasNul(*home))
    return base::newError("home folder: HOME is not an absolute path");
  return cleanPath(*home);
}

base::Result<std::string> homeDir() { return homeDir(processEnv()); }

}  // namespace platform
