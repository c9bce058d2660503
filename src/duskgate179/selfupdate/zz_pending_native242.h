// TEMPORARY: the engine side of the native-shell update and its
// failed-update test, as the launcher update job calls them, until the
// native-shell update itself provides them.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "duskgate179/selfupdate/launcher_stage241.h"
#include "duskgate179/startup/config.h"
#include "net/https_client.h"

namespace duskgate {

// The update in force failed before: the marker beside the shell holds its
// "<sequence> <digest>\n".
bool nativeUpdateFailed242(const launcherConfig& cfg);

// Stages the update, starts the helper and gives it the go-ahead; success
// means the shell is to exit now. Blocks until then or until ctx ends.
base::Error prepareNativeSelfUpdate242(const base::Context& ctx,
                                       const std::shared_ptr<net::HttpsClient>& client,
                                       const LauncherProgress& progress, const launcherConfig& cfg);

}  // namespace duskgate
