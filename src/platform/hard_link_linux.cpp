/*
 * Makes a hard link between two open folders and syncs the target folder. Both names are checked
 * first, so the kernel looks up one element in each folder.
 */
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

base::Error linkAt(const Fd& fromDir, std::string_view from, const Fd& toDir, std::string_view to) {
  const std::string both = std::string(from) + " " + std::string(to);
  if (!singleElement(from) || !singleElement(to)) return base::sysError("link", both, EINVAL);
  // Flags 0: the last component is never followed.
  if (::linkat(fromDir.get(), std::string(from).c_str(), toDir.get(), std::string(to).c_str(), 0) !=
      0)
    return base::sysError("link", both, errno);
  // The link already exists here, so a failed sync returns an error with the new name in place.
  // syncDir reports no path, so the name is added.
  if (base::Error err = syncDir(toDir)) return withPath(err, std::string(to));
  return {};
}

}  // namespace platform
