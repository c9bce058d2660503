// Minimal forms of the calls release work makes into install discovery,
// installed versions and their maintenance, the native download state, the
// status refresh and desktop setup. Each does the least that keeps a work
// run correct on its own; the full forms replace this file.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientdist/manifest.h"
#include "duskgate179/launcher.h"
#include "duskgate179/release/release_documents.h"
#include "platform/files.h"

namespace duskgate {

std::shared_ptr<const releaseEnvelope229> launcher::lastInstalledManifest229() const {
  if (cfg.UserDir.empty()) return nullptr;
  auto file = platform::openPath(lastInstalledManifestPath229(), platform::kReadOnly);
  if (!file) return nullptr;
  auto raw = platform::readUpTo(*file, kManifestLimit + 1);
  (void)platform::closeFile(*file);
  if (!raw || raw->size() > kManifestLimit) return nullptr;
  auto m = clientdist::Verify(*raw, cfg.releaseKey);
  if (!m) return nullptr;
  return std::make_shared<const releaseEnvelope229>(releaseEnvelope229{
      std::make_shared<const clientdist::Manifest>(std::move(*m)), std::move(*raw)});
}

void launcher::verifyForDisplay254(const std::string&, const releaseEnvelope229&) {}

void launcher::reportLocal254(const std::string&,
                              const std::shared_ptr<const clientdist::Manifest>&,
                              const base::Error&) {}

// The stored release is the one the root last held ready.
std::shared_ptr<const releaseEnvelope229> launcher::updateBase229(
    const base::Context&, const std::string&, const std::string& identity,
    const std::shared_ptr<const releaseEnvelope229>& stored, bool,
    const std::vector<std::string>&) {
  if (!stored || stored->manifest->Identity == identity) return nullptr;
  return stored;
}

bool launcher::gameFilesIdle229(const std::string&, const std::vector<std::string>&) {
  return true;
}

void launcher::recheckAfterFailure254(const std::string&) {}

std::optional<launcher::releaseOutcome> launcher::keepInstalledOffline251(const base::Context&,
                                                                          const std::string&) {
  return std::nullopt;
}

std::shared_ptr<const discoveredVHMInstall> launcher::findExistingVHMGame(
    const base::Context&, const std::string&, const clientdist::Manifest&,
    const std::shared_ptr<const releaseEnvelope229>&, bool, const std::vector<std::string>&) {
  return nullptr;
}

void launcher::resumeVersionMaintenanceLocked() {}

void launcher::beginNativeDownloadLocked(releaseWorkMode) {}

void launcher::finishNativeDownloadLocked(const base::Context&, releaseWorkMode,
                                          const ::duskgate::releaseView&) {}

void launcher::scheduleNativeRefreshLocked(const std::string&) {}

void launcher::startDesktopSetup() {}

}  // namespace duskgate
