/*
 * Holds a control document to the managed edition's download addresses, checking the mirror list
 * before the optional launcher update, so only the first failure is reported.
 */
#include "duskgate179/control/managed_policy241.h"

#include "duskgate179/selfupdate/vhm_policy241.h"
#include "duskgate179/startup/build_settings.h"

namespace duskgate {

base::Error validateManagedVHMPolicy241(const launchercontrol210::Document& d) {
  if (!switchOn(buildSettings().vhmManaged)) return {};
  if (d.Mirrors.size() != 1 || !vhmCDNURL241(d.Mirrors[0], false))
    return base::newError("遠端設定沒有提供有效的單一 CDN 下載線路");
  if (d.Launcher && !vhmCDNURL241(d.Launcher->URL, true))
    return base::newError("遠端設定提供了無效的登入器更新地址");
  return {};
}

}  // namespace duskgate
