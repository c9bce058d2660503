// The one launcher object: every front end and background task reads and
// changes launcher state through it. Members below mu are guarded by it;
// the ones above are written once before any task sees the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "clientdist/manifest.h"
#include "duskgate179/startup/config.h"
#include "net/https_client.h"

namespace duskgate {

struct remoteRealm;

// A verified release manifest and the envelope bytes exactly as read.
struct releaseEnvelope229 {
  std::shared_ptr<const clientdist::Manifest> manifest;
  std::string raw;
};

// The release part of the page model.
struct releaseView {
  bool Busy = false;
  bool Ready = false;
  std::string Version;
  std::string Message;
  std::string Notice;
  std::string Progress;
  std::string DownloadRoute;
  bool PreDownload = false;
  bool Login = false;
  bool Admission = false;
  bool ProgressKnown = false;
  int64_t ProgressPercent = 0;
  std::string RealmState;
  std::string ReleaseIdentity;
  bool VersionUpdate = false;
};

struct launcher {
  std::function<base::Error()> pendingUpdateAck;
  bool nativeMode = false;
  launcherConfig cfg;
  std::shared_ptr<remoteRealm> realm;
  base::Context ctx = base::Context::background();

  mutable std::mutex mu;
  bool starting = false;
  bool running = false;
  std::string gameFailure213;
  std::shared_ptr<net::HttpsClient> downloadClient;
  std::shared_ptr<const clientdist::Manifest> manifest;
  ::duskgate::releaseView releaseView;
  std::function<void()> stopDownload;
  std::string selectedMirror;
  std::string recentAccount;
  std::string installRoot;
  bool installConfirmed = false;
  bool restartInstall = false;

  // Download routes.
  std::string selectDownloadRoute(const std::string& value);
  void pauseDownload();
  std::vector<std::string> contentMirrors(const std::vector<std::string>& routes) const;

  // Release documents.
  base::Result<releaseEnvelope229> fetchManifest(const base::Context& ctx,
                                                 const std::string& identity,
                                                 const std::vector<std::string>& routes) const;
  base::Result<releaseEnvelope229> portableManifest194(const std::string& identity) const;
  base::Result<releaseEnvelope229> fetchManifestForStatus194(const base::Context& ctx,
                                                             const std::string& identity,
                                                             const std::vector<std::string>& routes,
                                                             bool portableFirst) const;

  // Regional mirror order.
  std::vector<std::string> regionalGameMirrors(const base::Context& ctx,
                                               const std::string& identity,
                                               const std::vector<std::string>& mirrors) const;
  std::string downloadRegion247(const base::Context& ctx, const std::string& regionURL) const;
};

}  // namespace duskgate
