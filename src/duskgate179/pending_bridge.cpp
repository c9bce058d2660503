// Bridge mode is not built yet; it replaces this file.
#include <string>
#include <vector>

#include "base/error.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/launcher.h"

namespace duskgate {

base::Error launcher::runNativeBridge(base::Reader&, base::Writer&) {
  return base::newError("bridge mode is not built yet");
}
base::Error nativeBridgeArguments(const std::vector<std::string>&) {
  return base::newError("bridge mode is not built yet");
}

}  // namespace duskgate
