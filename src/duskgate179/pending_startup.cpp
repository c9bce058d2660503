// Start-up is not built yet; it replaces this file.
#include <string>
#include <vector>

#include "base/error.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/launcher.h"

namespace duskgate {

base::Error runLauncherMode(const std::string&, const std::string&, bool, bool) {
  return base::newError("start-up is not built yet");
}
base::Error runLauncherWithConfig(const std::string&, bool, bool, std::function<base::Error()>,
                                  launcherConfig) {
  return base::newError("start-up is not built yet");
}

}  // namespace duskgate
