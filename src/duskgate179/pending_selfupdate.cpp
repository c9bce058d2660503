// The self-update helpers are not built yet; they replace this file.
#include <string>
#include <vector>

#include "base/error.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/launcher.h"

namespace duskgate {

// Fills in for the four self-update calls: each ignores its arguments, changes nothing and returns
// a set error at once, so a caller always takes its failure path and must not count on any update
// having been prepared.
base::Error prepareSelfUpdate210(net::HttpsClient&, const std::string&, const launcherConfig&) {
  return base::newError("launcher self-update is not built yet");
}
base::Error acknowledgeUpdate210(const std::string&) {
  return base::newError("the update acknowledgement is not built yet");
}
base::Error applySelfUpdate210() { return base::newError("launcher self-update is not built yet"); }
base::Error applyNativeSelfUpdate242() {
  return base::newError("native shell self-update is not built yet");
}

}  // namespace duskgate
