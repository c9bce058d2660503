// The full install (also the repair): brings an install root to one verified
// release. It checks what is already in versions/<identity>, reuses every
// chunk it finds locally, downloads the rest, assembles the release in a
// private stage folder, checks it and publishes it with its install receipt,
// so that a later Ready needs no hashing. Also the mirror list rules and the
// check of a folder the player picks as install target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "clientdist/chunk_download.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"
#include "clientdist/progress.h"
#include "clientdist/space_plan.h"
#include "net/https_client.h"
#include "net/url.h"

namespace clientdist {

// Joined to a failure of the first attempt that trusted receipts and then
// met changed content; the install then runs once more without that trust.
inline const base::Error ErrRetryWithoutReceipts =
    base::newError("retry without prior install receipt");

// Installs or repairs m under root and returns the absolute path of
// versions/<identity>. client (may be null: default options) is the base of
// the install's HTTP client; mirrors are 1 to 16 HTTPS base URLs tried in
// order; progress may be empty. Plain chunk downloads, the platform
// disk-space probe. Works under the root's install lock, waiting for it
// while another process holds it. Errors, among others: installManifest's
// (before anything on disk is touched); installMirrors'; the context's once
// it ends; ErrUnsafeClientInstallPath and ErrUnlistedContent (the folder is
// then not repaired); an InsufficientSpaceError; a ChunkDownloadError;
// "preserve invalid version before repair: <error>"; "version destination
// appeared during publication"; "publish failed (<error>); previous invalid
// version remains at <path>: <error>". Whatever was verified (cached
// chunks, partial downloads) stays for the next attempt. Blocks.
base::Result<std::string> Install(const base::Context& ctx, std::string_view root,
                                  const Manifest& m, const std::vector<std::string>& mirrors,
                                  const net::ClientOptions* client, ProgressFunc progress);

// Install with the given download options (Resume on: resumable downloads).
base::Result<std::string> InstallWithDownloadOptions(const base::Context& ctx,
                                                     std::string_view root, const Manifest& m,
                                                     const std::vector<std::string>& mirrors,
                                                     const net::ClientOptions* client,
                                                     ProgressFunc progress,
                                                     const DownloadOptions& options);

// One attempt that may trust older receipts for local reuse; when it fails
// with ErrRetryWithoutReceipts while ctx has not ended, a second and last
// attempt without that trust gives the result. probe (the platform one when
// empty) is asked for the root's free space.
base::Result<std::string> installWithOptions(const base::Context& ctx, std::string_view root,
                                             const Manifest& m,
                                             const std::vector<std::string>& mirrors,
                                             const net::ClientOptions* client,
                                             ProgressFunc progress, const DiskSpaceProbe& probe,
                                             const DownloadOptions& options);

// The distinct chunks of a manifest, in manifest order, each with the first
// file that names it, and the sum of their sizes: what an install or an
// update obtains before it assembles.
struct UniqueChunks {
  std::vector<wantedChunk> wanted;
  int64_t bytes = 0;
};
UniqueChunks listUniqueChunks(const Manifest& m);

// The mirror list parsed, in the given order. Errors: "one to sixteen
// trusted HTTPS mirrors required" for no or more than 16 entries; "mirror
// must be a configured absolute HTTPS base URL" for an entry that is no
// https URL with a host, or has user info, a query, a fragment or a path
// with escapes. Pure.
base::Result<std::vector<net::HttpsUrl>> installMirrors(const std::vector<std::string>& mirrors);

// Whether root may become an install root: it is opened as one without
// creating anything and closed; when it does not exist, its parent is
// checked the same way. Returns the last open's error (the safety refusals
// of openInstallStore among them), or none. Takes no lock, creates nothing.
base::Error CheckInstallTarget(std::string_view root);

namespace detail {
// Test hook, null in production: called before every move, rename, removal
// and receipt or lineage write of an install attempt and at each phase
// change, with a count of the hook's calls within that attempt (from 0) and
// the step's name, so a crash test can stop the process there.
inline void (*installStepTestHook)(int count, std::string_view step) = nullptr;
}  // namespace detail

}  // namespace clientdist
