#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/hard_link.h"
#include "platform/path.h"

namespace platform {
namespace {

bool singleElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !hasNul(name);
}

}  // namespace

base::Error linkNoReplaceAt(const Fd& fromDir, std::string_view from, const Fd& toDir,
                            std::string_view to) {
  std::string both = std::string(from) + " " + std::string(to);
  if (!singleElement(from) || !singleElement(to)) return base::sysError("link", both, EINVAL);
  // No AT_SYMLINK_FOLLOW: a link standing at from is linked as a link.
  if (::linkat(fromDir.get(), std::string(from).c_str(), toDir.get(), std::string(to).c_str(), 0))
    return base::sysError("link", both, errno);
  if (base::Error err = syncDir(toDir)) return err;
  return {};
}

}  // namespace platform
