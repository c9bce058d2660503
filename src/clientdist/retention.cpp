/*
 * Runs one maintenance pass over an install root under its lock. RetainVersions clears up
 * interrupted work first and requires the current release to be ready; retainLocked then settles
 * which release stays beside it and walks the names in .ready, handing each one to Retirement. A
 * retired release loses its files, then its caches, then its seal list and last its receipt, so a
 * run cut short leaves the receipt for a later one to go by. Failures within one release are
 * mostly collected and joined at the end, while a withdrawn permission or an ended context stops
 * the walk.
 */
#include "clientdist/retention.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clientdist/cache_files.h"
#include "clientdist/cleanup.h"
#include "clientdist/delta_journal.h"
#include "clientdist/file_hash.h"
#include "clientdist/lineage.h"
#include "clientdist/readiness.h"
#include "platform/files.h"

namespace clientdist {
namespace {

// Long enough to pass a brief clean-up, short enough that maintenance never
// queues behind an install or a running game.
constexpr std::chrono::seconds kRetainLockWait{2};

std::string joinRel(std::string_view dir, std::string_view name) {
  return fmt::format("{}/{}", dir, name);
}

// A failed stat counts as "not regular", so such an entry is passed over instead of ending the
// run.
bool isRegularAt(const installStore& store, const std::string& rel) {
  auto st = platform::statAt(store.r, rel);
  return st && st->isRegular();
}

// D and every folder between D and a receipt file.
std::set<std::string> foldersToClean(std::string_view dir, const installReceipt& r) {
  // For D and a file "a/b/c.txt" the set is D, D/a and D/a/b. The set drops the repeats that files
  // sharing a folder produce.
  std::set<std::string> out{std::string(dir)};
  for (const installedFile& f : r.Files) {
    for (size_t slash = f.Path.find('/'); slash != std::string::npos;
         slash = f.Path.find('/', slash + 1))
      out.insert(joinRel(dir, f.Path.substr(0, slash)));
  }
  return out;
}

// Deletes one receipt file when it provably still is the file the receipt
// recorded; anything changed by the player (or while we look) stays.
base::Error retireOneFile(const installStore& store, const base::Context& ctx,
                          const std::string& rel, const installedFile& f) {
  auto opened = store.openRegular(rel, platform::kReadOnly, 0);
  if (!opened) {
    const base::Error& err = opened.error();
    // A file already gone, or one that may not be opened for safety reasons, counts as done, so
    // the other files of the release still get their turn.
    if (platform::isNotFound(err) || base::is(err, ErrUnsafeClientInstallPath)) return {};
    return err;
  }
  // The stamp is kept and the handle closed at once, because the later steps open the file again
  // by its path.
  fileStamp last = opened->Stamp;
  (void)platform::closeFile(opened->File);
  // A different size proves a change without hashing; the file stays and the caller sees no error.
  if (last.Size != f.Size) return {};
  // An equal stamp is taken as proof enough. Only when the stamp differs, for instance after a
  // copy that gave the same bytes new times, is the content read.
  if (!(last == f.Stamp)) {
    auto hashed = hashFileProgress(store, ctx, rel, f.Size, f.SHA256, nullptr);
    if (!hashed) {
      if (base::is(hashed.error(), ErrFileContentMismatch)) return {};
      return hashed.error();
    }
    // From here the reference is the stamp that belongs to the hashed bytes, not the one from the
    // first open.
    last = *hashed;
  }
  // Hashing can take long, so the file is opened once more: a stamp other than the reference means
  // it was altered or swapped meanwhile, and it stays.
  auto again = store.openRegular(rel, platform::kReadOnly, 0);
  if (!again) return again.error();
  if (!(again->Stamp == last)) return {};
  (void)platform::closeFile(again->File);
  return platform::unlinkAt(store.r, rel);
}

// The release kept beside current: the base of the last in-place update,
// else the lineage's previous while it is intact.
std::string keptRelease(const installStore& store, const base::Context& ctx,
                        const releaseLineage& lineage, std::string_view prior) {
  // The delta record's base wins without an intactness check; only the lineage's previous release
  // has to pass one. An empty result means that nothing but current is kept.
  if (!prior.empty()) return std::string(prior);
  if (!lineage.Previous.empty() && intactReceipt(store, ctx, lineage.Previous))
    return lineage.Previous;
  return {};
}

// A root without a lineage gets one first, so the run has a current release
// to go by.
base::Result<releaseLineage> currentLineage(const installStore& store, const base::Context& ctx,
                                            std::string_view identity, std::string_view prior) {
  auto lineage = readReleaseLineage(store);
  // Only a lineage that does not exist is created. Any other read error goes back to the caller,
  // so a damaged record is not replaced here.
  if (lineage || !platform::isNotFound(lineage.error())) return lineage;
  return rememberRelease(store, ctx, identity, prior);
}

enum class Step { next, stop };

// State of one walk over .ready. The references point at retainLocked's arguments, so an object of
// this type must not outlive that call.
struct Retirement {
  const installStore& store;
  const base::Context& ctx;
  const std::function<bool()>& allowed;
  // Errors that spoil one release but not the run. They are dropped when the run stops early,
  // since stopWith is then the whole result.
  std::vector<base::Error> collected;
  base::Error stopWith;  // the run's whole result when Step::stop

  // One release whose receipt is .ready/<stem>.json.
  Step receipt(const std::string& stem) {
    // stopWith is still empty here, so a withdrawn permission ends the run without an error.
    if (!allowed()) return Step::stop;
    auto r = readReceipt(store, stem);
    // Without a readable receipt nothing tells which files belong to the release, so all of it is
    // left alone and no error is noted.
    if (!r) return Step::next;
    std::optional<Manifest> release = receiptRelease(stem, *r);
    if (!release) return Step::next;
    const std::string dir = joinRel(kVersionsDir, stem);
    base::Error err = store.check(dir, false);
    if (!err) err = retireReceiptFiles(store, ctx, dir, *r);
    // A missing version folder does not end the retirement: an earlier run may have emptied it and
    // then stopped, and the caches, seal and receipt still have to go.
    if (err && !platform::isNotFound(err)) {
      if (!base::is(err, ErrUnsafeClientInstallPath)) collected.push_back(err);
      return Step::next;
    }
    // A failure here or at the seal returns before the receipt is deleted, so the next run comes
    // back to this release.
    err = trimReleaseCaches(store, ctx, *release);
    if (!err) err = removeCacheFile(store, joinRel(kReadyDir, stem + std::string(kSealSuffix)));
    if (err) {
      collected.push_back(err);
      return Step::next;
    }
    // The receipt goes last: while it is there, a later run can finish.
    stopWith = removeCacheFile(store, joinRel(kReadyDir, stem + std::string(kReceiptSuffix)));
    return stopWith ? Step::stop : Step::next;
  }

  // A seal list is only worth keeping beside its receipt.
  void orphanSeal(const std::string& name, const std::string& stem) {
    auto st = platform::statAt(store.r, joinRel(kReadyDir, stem + std::string(kReceiptSuffix)));
    // Only a receipt known to be absent makes the seal an orphan; if the stat fails for another
    // reason, the seal stays.
    if (st || !platform::isNotFound(st.error())) return;
    if (base::Error err = removeCacheFile(store, joinRel(kReadyDir, name)))
      collected.push_back(err);
  }

  Step entry(const std::string& name, std::string_view current, std::string_view kept) {
    if (base::Error err = ctx.err()) {
      stopWith = err;
      return Step::stop;
    }
    if (!isRegularAt(store, joinRel(kReadyDir, name))) return Step::next;
    // The cut is at the first dot, so "<digest>.json.tmp" yields the extension "json.tmp", which
    // the length test below turns away.
    size_t dot = name.find('.');
    if (dot == std::string::npos) return Step::next;
    std::string stem = name.substr(0, dot);
    std::string_view ext = std::string_view(name).substr(dot + 1);
    // An empty kept matches nothing here, because a stem has to be a digest to get this far.
    if (!IsDigest(stem) || stem == current || stem == kept || ext.size() != 4) return Step::next;
    if (ext == "json") return receipt(stem);
    if (ext == "seal") orphanSeal(name, stem);
    return Step::next;
  }
};

// Everything after the lock, the recovery and the readiness of m.
base::Error retainLocked(const installStore& store, const base::Context& ctx, const Manifest& m,
                         const std::function<bool()>& allowed) {
  const std::string prior = deltaPrevious(store, m.Identity);
  auto lineage = currentLineage(store, ctx, m.Identity, prior);
  if (!lineage) return lineage.error();
  if (lineage->Current != m.Identity) return {};
  auto names = listInstallDir(store, kReadyDir);
  if (!names) return names.error();
  const std::string kept = keptRelease(store, ctx, *lineage, prior);
  Retirement run{store, ctx, allowed, {}, {}};
  // The names were listed before anything was deleted, so retiring a release does not disturb the
  // loop.
  for (const std::string& name : *names) {
    if (run.entry(name, m.Identity, kept) == Step::stop) return run.stopWith;
  }
  if (!allowed()) return {};
  run.collected.push_back(trimReleaseCaches(store, ctx, m));
  run.collected.push_back(clearCacheParts(store, ctx));
  return base::join(std::move(run.collected));
}

}  // namespace

base::Error RetainVersions(const base::Context& ctx, std::string_view root, const Manifest& current,
                           const std::function<bool()>& allowed) {
  auto m = installManifest(current);
  if (!m) return m.error();
  auto store = openInstallStore(root, false);
  if (!store) return store.error();
  // Asked before the lock as well, so a run that is not allowed neither waits for it nor holds it.
  if (!allowed || !allowed()) return {};
  // The time limit belongs to the wait for the lock alone; the work after it runs under ctx
  // itself.
  auto lock = store->lock(ctx.withTimeout(kRetainLockWait));
  if (!lock) return lock.error();
  if (!allowed()) return {};
  // Recovery comes before the readiness check, which has to judge the tree as recovery leaves it.
  if (base::Error err = recoverDelta(*store)) return err;
  if (base::Error err = reclaimRecordedStages(*store, ctx)) return err;
  if (base::Error err = Ready(root, *m).error()) return err;
  return retainLocked(*store, ctx, *m, allowed);
}

base::Error retireReceiptFiles(const installStore& store, const base::Context& ctx,
                               std::string_view dir, const installReceipt& r) {
  const std::set<std::string> folders = foldersToClean(dir, r);
  for (const installedFile& f : r.Files) {
    if (base::Error err = ctx.err()) return err;
    if (base::Error err = retireOneFile(store, ctx, joinRel(dir, f.Path), f)) return err;
  }
  // Reached only after every file was dealt with; folders that still hold a kept file are not
  // empty and remain.
  removeEmptyDirs(store, folders);
  return {};
}

base::Error trimReleaseCaches(const installStore& store, const base::Context& ctx,
                              const Manifest& release) {
  for (std::string_view top : {kStagingDir, kQuarantineDir}) {
    if (base::Error err = store.check(top, false)) {
      if (platform::isNotFound(err)) continue;
      return err;
    }
    auto names = listInstallDir(store, top);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      if (base::Error err = ctx.err()) return err;
      const std::string rel = joinRel(top, name);
      auto st = platform::statAt(store.r, rel);
      if (!st || !st->isDir() || !isStageName(name, release.Identity)) continue;
      base::Error err = trimBackup215(store, ctx, rel, release);
      // A folder refused on safety grounds is passed over and the next one tried; any other error
      // ends the trimming.
      if (err && !base::is(err, ErrUnsafeClientInstallPath)) return err;
    }
  }
  return {};
}

}  // namespace clientdist
