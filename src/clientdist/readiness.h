// Whether an installed release is still the one published: the quick stamp
// check before a game start (Ready), the full content check (verify*), and
// the exact-tree walk both start from.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"
#include "clientdist/progress.h"
#include "clientdist/receipt.h"

namespace clientdist {

// The absolute path of versions/<identity> under root when its receipt
// matches m and every file still has the stamp the receipt records. Reads
// the receipt and one status and open per file; never hashes, takes no lock,
// writes nothing. Errors: installManifest's; the root's not-found error when
// it is missing; readReceipt's; "install receipt identity mismatch" (schema,
// identity, version, entry or file count differ); inspectVersion's;
// "installed file changed: <path>" for the first file whose line differs.
base::Result<std::string> Ready(std::string_view root, const Manifest& m);

// Ready, then every file's content hashed against m. Takes no lock, writes
// nothing. Errors: Ready's; verifyVersion's ("verify <path>: <cause>").
// Blocks; ctx.err() once ctx ends.
base::Error VerifyExistingInstall(const base::Context& ctx, std::string_view root,
                                  const Manifest& m);

// Checks that folder dir (relative to the root) holds exactly m's files and
// the folders leading to them, walking it in lexical order through the root
// handle; a regular file at kToleratedDebugLog that m does not list is
// ignored. Errors: check's; a listing or status error as it is; a link or
// mount point (rejectInstallReparse); ErrUnlistedContent naming the first
// entry not expected or of the wrong kind (folder or not); "unsafe client
// install path: non-regular release file" for a listed file that is no
// regular file; "installed version tree is incomplete" when something is
// missing.
base::Error inspectTree(const installStore& store, std::string_view dir, const Manifest& m);

// inspectTree, then the current stamp of every file of m in dir, as a
// receipt without seals. Errors: inspectTree's; openRegular's; "file size
// changed: <path>" (manifest path) when a stamp's size is not m's.
base::Result<installReceipt> inspectVersion(const installStore& store, std::string_view dir,
                                            const Manifest& m);

// inspectTree, then every file of m in dir verified, up to
// store.fileWorkers at once, advancing progress (may be null; called from the
// workers, never twice at once). stored (may be null) holds seals known from
// before. Errors, those of the first failing file in manifest order:
// inspectTree's; ctx.err() before a file once ctx ended; "verify <path>:
// <cause>" with verifyInstalledFile's error. Blocks until every worker is
// done.
base::Result<installReceipt> verifyVersion(const installStore& store, const base::Context& ctx,
                                           std::string_view dir, const Manifest& m,
                                           fileProgress* progress,
                                           const std::map<std::string, PackageSeal>* stored);

// Verifies the file at rel (relative to the root) against f and returns the
// stamp it had when opened. A sealable package is held open (openDeltaFile;
// when that fails it is hashed like any file): a matching seal in stored
// (may be null) spares reading it, else it is hashed through the handle and
// sealed; either way fresh receives its seal when it has one. Errors:
// hashFileProgress's; for a held package "file content hash mismatch" (size
// or content), a read error (ctx.err() once ctx ended), a stamp error, or
// "package changed during verification". Blocks.
base::Result<fileStamp> verifyInstalledFile(const installStore& store, const base::Context& ctx,
                                            std::string_view rel, fileProgress* progress,
                                            std::map<std::string, PackageSeal>& fresh,
                                            const std::map<std::string, PackageSeal>* stored,
                                            const File& f);

}  // namespace clientdist
