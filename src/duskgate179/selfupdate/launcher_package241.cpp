/*
 * Compares the size and digest already recorded for a held file with the signed update, cheapest
 * check first and without reading the content again; in the partner edition the marker check
 * decides last.
 */
#include "duskgate179/selfupdate/launcher_package241.h"

#include <vector>

#include "base/crypto.h"
#include "duskgate179/control/korrin_pair.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/path.h"

namespace duskgate {

base::Error verifyHeldLauncherPackage241(const HeldUpdateFile& file, std::string_view path,
                                         const launchercontrol210::Update& update) {
  if (file.status.size != update.Size) return ErrSiblingSize;
  if (file.digest != update.SHA256) return ErrSiblingDigest;
  if (switchOn(buildSettings().korrinEdition)) return verifyKorrinMarker(path);
  return {};
}

}  // namespace duskgate
