#include "clientdist/delta_update.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "base/scope.h"
#include "clientdist/assembly.h"
#include "clientdist/cache_files.h"
#include "clientdist/chunk_download.h"
#include "clientdist/cleanup.h"
#include "clientdist/file_hash.h"
#include "clientdist/file_pool.h"
#include "clientdist/install.h"
#include "clientdist/local_reuse.h"
#include "clientdist/seals.h"
#include "clientdist/space_plan.h"
#include "platform/files.h"

namespace clientdist {
namespace {

const base::Error ErrHeldMismatch = base::newError("file content hash mismatch");

// In-place attempts before a held file that keeps being written during the
// commit makes the update a full install.
constexpr int kInPlaceAttempts = 2;

// What an attempt under the lock leaves its caller to do.
enum class Then {
  finish,       // its result stands
  fullInstall,  // the in-place path does not apply
  again,        // a held file changed during the commit, which recovery undid
};

Manifest withoutFiles(const Manifest& m) {
  return Manifest{.Version = m.Version, .Entry = m.Entry, .Files = {}, .Identity = m.Identity};
}

base::Result<std::string> fullInstall(const base::Context& ctx, std::string_view root,
                                      const Manifest* target,
                                      const std::vector<std::string>& mirrors,
                                      const net::ClientOptions* client,
                                      const ProgressFunc& progress,
                                      const DownloadOptions& options) {
  return installWithOptions(ctx, root, target ? *target : Manifest{}, mirrors, client, progress, {},
                            options);
}

// One update under the install lock.
struct UpdateRun {
  const base::Context& ctx;
  installStore& store;
  const Manifest& base;
  const Manifest& target;
  const std::vector<net::HttpsUrl>& mirrors;
  const net::ClientOptions* client;
  const ProgressFunc& progress;
  std::string targetDir;  // versions/<target>
  std::string stage;      // .staging/<target>-<nonce>
  int64_t total = 0;      // bytes of the unique chunks obtained
  deltaJournal j;
  std::map<std::string, PackageSeal> seals;
  int steps = 0;  // for the test hook
  Then then = Then::finish;

  // Every point where a crash test may stop the update passes here.
  void step(std::string_view name) {
    if (detail::updateStepTestHook) detail::updateStepTestHook(steps, name);
    ++steps;
  }

  // Local reuse, space plan and download of m's chunks; afterwards every
  // chunk is cached or readable from a local file. Returns m's chunk bytes.
  base::Result<int64_t> gather(const Manifest& m, bool includeOwn) {
    step("download");
    UniqueChunks unique = listUniqueChunks(m);
    if (base::Error err = findReusableChunks(store, ctx, m, includeOwn, false, progress, 0))
      return err;
    auto plan = spacePlan(store, ctx, m, {}, progress);
    if (!plan) return plan.error();
    auto http = newInstallClient(client);
    if (!http) return http.error();
    if (base::Error err = obtainChunks(store, ctx, *http, mirrors, plan->VerifiedCache,
                                       unique.bytes, unique.wanted, progress))
      return err;
    return unique.bytes;
  }

  base::Error assembleInto(const Manifest& m, int64_t chunkBytes) {
    step("assemble");
    int64_t fileBytes = 0;
    for (const File& f : m.Files) fileBytes += f.Size;
    fileProgress pub = newFileProgress(progress, phaseDeltaAssemble, chunkBytes, fileBytes);
    if (base::Error err = assemble(store, ctx, stage, m, &pub)) return err;
    return sealAssembled(m);
  }

  // Assembled packages read back through a held handle: only bytes proven
  // here may be sealed, and a failed proof fails the update (the first in
  // manifest order). A few at once, on the file pool.
  base::Error sealAssembled(const Manifest& m) {
    std::vector<const File*> packages;
    for (const File& f : m.Files)
      if (sealablePackage(f)) packages.push_back(&f);
    std::vector<std::optional<PackageSeal>> taken(packages.size());
    auto sealOne = [&](size_t i, const base::Context& wctx, std::span<char> buf) -> base::Error {
      const File& f = *packages[i];
      auto held = holdDeltaFile(store, inDir(stage, f.Path), f);
      if (!held) return held.error();
      auto matches = heldContentMatches(wctx, held->Handle, f, nullptr, buf);
      base::Error err = !matches ? matches.error() : *matches ? base::Error() : ErrHeldMismatch;
      if (!err)
        taken[i] = captureVerifiedSeal(store, held->Handle, held->Stamp, f, held->ChangedNS);
      (void)platform::closeFile(held->Handle);
      return err;
    };
    FileFailure failed = runFilePool(ctx, packages.size(), store.fileWorkers, sealOne);
    if (failed.err) return failed.err;
    for (size_t i = 0; i < packages.size(); ++i)
      if (taken[i]) seals[packages[i]->Path] = std::move(*taken[i]);
    return {};
  }

  // Another process may have written a held file since it was proven (Linux
  // does not stop it); such files leave the held set to be assembled.
  Manifest releaseChanged(DeltaPlan& plan) {
    Manifest changed = withoutFiles(target);
    std::vector<deltaHeld> kept;
    for (deltaHeld& h : plan.held) {
      if (heldUnchanged(h)) {
        kept.push_back(std::move(h));
        continue;
      }
      (void)platform::closeFile(h.Handle);
      changed.Files.push_back(h.Target);
    }
    plan.held = std::move(kept);
    return changed;
  }

  // Assembles whatever left the held set until nothing else changed.
  base::Error settleHeld(DeltaPlan& plan) {
    for (;;) {
      Manifest changed = releaseChanged(plan);
      if (changed.Files.empty()) return {};
      store.local214.clear();
      auto bytes = gather(changed, false);
      if (!bytes) return bytes.error();
      total += *bytes;
      if (base::Error err = assembleInto(changed, *bytes)) return err;
    }
  }

  // Each folder once: held files share few of them.
  base::Error planMoves(const DeltaPlan& plan) {
    std::set<std::string_view> made;
    for (const deltaHeld& h : plan.held) {
      const size_t slash = h.Target.Path.rfind('/');
      if (slash != std::string::npos) {
        std::string_view folder = std::string_view(h.Target.Path).substr(0, slash);
        if (made.insert(folder).second) {
          if (base::Error err = store.mkdirAll(inDir(stage, folder))) return err;
        }
      }
      j.Moves.push_back({h.Target.Path, h.Stamp.ID});
    }
    return {};
  }

  // Recovery refuses a journal that breaks its rules or does not read back,
  // and every later run would then stop at it: no such journal stays. While
  // a journal is in place (journaled), the stage is recovery's.
  base::Error writeJournal(bool& journaled) {
    if (base::Error err = validDeltaJournal(j)) return err;
    if (base::Error err = writeDeltaRecord(store, kDeltaPendingPath, j)) return err;
    journaled = true;
    deltaJournal back;
    base::Error read = readDeltaRecord(store, kDeltaPendingPath, back);
    if (!read && back == j) return {};
    base::Error bad = base::join({read, base::newError("update journal does not read back")});
    if (!removeDeltaJournal(store)) journaled = false;
    return bad;
  }

  // From the stage folder to the journal. Every way out before the journal
  // removes the stage; after it the stage belongs to the journal. Sets then
  // to fullInstall when settling let go of every held file.
  base::Error stageAndJournal(DeltaPlan& plan, int64_t chunkBytes) {
    bool journaled = false;
    base::ScopeExit dropStage([&] {
      if (!journaled) (void)removeStage213(store, stage, target);
    });
    if (base::Error err = store.mkdirAll(stage)) return err;
    if (base::Error err = assembleInto(plan.remaining, chunkBytes)) return err;
    if (base::Error err = settleHeld(plan)) return err;
    if (plan.held.empty()) {
      then = Then::fullInstall;
      return {};
    }
    if (base::Error err = planMoves(plan)) return err;
    step("journal");
    return writeJournal(journaled);
  }

  base::Error commit(DeltaPlan& plan) {
    base::Error committed = commitDelta(store, ctx, j, plan.held, seals, target, progress);
    step("recover");
    base::Error recovered = recoverDelta(store);
    if (!committed && !recovered) return {};
    // Rolled back: the base is whole again and its files can be proven anew.
    if (base::is(committed, ErrHeldFileChanged) && !recovered) then = Then::again;
    std::vector<base::Error> errs;
    for (const base::Error& e : {committed, recovered})
      if (e) errs.push_back(e);
    return base::join(std::move(errs));
  }

  base::Result<std::string> run(DeltaPlan& plan) {
    prepareCache213(store, target);
    auto bytes = gather(plan.remaining, j.Displace);
    if (!bytes) return bytes.error();
    total = *bytes;
    auto nonce = installNonce();
    if (!nonce) return nonce.error();
    j.Nonce = *nonce;
    stage = deltaStageDir(j);
    step("stage");
    if (base::Error err = recordStage(store, stage, target)) return err;
    // The owner record goes only once the stage is gone (removed, rolled
    // back or committed), so a stage left behind stays reclaimable.
    base::ScopeExit dropOwner([&] {
      auto st = platform::statAt(store.r, stage);
      if (st || !platform::isNotFound(st.error())) return;
      (void)removeCacheFile(store, fmt::format("{}{}", stage, kOwnerSuffix));
    });
    if (base::Error err = stageAndJournal(plan, *bytes)) return err;
    if (then == Then::fullInstall) return std::string();
    if (base::Error err = commit(plan)) return err;
    step("cleanup");
    cleanupVerified213(store, ctx, target);
    if (progress) {
      Progress p;
      p.Completed = total;
      p.Total = total;
      p.Phase = std::string(phaseReady);
      progress(p);
    }
    return store.absolute(targetDir);
  }
};

// Whether versions/<target> may be taken over: absent, or the release base
// was made from. then is set to fullInstall when a full install must decide
// instead.
base::Result<bool> displaceTarget(const installStore& store, const std::string& targetDir,
                                  const Manifest& base, const Manifest& target, Then& then) {
  auto st = platform::statAt(store.r, targetDir);
  if (!st) {
    if (platform::isNotFound(st.error())) return false;
    return st.error();
  }
  if (deltaPrevious(store, base.Identity) != target.Identity) then = Then::fullInstall;
  return true;
}

// Everything under the lock; then tells what must follow once the lock is
// released (with fullInstall the result is empty).
base::Result<std::string> lockedUpdate(const base::Context& ctx, std::string_view root,
                                       const Manifest& base, const Manifest& target,
                                       const std::vector<net::HttpsUrl>& mirrors,
                                       const net::ClientOptions* client,
                                       const ProgressFunc& progress, const DownloadOptions& options,
                                       Then& then) {
  auto store = openInstallStore(root, true);
  if (!store) return store.error();
  store->download = options;
  auto lock = store->lock(ctx);
  if (!lock) return lock.error();
  if (base::Error err = recoverDelta(*store)) return err;
  if (base::Error err = makeEngineFolders(*store)) return err;
  if (base::Error err = reclaimRecordedStages(*store, ctx)) return err;
  UpdateRun u{.ctx = ctx,
              .store = *store,
              .base = base,
              .target = target,
              .mirrors = mirrors,
              .client = client,
              .progress = progress,
              .targetDir = inDir(kVersionsDir, target.Identity),
              .stage = {},
              .j = {},
              .seals = {}};
  auto displace = displaceTarget(*store, u.targetDir, base, target, then);
  if (!displace) return displace.error();
  if (then == Then::fullInstall) return std::string();
  u.j.From = base.Identity;
  u.j.To = target.Identity;
  u.j.Displace = *displace;
  if (*displace) {
    auto logID = checkRetiredTree(*store, u.targetDir, target);
    if (!logID) return logID.error();
    u.j.LogID = *logID;
  }
  u.step("hold");
  auto plan = prepareDelta(*store, ctx, base, target, progress);
  if (!plan) return plan.error();
  base::ScopeExit closeHeld([&] { closeDeltaFiles(plan->held); });
  if (plan->held.empty()) {
    then = Then::fullInstall;
    return std::string();
  }
  auto got = u.run(*plan);
  then = u.then;
  return got;
}

// Hashing of the files prepareDelta could not prove by seal, a few at once.
base::Error hashWaiting(const installStore& store, const base::Context& ctx,
                        const ProgressFunc& progress, std::vector<deltaHeld>& waiting,
                        int64_t hashTotal, DeltaPlan& plan) {
  fileProgress pub = newFileProgress(progress, phaseDeltaVerify, 0, hashTotal);
  SharedProgress counted(&pub);
  std::vector<char> matched(waiting.size(), 0);
  auto hashOne = [&](size_t i, const base::Context& wctx, std::span<char> buf) -> base::Error {
    auto matches = heldContentMatches(wctx, waiting[i].Handle, waiting[i].Target, &counted, buf);
    if (!matches) return matches.error();
    matched[i] = *matches ? 1 : 0;
    return {};
  };
  FileFailure failed = runFilePool(ctx, waiting.size(), store.fileWorkers, hashOne);
  if (failed.err) return failed.err;
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (matched[i]) {
      plan.held.push_back(std::move(waiting[i]));
      continue;
    }
    (void)platform::closeFile(waiting[i].Handle);
    plan.remaining.Files.push_back(waiting[i].Target);
  }
  return {};
}

}  // namespace

base::Result<std::string> InstallUpdateWithDownloadOptions(
    const base::Context& ctx, const net::ClientOptions* client, std::string_view root,
    const Manifest* base, const Manifest* target, ProgressFunc progress,
    const std::vector<std::string>& mirrors, const DownloadOptions& options) {
  if (!base || !target || base->Identity == target->Identity)
    return fullInstall(ctx, root, target, mirrors, client, progress, options);
  auto b = installManifest(*base);
  if (!b) return b.error();
  auto t = installManifest(*target);
  if (!t) return t.error();
  auto urls = installMirrors(mirrors);
  if (!urls) return urls.error();
  for (int attempt = 1;; ++attempt) {
    Then then = Then::finish;
    auto got = lockedUpdate(ctx, root, *b, *t, *urls, client, progress, options, then);
    if (then == Then::again && attempt < kInPlaceAttempts) continue;
    if (then == Then::finish) return got;
    return fullInstall(ctx, root, target, mirrors, client, progress, options);
  }
}

base::Result<std::string> InstallUpdate(const base::Context& ctx, const net::ClientOptions* client,
                                        std::string_view root, const Manifest* base,
                                        const Manifest* target, ProgressFunc progress,
                                        const std::vector<std::string>& mirrors) {
  return InstallUpdateWithDownloadOptions(ctx, client, root, base, target, std::move(progress),
                                          mirrors, {});
}

base::Result<DeltaPlan> prepareDelta(const installStore& store, const base::Context& ctx,
                                     const Manifest& base, const Manifest& target,
                                     const ProgressFunc& progress) {
  std::map<std::string_view, const File*> byPath;
  for (const File& f : base.Files) byPath.emplace(f.Path, &f);
  const VerifiedSealMap sealed =
      readVerifiedSeals(store, base.Identity).value_or(VerifiedSealMap{});
  const std::string baseDir = inDir(kVersionsDir, base.Identity);
  DeltaPlan plan;
  plan.remaining = withoutFiles(target);
  std::vector<deltaHeld> waiting;
  base::ScopeExit closeWaiting([&] { closeDeltaFiles(waiting); });
  int64_t hashTotal = 0;
  for (const File& f : target.Files) {
    if (base::Error err = ctx.err()) return err;
    auto same = byPath.find(f.Path);
    if (same == byPath.end() || same->second->Size != f.Size || same->second->SHA256 != f.SHA256) {
      plan.remaining.Files.push_back(f);
      continue;
    }
    auto h = holdDeltaFile(store, inDir(baseDir, f.Path), f);
    if (!h && base::is(h.error(), ErrUnsafeClientInstallPath)) return h.error();
    if (!h || h->Stamp.Size != f.Size) {
      plan.remaining.Files.push_back(f);
      continue;
    }
    if (verifiedReuseFile(store, h->Handle, h->Stamp, sealed, f)) {
      plan.held.push_back(std::move(*h));
      continue;
    }
    hashTotal += f.Size;
    waiting.push_back(std::move(*h));
  }
  if (base::Error err = hashWaiting(store, ctx, progress, waiting, hashTotal, plan)) return err;
  return plan;
}

base::Error verifyHeldFile(const base::Context& ctx, const platform::Fd& handle,
                           fileProgress* progress, const File& f) {
  base::Result<bool> matches = heldContentMatches(ctx, handle, f, progress);
  if (!matches) return matches.error();
  return *matches ? base::Error() : ErrHeldMismatch;
}

void closeDeltaFiles(std::vector<deltaHeld>& held) {
  for (deltaHeld& h : held)
    if (h.Handle.valid()) (void)platform::closeFile(h.Handle);
}

}  // namespace clientdist
