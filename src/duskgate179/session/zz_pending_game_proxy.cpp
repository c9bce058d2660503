// TEMPORARY stand-in for the relay until it arrives: opens nothing and
// hands back a stop function that only counts that it ran.
#include "duskgate179/session/zz_pending_game_proxy.h"

#include <atomic>

#include "duskgate179/startup/remote.h"

namespace duskgate {

namespace {
std::atomic<int> starts{0};
std::atomic<int> stops{0};
}  // namespace

int pendingGameProxyStarts() { return starts.load(); }
int pendingGameProxyStops() { return stops.load(); }

base::Result<std::function<void()>> remoteRealm::gameProxy(const base::Context&, const std::string&,
                                                           const launcherConfig&) const {
  starts.fetch_add(1);
  return std::function<void()>([] { stops.fetch_add(1); });
}

}  // namespace duskgate
