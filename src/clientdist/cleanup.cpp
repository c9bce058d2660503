/*
 * Deletes what installs leave in the cache: stages, quarantined copies, chunk files and
 * temporaries, using a manifest as the list of what may go. removeOwnedTree213 is all or nothing
 * about foreign entries, walking and checking the whole folder before the first deletion, while
 * trimBackup215 takes out just the listed files and leaves others. recordStage writes a stage's
 * manifest beside it, and reclaimRecordedStages later reads it back to trim that stage. The passes
 * around an install ignore failed removals, whereas the calls that return base::Error report them.
 * HoldUse takes the install lock and hands back its release.
 */
#include "clientdist/cleanup.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "clientdist/cache_files.h"
#include "clientdist/file_hash.h"
#include "clientdist/file_pool.h"
#include "platform/path.h"

namespace clientdist {
namespace {

constexpr size_t kDigestLength = 64;
constexpr size_t kNonceLength = 32;
// Both folders hold entries named "<identity>-<nonce>", so one name test serves for both.
// recordStage passes the staging folder alone instead of this list.
constexpr std::array<std::string_view, 2> kBackupDirs = {kStagingDir, kQuarantineDir};

// The folders leading to path, shortest first: "a/b/c" gives "a", "a/b".
std::vector<std::string> ancestorsOf(std::string_view path) {
  // A path without a slash has no ancestors and gives an empty list; the path itself is not
  // included.
  std::vector<std::string> out;
  for (size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1))
    out.emplace_back(path.substr(0, at));
  return out;
}

// Exactly "<dir>/<identity>-<nonce>" for one of dirs: nothing above or below.
bool backupFolderOf(std::string_view folder, std::string_view identity,
                    std::span<const std::string_view> dirs) {
  for (std::string_view dir : dirs) {
    // The length test comes first so that indexing folder at dir.size() stays in range. The slash
    // test then keeps a sibling such as "<dir>x/..." from matching on the bare prefix.
    if (folder.size() > dir.size() && folder.starts_with(dir) && folder[dir.size()] == '/' &&
        isStageName(folder.substr(dir.size() + 1), identity))
      return true;
  }
  return false;
}

// A failed stat counts as not regular, so callers skip the entry instead of deleting something
// they could not examine.
bool isRegularEntry(const installStore& store, std::string_view rel) {
  auto st = platform::statAt(store.r, rel);
  return st && st->isRegular();
}

// A chunk used by several files appears once. std::less<> lets the string_view from resumeDigest
// be looked up without building a string.
std::set<std::string, std::less<>> chunkDigests(const Manifest& m) {
  std::set<std::string, std::less<>> out;
  for (const File& f : m.Files)
    for (const Chunk& c : f.Chunks) out.insert(c.SHA256.hex());
  return out;
}

// The digest of a ".resume-<64 hex>" name, else empty.
std::string_view resumeDigest(std::string_view name) {
  // The result is a view into name and is valid only as long as name's characters are. Empty
  // doubles as "no match", which is unambiguous because a match has 64 characters.
  if (!name.starts_with(kResumePrefix)) return {};
  std::string_view rest = name.substr(kResumePrefix.size());
  return isHexOfLength(rest, kDigestLength) ? rest : std::string_view();
}

// The name forms prepareCache213 may delete from the chunk folder: a finished chunk, a partial one
// and a temporary. A file with another name stays there.
bool ownChunkName(std::string_view name) {
  return isHexOfLength(name, kDigestLength) || !resumeDigest(name).empty() || isPartName(name);
}

// ---- removeOwnedTree213 --------------------------------------------------

// folder made absolute under the root, as a path relative to the root that
// is neither the root nor outside it.
base::Result<std::string> folderInRoot(const installStore& store, std::string_view folder) {
  const std::string abs = platform::joinPath(store.abs, folder);
  // With the root at "/" the added slash would make "//", which no joined path is meant to match,
  // so that case uses the root as it is. For a root "/r", "/r/s/x" becomes "s/x", while "/rx"
  // fails the prefix test.
  const std::string prefix = store.abs == "/" ? store.abs : store.abs + "/";
  if (!abs.starts_with(prefix) || abs.size() == prefix.size()) return ErrUnsafeClientInstallPath;
  std::string rel = abs.substr(prefix.size());
  if (rel.starts_with("..") || platform::isAbsolutePath(rel)) return ErrUnsafeClientInstallPath;
  return rel;
}

// "" (the folder itself), every file path of m and the folders leading to them.
base::Result<std::set<std::string>> ownedNames(const Manifest& m) {
  // A manifest with the single file "a/b.txt" gives "", "a" and "a/b.txt". One invalid path
  // refuses the whole manifest, so no deletion starts from a partly usable list.
  std::set<std::string> owned{""};
  for (const File& f : m.Files) {
    if (!ValidPath(f.Path)) return ErrUnsafeClientInstallPath;
    owned.insert(f.Path);
    for (std::string& a : ancestorsOf(f.Path)) owned.insert(std::move(a));
  }
  return owned;
}

// One path found by OwnedWalk, relative to the root; dir later decides between removing a folder
// and unlinking a file.
struct NotedEntry {
  std::string rel;
  bool dir = false;
};

// Pre-order walk in lexical order; notes every entry, deletes nothing.
class OwnedWalk {
 public:
  // The store and the owned set are held by reference and must outlive the walk.
  OwnedWalk(const installStore& store, std::string folder, const std::set<std::string>& owned)
      : store_(store), folder_(std::move(folder)), owned_(owned) {}

  // name is relative to the walked folder and empty for the folder itself, while rel is relative
  // to the root. An entry missing from the owned set ends the whole walk with ErrUnownedCachePath;
  // since the caller deletes after the walk, one foreign file keeps the complete tree in place.
  base::Error visit(const std::string& name) {
    if (!owned_.contains(name)) return ErrUnownedCachePath;
    const std::string rel = name.empty() ? folder_ : inDir(folder_, name);
    if (base::Error err = store_.check(rel, false)) return err;
    auto st = platform::statAt(store_.r, rel);
    if (!st) return st.error();
    noted_.push_back({rel, st->isDir()});
    if (!st->isDir()) return {};
    auto names = listSame(rel, *st);
    if (!names) return names.error();
    for (const std::string& child : *names)
      if (base::Error err = visit(name.empty() ? child : inDir(name, child))) return err;
    return {};
  }

  const std::vector<NotedEntry>& noted() const { return noted_; }

 private:
  // The folder could be swapped between the stat in visit and the open here. Comparing the opened
  // descriptor with the earlier status, then listing through that same descriptor, ties the names
  // to the folder that was examined.
  base::Result<std::vector<std::string>> listSame(const std::string& rel,
                                                  const platform::FileStatus& seen) {
    auto dir = platform::openBeneath(store_.r, rel, platform::kPathOnly | platform::kDirectory);
    if (!dir) return dir.error();
    auto opened = platform::statFd(*dir);
    if (!opened) return opened.error();
    if (!opened->sameFile(seen)) return unsafeInstallPath("directory changed");
    return platform::listDir(*dir);
  }

  const installStore& store_;
  const std::string folder_;
  const std::set<std::string>& owned_;
  std::vector<NotedEntry> noted_;
};

// ---- cleanupVerified213 ----------------------------------------------------

// names of dir, newest modification first; unreadable ones last.
std::vector<std::string> newestFirst(const installStore& store, std::string_view dir,
                                     std::vector<std::string> names) {
  struct Dated {
    std::string name;
    std::optional<int64_t> mtime;
  };
  std::vector<Dated> entries;
  for (std::string& name : names) {
    // The stat has to precede the push below, which moves name away.
    auto st = platform::statAt(store.r, inDir(dir, name));
    entries.push_back({std::move(name), st ? std::optional(st->mtimeNS) : std::nullopt});
  }
  // Two unreadable entries compare as equal, which keeps the ordering valid for the sort. Times 5,
  // none, 9 come out as 9, 5, none; equal times keep their listed order.
  std::stable_sort(entries.begin(), entries.end(), [](const Dated& a, const Dated& b) {
    if (a.mtime.has_value() != b.mtime.has_value()) return a.mtime.has_value();
    return a.mtime.has_value() && *a.mtime > *b.mtime;
  });
  std::vector<std::string> out;
  for (Dated& e : entries) out.push_back(std::move(e.name));
  return out;
}

// Stages and older quarantine copies of m; false when ctx ended.
bool cleanVerifiedBackups(const installStore& store, const base::Context& ctx, const Manifest& m) {
  // A folder that cannot be listed is skipped, and errors from single removals are dropped, so one
  // stubborn entry does not hold up the rest. The context is tested before each name.
  for (std::string_view dir : kBackupDirs) {
    auto names = listInstallDir(store, dir);
    if (!names) continue;
    bool newestKept = false;
    for (const std::string& name : newestFirst(store, dir, std::move(*names))) {
      if (ctx.done()) return false;
      // Names of other identities are passed over before newestKept is looked at, so they cannot
      // take the place of this manifest's newest copy.
      if (!isStageName(name, m.Identity)) continue;
      const std::string rel = inDir(dir, name);
      if (dir == kStagingDir) {
        (void)removeStage213(store, rel, m);
      } else if (!newestKept) {
        // The first match in newest-first order is the copy to keep. An undated copy sorts last
        // and is therefore kept only when no matching copy has a readable time.
        newestKept = true;
      } else {
        (void)trimBackup215(store, ctx, rel, m);
      }
    }
  }
  return true;
}

// ---- owner manifests -------------------------------------------------------

std::string ownerPath(std::string_view stage) { return fmt::format("{}{}", stage, kOwnerSuffix); }

// The identity in an owner manifest's name "<digest>-<nonce>.owner", else empty.
std::string_view ownerIdentity(std::string_view name) {
  // The stem must be 64 + 1 + 32 = 97 characters before it is cut, and its first 64 are then
  // checked both as a digest and as the identity of the stage name. The result is a view into
  // name.
  if (!name.ends_with(kOwnerSuffix)) return {};
  std::string_view stage = name.substr(0, name.size() - kOwnerSuffix.size());
  if (stage.size() != kDigestLength + 1 + kNonceLength) return {};
  std::string_view digest = stage.substr(0, kDigestLength);
  return IsDigest(digest) && isStageName(stage, digest) ? digest : std::string_view();
}

base::Result<Manifest> readOwnerManifest(const installStore& store, std::string_view rel,
                                         std::string_view identity) {
  auto opened = store.openRegular(rel, platform::kReadOnly, 0);
  if (!opened) return opened.error();
  // Reading one byte past the limit tells a file of exactly the limit, which is accepted, from a
  // longer one, which is refused without reading it whole.
  auto data = platform::readUpTo(opened->File, kMaxOwnerManifestSize + 1);
  opened->File.reset();
  if (!data) return data.error();
  if (data->size() > kMaxOwnerManifestSize) return base::newError("owner manifest exceeds limit");
  auto m = base::json::decode<Manifest>(
      *data, base::json::ReadOptions{base::json::Mode::lenient, "trailing owner manifest data"});
  if (!m) return m.error();
  if (base::Error err = Validate(*m)) return err;
  // The identity comes from the file name and replaces whatever was decoded, so that trimBackup215
  // matches the manifest against the stage the name belongs to.
  m->Identity = identity;
  return m;
}

// Writes bytes to a fresh temporary file in .ready, synced and closed; its
// relative path. Nothing is left behind on failure.
base::Result<std::string> writeTemporary(const installStore& store, std::string_view bytes) {
  // The part prefix makes the name one that clearCacheParts can recognise if a crash leaves the
  // file behind. Exclusive creation makes a name clash an error instead of overwriting another
  // writer's file.
  if (base::Error err = store.mkdirAll(kReadyDir)) return err;
  auto nonce = installNonce();
  if (!nonce) return nonce.error();
  std::string tmp = inDir(kReadyDir, fmt::format("{}{}", kPartPrefix, *nonce));
  auto opened =
      store.openRegular(tmp, platform::kWriteOnly | platform::kCreate | platform::kExclusive, 0600);
  if (!opened) return opened.error();
  // The sync is skipped after a failed write, but the close runs either way and its error is
  // joined in. The path is returned only when all three steps succeeded.
  base::Error written = platform::writeAll(opened->File, bytes);
  if (!written) written = platform::syncFile(opened->File);
  base::Error err = base::join({written, platform::closeFile(opened->File)});
  if (!err) return tmp;
  (void)platform::unlinkAt(store.r, tmp);
  return err;
}

// Shared by the copies of the release function HoldUse returns; mu guards released, so the lock
// and the root descriptor are given up once.
struct HoldState {
  std::mutex mu;
  installStore store;
  InstallLockRelease lock;
  bool released = false;
};

}  // namespace

// Runs over stages first, then chunks. The prefix test on stages is a coarse filter, since
// removeStage213 checks the full name form itself. Failures are ignored throughout.
void prepareCache213(const installStore& store, const Manifest& m) {
  if (auto names = listInstallDir(store, kStagingDir)) {
    const std::string prefix = m.Identity + "-";
    for (const std::string& name : *names)
      if (name.starts_with(prefix)) (void)removeStage213(store, inDir(kStagingDir, name), m);
  }
  const auto wanted = chunkDigests(m);
  auto names = listInstallDir(store, kChunksDir);
  if (!names) return;
  for (const std::string& name : *names) {
    std::string_view resumed = resumeDigest(name);
    // A finished chunk is kept when m needs it, a partial one only when m needs it and Resume is
    // on. With Resume off, ".resume-<digest>" is removed even for a needed digest, and temporaries
    // go in both cases.
    const bool kept = wanted.contains(name) ||
                      (store.download.Resume && !resumed.empty() && wanted.contains(resumed));
    const std::string rel = inDir(kChunksDir, name);
    if (kept || !ownChunkName(name) || !isRegularEntry(store, rel)) continue;
    (void)removeCacheFile(store, rel);
  }
}

// Limits removeOwnedTree213, which accepts a folder anywhere below the root, to a direct stage or
// quarantine entry of m's identity.
base::Error removeStage213(const installStore& store, std::string_view folder, const Manifest& m) {
  if (!backupFolderOf(folder, m.Identity, kBackupDirs)) return ErrUnsafeClientInstallPath;
  return removeOwnedTree213(store, folder, m);
}

base::Error removeOwnedTree213(const installStore& store, std::string_view folder,
                               const Manifest& m) {
  auto rel = folderInRoot(store, folder);
  if (!rel) return rel.error();
  auto owned = ownedNames(m);
  if (!owned) return owned.error();
  OwnedWalk walk(store, *rel, *owned);
  // Not-found from the walk, as for a folder that does not exist, counts as success. Any other
  // walk error returns before a single deletion.
  if (base::Error err = walk.visit("")) return platform::isNotFound(err) ? base::Error() : err;
  const auto& noted = walk.noted();
  // The walk notes a folder before its contents, so going backwards empties each folder before
  // removing it: "s", "s/a", "s/a/x" are deleted as "s/a/x", "s/a", "s". Each path is checked
  // again because it may have changed since the walk. The first error stops the loop, with earlier
  // deletions done.
  for (auto it = noted.rbegin(); it != noted.rend(); ++it) {
    if (base::Error err = store.check(it->rel, false)) return err;
    base::Error err =
        it->dir ? platform::removeDirAt(store.r, it->rel) : platform::unlinkAt(store.r, it->rel);
    if (err) return err;
  }
  return {};
}

// Unlike prepareCache213, this drops finished chunks even when m uses them. If the context ends
// during the backups, the chunk folder is not touched.
void cleanupVerified213(const installStore& store, const base::Context& ctx, const Manifest& m) {
  if (!cleanVerifiedBackups(store, ctx, m)) return;
  auto names = listInstallDir(store, kChunksDir);
  if (!names) return;
  const auto used = chunkDigests(m);
  std::vector<std::string> leftovers;
  for (const std::string& name : *names) {
    std::string_view resumed = resumeDigest(name);
    // Finished chunks and temporaries go whichever manifest they served. A partial chunk goes only
    // when m contains its digest, so one belonging to another manifest can still be continued.
    if (isHexOfLength(name, kDigestLength) || isPartName(name) ||
        (!resumed.empty() && used.contains(resumed)))
      leftovers.push_back(inDir(kChunksDir, name));
  }
  // A few at once: each deletion frees the file's blocks, and one after
  // another most of the time goes to waiting for that.
  (void)runFilePool(ctx, leftovers.size(), store.fileWorkers,
                    [&](size_t i, const base::Context&, std::span<char>) {
                      const std::string& rel = leftovers[i];
                      if (isRegularEntry(store, rel)) (void)removeCacheFile(store, rel);
                      return base::Error();
                    });
}

void cleanupWithUnexpected215(const installStore& store, const base::Context& ctx,
                              const Manifest& m) {
  const std::string dir = inDir(kVersionsDir, m.Identity);
  for (const File& f : m.Files) {
    // Every listed file must get through this call before cleanup starts; otherwise the function
    // returns with backups and chunks still there. Files that m does not list are not looked at.
    if (!hashFileProgress(store, ctx, inDir(dir, f.Path), f.Size, f.SHA256.hex(), nullptr)) return;
  }
  cleanupVerified213(store, ctx, m);
}

// Works in two passes: the first checks every path and collects folders, the second deletes. A bad
// path late in the manifest is thus found before the first file is gone. For folder S and file
// "a/b/c", toClean holds S, "S/a" and "S/a/b".
base::Error trimBackup215(const installStore& store, const base::Context& ctx,
                          std::string_view folder, const Manifest& m) {
  if (!backupFolderOf(folder, m.Identity, kBackupDirs)) return ErrUnsafeClientInstallPath;
  if (base::Error err = store.check(folder, false)) return err;
  std::set<std::string> toClean{std::string(folder)};
  for (const File& f : m.Files) {
    if (base::Error err = ctx.err()) return err;
    if (!ValidPath(f.Path)) return ErrUnsafeClientInstallPath;
    for (const std::string& a : ancestorsOf(f.Path)) toClean.insert(inDir(folder, a));
    if (base::Error err = store.check(inDir(folder, f.Path), true)) return err;
  }
  for (const File& f : m.Files) {
    if (base::Error err = ctx.err()) return err;
    const std::string rel = inDir(folder, f.Path);
    // Opening the path as a regular file is a test before the unlink; the contents are not read. A
    // missing file is skipped, so a trim cut short can be run again over the same folder.
    auto opened = store.openRegular(rel, platform::kReadOnly, 0);
    if (!opened) {
      if (platform::isNotFound(opened.error())) continue;
      return opened.error();
    }
    if (base::Error err = platform::closeFile(opened->File)) return err;
    if (base::Error err = platform::unlinkAt(store.r, rel)) return err;
  }
  removeEmptyDirs(store, toClean);
  return {};
}

// The record lies next to the stage as "<stage>.owner", not inside it, so it does not become an
// unowned entry in the stage's tree.
base::Error recordStage(const installStore& store, std::string_view stage, const Manifest& m) {
  if (!IsDigest(m.Identity) || !backupFolderOf(stage, m.Identity, std::array{kStagingDir}))
    return ErrUnsafeClientInstallPath;
  const std::string owner = ownerPath(stage);
  if (base::Error err = store.mkdirAll(kStagingDir)) return err;
  if (base::Error err = store.check(owner, true)) return err;
  // Written aside and moved in whole, so a crash never leaves a partial
  // owner manifest; a leftover temporary is a .ready/.part- file that the
  // retention run clears.
  auto tmp = writeTemporary(store, base::json::encode(m) + "\n");
  if (!tmp) return tmp.error();
  // An existing record is not replaced: the move fails, the temporary is unlinked and the error is
  // returned.
  base::Error err = platform::renameNoReplaceAt(store.r, *tmp, store.r, owner);
  if (err) (void)platform::unlinkAt(store.r, *tmp);
  return err;
}

// Each stage is trimmed by its own recorded manifest, so stages of identities other than the
// current one can be reclaimed too. A missing staging folder means there is nothing to do.
base::Error reclaimRecordedStages(const installStore& store, const base::Context& ctx) {
  if (base::Error err = store.check(kStagingDir, false))
    return platform::isNotFound(err) ? base::Error() : err;
  auto names = listInstallDir(store, kStagingDir);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (base::Error err = ctx.err()) return err;
    std::string_view identity = ownerIdentity(name);
    const std::string rel = inDir(kStagingDir, name);
    if (identity.empty() || !isRegularEntry(store, rel)) continue;
    const std::string stage = rel.substr(0, rel.size() - kOwnerSuffix.size());
    auto st = platform::statAt(store.r, stage);
    // A record without a stage has nothing left to describe and is dropped. Any other stat failure
    // goes on to the trim, whose own checks decide.
    if (!st && platform::isNotFound(st.error())) {
      if (!store.check(rel, false)) (void)platform::unlinkAt(store.r, rel);
      continue;
    }
    auto owned = readOwnerManifest(store, rel, identity);
    // An unreadable or invalid record is passed over, leaving both it and its stage in place.
    if (!owned) continue;
    base::Error err = trimBackup215(store, ctx, stage, *owned);
    // An unsafe path skips this stage and keeps its record; other errors, including an ended
    // context, end the run. The record is unlinked only after a successful trim, so an interrupted
    // stage is found again by the next call.
    if (base::is(err, ErrUnsafeClientInstallPath)) continue;
    if (err) return err;
    if (base::Error err = store.check(rel, false)) return err;
    if (base::Error err = platform::unlinkAt(store.r, rel)) return err;
  }
  return {};
}

// Removes temporaries alone; finished and partial chunks stay. A failed removal is collected and
// the loop goes on, while an ended context or a folder that cannot be checked or listed stops it,
// with the earlier errors joined in.
base::Error clearCacheParts(const installStore& store, const base::Context& ctx) {
  std::vector<base::Error> errs;
  // Moves errs out, so each use must return its result at once.
  auto stop = [&](base::Error err) {
    errs.push_back(std::move(err));
    return base::join(std::move(errs));
  };
  for (std::string_view dir : {kReadyDir, kChunksDir}) {
    if (base::Error err = store.check(dir, false)) {
      if (platform::isNotFound(err)) continue;
      return stop(err);
    }
    auto names = listInstallDir(store, dir);
    if (!names) return stop(names.error());
    for (const std::string& name : *names) {
      if (base::Error err = ctx.err()) return stop(err);
      const std::string rel = inDir(dir, name);
      if (isPartName(name) && isRegularEntry(store, rel))
        errs.push_back(removeCacheFile(store, rel));
    }
  }
  return base::join(std::move(errs));
}

// On success the caller holds the install lock until it calls the returned function. Calling that
// again, or calling a copy of it, does nothing and returns no error.
base::Result<HoldRelease> HoldUse(const base::Context& ctx, std::string_view root) {
  auto store = openInstallStore(root, false);
  if (!store) return store.error();
  auto lock = store->lock(ctx);
  if (!lock) {
    (void)platform::closeFile(store->r);
    return lock.error();
  }
  // The store and the lock move into shared state because the function returned below may be
  // copied and must outlive this call.
  auto state = std::make_shared<HoldState>();
  state->store = std::move(*store);
  state->lock = std::move(*lock);
  return HoldRelease([state]() -> base::Error {
    std::lock_guard<std::mutex> hold(state->mu);
    if (state->released) return {};
    // Set before the release work, so a failing close is reported once and not tried again. The
    // lock is released before the root descriptor is closed.
    state->released = true;
    state->lock();
    return platform::closeFile(state->store.r);
  });
}

}  // namespace clientdist
