// The release lineage: which release of an install root is current and which
// older one is kept beside it (.ready/.release-lineage), and whether a
// release folder still is exactly what its receipt recorded. Every function
// here acts on an opened root whose install lock the caller holds, and
// blocks on the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"
#include "clientdist/receipt.h"

namespace clientdist {

// Largest lineage file readReleaseLineage accepts.
inline constexpr size_t kMaxLineageSize = 1024;

// .ready/.release-lineage: Current is a digest; Previous is empty or another
// digest.
struct releaseLineage {
  std::string Current;
  std::string Previous;

  static constexpr auto jsonFields() {
    return std::tuple{
        base::json::field("current", &releaseLineage::Current),
        base::json::field("previous", &releaseLineage::Previous, base::json::omitEmpty)};
  }
  bool operator==(const releaseLineage&) const = default;
};

// Reads the lineage leniently (unknown keys skipped). Errors: openRegular's
// unchanged (a missing file gives the platform's not-found error); a read
// error; "invalid client release lineage" for a file above kMaxLineageSize,
// one that does not decode, or one that breaks the rules of releaseLineage.
base::Result<releaseLineage> readReleaseLineage(const installStore& store);

// Records current as the current release and returns what the lineage then
// says. previous empty means: the lineage's old current when it is intact,
// else the newest intact other receipt in .ready (equal times: the smaller
// identity), else none. Writes nothing when the lineage already names
// current with previous (or previous is empty). Errors: "invalid client
// release lineage" for arguments that would break the rules;
// readReleaseLineage's other than not-found (an invalid lineage is never
// overwritten); the listing of .ready; ctx.err(); writeReadyFile's.
base::Result<releaseLineage> rememberRelease(const installStore& store, const base::Context& ctx,
                                             std::string_view current, std::string_view previous);

// The release a receipt describes (files with path, size and SHA-256, no
// chunks), or none unless: schema 1, identity equal to the given one, a
// ValidPath entry that is one of the files (compared lower-cased), 1 to
// kMaxFiles files, each with a ValidPath path unique when lower-cased, a
// digest and a size of 0 or more. Pure.
std::optional<Manifest> receiptRelease(std::string_view identity, const installReceipt& r);

// True when versions/<identity> passes the path check, its receipt reads and
// converts with receiptRelease, and inspectVersion of the folder gives every
// file exactly the receipt's line, stamp included; false on any failure or
// once ctx ends. Hashes nothing.
bool intactReceipt(const installStore& store, const base::Context& ctx, std::string_view identity);

}  // namespace clientdist
