// Fetching one signed, digest-named package file (the launcher package of the
// shell self-update) through the resumable download. The folder it is given
// is opened like an install root: its .install.lock serialises fetches
// between processes, and the package travels through .chunks, where an
// interrupted transfer survives as a partial file for the next call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "clientdist/install_store.h"
#include "clientdist/resumable_download.h"
#include "net/https_client.h"

namespace clientdist {

// A route answered the package request with a redirect.
inline const base::Error ErrPackageRedirectRefused = base::newError("package redirect refused");

// Receives a reader of the verified package, limited to size + 1 bytes; an
// error it returns fails the fetch.
using PackageConsumeFunc = std::function<base::Error(base::Reader& package)>;

// A writer that tells notify how far the object has come: done counts the
// bytes written so far, reported capped at total.
struct objectProgress {
  std::function<std::pair<size_t, base::Error>(std::string_view bytes)> out;
  int64_t done = 0;
  int64_t total = 0;
  ObjectProgressFunc notify;

  // Writes bytes to out, adds what it wrote to done, calls notify(min(done,
  // total), total) when set; returns out's count and error.
  std::pair<size_t, base::Error> Write(std::string_view bytes);
};

// Whether url may name a package: https, a host, no user information, query
// (a bare "?" included) or fragment, a path written in its one canonical
// escaping that does not end with "/".
bool validPackageURL(std::string_view url);

// Downloads the package of this size and SHA-256 digest from urls (tried in
// order, a failed route moving behind the others) into folder, then hands
// it to consume. folder is opened as an install root (created when missing)
// and its install lock is held, waiting as long as ctx allows, for the whole
// call. Cached objects and partial files of other digests in .chunks are
// removed first; this digest's partial file is continued and an intact
// cached copy is handed out without a request. The client is copied; a
// redirect answer fails its route and is never followed. notify (may be empty) sees (held, size) at
// the start of each transfer, the running count after each write and (size, size) before consume.
// After success .chunks/<digest> is gone; after a failed consume it stays for the next call.
// Errors: "invalid package request" (no URL or client or consume, a bad
// digest, size <= 0), "invalid package URL" (checked before anything is
// opened), a ChunkDownloadError when every route failed, ctx.err() once ctx
// ends, consume's error, and folder, lock and file errors unchanged. Blocks.
base::Error FetchPackage(const base::Context& ctx, const std::shared_ptr<net::HttpsClient>& client,
                         std::string_view folder, const std::vector<std::string>& urls,
                         const ObjectProgressFunc& notify, int64_t size, std::string_view digest,
                         const DownloadOptions& options, const PackageConsumeFunc& consume,
                         const ResumeTimings& timings = {});

}  // namespace clientdist
