// Clean-up of an install root's working material: chunks, stage folders
// with their owner manifests, retired copies and temporary files. Only what
// a release manifest proves to be ours is deleted: stage and quarantine
// folders entry by entry against that manifest, .chunks and .ready files only
// under our own name forms, never through a link. Also the install hold that
// keeps installs away from a root while the game runs.
//
// Everything but HoldUse acts on an opened root under its install lock and
// blocks on the file system. Relative folders are "/"-separated, relative to
// the root. m is a manifest admitted by installManifest (Identity set).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"

namespace clientdist {

// The refusal to delete a folder that holds something its manifest does not
// account for; returned as it is.
inline const base::Error ErrUnownedCachePath = base::newError("unowned cache path retained");

// Largest owner manifest read back.
inline constexpr size_t kMaxOwnerManifestSize = 16 * 1024 * 1024;

// Before the download of m: tries removeStage213 on every stage of m's
// release, then deletes from .chunks every regular file of our name forms
// (<digest>, .resume-<digest>, .part-<nonce>) that m does not need; a wanted
// .resume- file stays only while store.download.Resume is on. Other names
// and non-regular entries stay. Ignores every failure.
void prepareCache213(const installStore& store, const Manifest& m);

// removeOwnedTree213 for a folder that is exactly ".staging/" or
// ".quarantine/" and "<m.Identity>-<32 hex>"; any other folder gets
// ErrUnsafeClientInstallPath itself.
base::Error removeStage213(const installStore& store, std::string_view folder, const Manifest& m);

// Deletes folder (inside the root, not the root itself) when every entry in
// it is the folder itself, a file path of m or an ancestor folder of one
// (names compared exactly, kinds not). Walks first and deletes nothing unless
// the whole walk passes; contents go before their folder. Errors:
// ErrUnsafeClientInstallPath (folder outside the root or the root, a file
// path of m failing ValidPath), ErrUnownedCachePath, check's refusals, walk
// and deletion errors as they are. A missing folder is no error.
base::Error removeOwnedTree213(const installStore& store, std::string_view folder,
                               const Manifest& m);

// After m's release was verified: stages of it go (removeStage213), of its
// quarantine copies the newest stays and the older are trimmed
// (trimBackup215), then .chunks loses every <digest> and .part-<nonce> file
// and the .resume- files of m's chunks. Stops when ctx ends; ignores every
// failure.
void cleanupVerified213(const installStore& store, const base::Context& ctx, const Manifest& m);

// After an install found unlisted content in versions/<identity>: when every
// file of m there still hashes to m, cleanupVerified213; at the first failure
// nothing is cleaned. The foreign content is never touched.
void cleanupWithUnexpected215(const installStore& store, const base::Context& ctx,
                              const Manifest& m);

// Deletes from backup copy folder (".staging/" or ".quarantine/" and
// "<m.Identity>-<32 hex>") every regular file that m lists, then the folders
// left empty; other content and its folders stay. Does not hash. Errors:
// ErrUnsafeClientInstallPath (folder form, a path failing ValidPath), check's
// and openRegular's errors (a missing file is skipped), close and deletion
// errors, ctx.err().
base::Error trimBackup215(const installStore& store, const base::Context& ctx,
                          std::string_view folder, const Manifest& m);

// Writes the owner manifest <stage>.owner beside stage folder stage (which
// must be ".staging/<m.Identity>-<32 hex>", else ErrUnsafeClientInstallPath):
// compact JSON of m and a line feed, in a temporary .ready/.part-<nonce> file
// (mode 0600) moved into place without replacing, file and folders synced;
// .staging and .ready are made when missing. Errors: mkdirAll's, the
// nonce's, openRegular's, the write or sync error joined with the close
// error, the move's (EEXIST when the owner manifest exists). A failed write
// leaves no owner manifest.
base::Error recordStage(const installStore& store, std::string_view stage, const Manifest& m);

// Reclaims stages left by interrupted attempts: for each owner manifest in
// .staging, the files its manifest lists are trimmed from the stage
// (trimBackup215) and the owner manifest deleted; one whose stage is gone is
// deleted; one that is unreadable, too large or invalid is left with its
// stage, as is a stage refused on safety grounds. Errors: check's (a missing
// .staging is none), the listing's, ctx.err(), trimBackup215's other errors,
// the deletion of an owner manifest.
base::Error reclaimRecordedStages(const installStore& store, const base::Context& ctx);

// Deletes the regular .part-<nonce> files in .ready and .chunks (a missing
// folder is skipped). Returns the deletion errors joined; a check error
// other than not-found, a listing error or ctx.err() ends the run and is
// joined to those collected so far.
base::Error clearCacheParts(const installStore& store, const base::Context& ctx);

// Releases an install hold: unlocks, closes the lock file, closes the root
// and returns the root's close error. Later calls do nothing; a hold dropped
// uncalled is released when the last copy goes. Safe from any thread.
using HoldRelease = std::function<base::Error()>;

// Opens root without creating anything (openInstallStore's errors) and takes
// its install lock, blocking while another holder has it (lock's errors,
// ctx.err() once ctx ends; the root is closed then).
base::Result<HoldRelease> HoldUse(const base::Context& ctx, std::string_view root);

}  // namespace clientdist
