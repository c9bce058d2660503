#include "duskgate179/launcher.h"

namespace duskgate {

bool launcher::nativeRealmAllowedLocked() const { return nativeRealms.fallback.empty(); }

}  // namespace duskgate
