// Version retention: the maintenance run that keeps the current release and
// one previous one in an install root and retires every other release, file
// by file and only while each file still matches its receipt.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"
#include "clientdist/receipt.h"

namespace clientdist {

// The maintenance run over root for current release m. allowed (may be
// empty, which means "not allowed") is asked before and after the lock,
// before each release is retired and before the final clean-up; a false
// answer ends the run at once with no error, even when errors were
// collected. Takes the install lock waiting at most 2 s, recovers an
// interrupted in-place commit and reclaims recorded stages before anything
// else; m must then be ready. The release kept beside m is the prior of the
// delta record when it names m, else the lineage's previous while intact.
// Nothing is retired while the lineage names another release. Errors:
// installManifest's, openInstallStore's (the root is never created), the
// lock's (ctx.err() of the 2 s wait included), recoverDelta's,
// reclaimRecordedStages', Ready's, the lineage's, the listing of .ready,
// ctx.err() alone, a receipt deletion's error alone; otherwise the errors
// of each retirement, trimReleaseCaches(m) and clearCacheParts joined.
// Blocks.
base::Error RetainVersions(const base::Context& ctx, std::string_view root, const Manifest& m,
                           const std::function<bool()>& allowed);

// Deletes from release folder dir (relative to the root) each receipt file
// that still matches the receipt: same stamp, or same size and content
// (hashed) with an unchanged stamp across the check. A file changed,
// missing, or refused on safety grounds stays; then the folders left empty
// go. Errors: ctx.err(); openRegular's other than not-found and
// ErrUnsafeClientInstallPath; hashFileProgress' other than a content
// mismatch; the deletion's. Blocks.
base::Error retireReceiptFiles(const installStore& store, const base::Context& ctx,
                               std::string_view dir, const installReceipt& r);

// Trims every .staging and .quarantine folder of release (named
// "<release.Identity>-<32 hex>") with trimBackup215. A missing folder is
// skipped. Errors: check's other than not-found, the listing's, ctx.err(),
// trimBackup215's other than ErrUnsafeClientInstallPath. Blocks.
base::Error trimReleaseCaches(const installStore& store, const base::Context& ctx,
                              const Manifest& release);

}  // namespace clientdist
