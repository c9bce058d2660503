// Minimal forms of the calls release work makes into the status refresh and
// desktop setup: each does the least that keeps a work run correct on its
// own; the full forms replace this file.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientdist/manifest.h"
#include "duskgate179/launcher.h"
#include "duskgate179/release/release_documents.h"
#include "platform/files.h"

namespace duskgate {

void launcher::scheduleNativeRefreshLocked(const std::string&) {}

void launcher::startDesktopSetup() {}

}  // namespace duskgate
