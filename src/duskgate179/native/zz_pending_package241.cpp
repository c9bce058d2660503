// TEMPORARY: minimal forms of the launcher update job's frame, start and
// automatic start, exactly right while no update is offered; the job's full
// form replaces this file.
#include <string>
#include <vector>

#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"

namespace duskgate {

std::vector<std::string> launcher::nativeLauncherUpdateFrame241() const {
  if (!switchOn(buildSettings().vhmManaged)) return {};
  return {"launcher-update", "", "false", "false", "", ""};
}

std::string launcher::startNativeLauncherDownload241() { return "目前沒有可驗證的登入器更新。"; }

void launcher::tryAutomaticNativeLauncherUpdate242() {}

}  // namespace duskgate
