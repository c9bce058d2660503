#include "clientdist/delta_update.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/scope.h"
#include "clientdist/assembly.h"
#include "clientdist/cache_files.h"
#include "clientdist/chunk_download.h"
#include "clientdist/cleanup.h"
#include "clientdist/file_hash.h"
#include "clientdist/install.h"
#include "clientdist/local_reuse.h"
#include "clientdist/seals.h"
#include "clientdist/space_plan.h"
#include "platform/files.h"
#include "platform/seal.h"

namespace clientdist {
namespace {

const base::Error ErrHeldMismatch = base::newError("file content hash mismatch");

Manifest withoutFiles(const Manifest& m) {
  return Manifest{.Version = m.Version, .Entry = m.Entry, .Files = {}, .Identity = m.Identity};
}

std::optional<int64_t> changedAt(const platform::Fd& f) {
  auto cs = platform::changeStamp(f);
  if (!cs) return std::nullopt;
  return cs->changedNS;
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
struct updateRun {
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
  std::map<std::string, packageSeal> seals;
  int steps = 0;  // for the test hook

  // Every point where a crash test may stop the update passes here.
  void step(std::string_view name) {
    if (detail::updateStepTestHook) detail::updateStepTestHook(steps, name);
    ++steps;
  }

  // Local reuse, space plan and download of m's chunks; afterwards every
  // chunk is cached or readable from a local file. Returns m's chunk bytes.
  base::Result<int64_t> gather(const Manifest& m, bool includeOwn) {
    step("download");
    std::set<std::string, std::less<>> seen;
    std::vector<wantedChunk> wanted;
    int64_t bytes = 0;
    for (const File& f : m.Files) {
      for (const Chunk& c : f.Chunks) {
        if (!seen.insert(c.SHA256).second) continue;
        wanted.push_back({c, f.Path});
        bytes += c.Size;
      }
    }
    if (base::Error err = findReusableChunks(store, ctx, m, includeOwn, false, progress, 0))
      return err;
    auto plan = spacePlan(store, ctx, m, {}, progress);
    if (!plan) return plan.error();
    auto http = newInstallClient(client);
    if (!http) return http.error();
    if (base::Error err =
            obtainChunks(store, ctx, *http, mirrors, plan->VerifiedCache, bytes, wanted, progress))
      return err;
    return bytes;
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
  // here may be sealed, and a failed proof fails the update.
  base::Error sealAssembled(const Manifest& m) {
    for (const File& f : m.Files) {
      if (!sealablePackage(f)) continue;
      auto opened = openDeltaFile(store, inDir(stage, f.Path));
      if (!opened) return opened.error();
      base::Error err = verifyHeldFile(ctx, opened->File, nullptr, f);
      if (!err) {
        if (auto seal = captureVerifiedSeal(store, opened->File, opened->Stamp, f))
          seals[f.Path] = *seal;
      }
      (void)platform::closeFile(opened->File);
      if (err) return err;
    }
    return {};
  }

  // Another process may have written a held file since it was proven (Linux
  // does not stop it); such files leave the held set to be assembled.
  Manifest releaseChanged(deltaPlan& plan) {
    Manifest changed = withoutFiles(target);
    std::vector<deltaHeld> kept;
    for (deltaHeld& h : plan.held) {
      if (unchanged(plan, h)) {
        kept.push_back(std::move(h));
        continue;
      }
      (void)platform::closeFile(h.Handle);
      changed.Files.push_back(h.Target);
    }
    plan.held = std::move(kept);
    return changed;
  }

  static bool unchanged(const deltaPlan& plan, const deltaHeld& h) {
    auto st = platform::statFd(h.Handle);
    if (!st) return false;
    auto now = stampInstallFile(h.Handle, *st);
    if (!now || *now != h.Stamp) return false;
    auto was = plan.changedNS.find(h.Target.Path);
    if (was == plan.changedNS.end()) return true;
    auto changed = changedAt(h.Handle);
    return changed && *changed == was->second;
  }

  // Assembles whatever left the held set until nothing else changed.
  base::Error settleHeld(deltaPlan& plan) {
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

  base::Error planMoves(const deltaPlan& plan) {
    for (const deltaHeld& h : plan.held) {
      const size_t slash = h.Target.Path.rfind('/');
      if (slash != std::string::npos) {
        if (base::Error err = store.mkdirAll(inDir(stage, h.Target.Path.substr(0, slash))))
          return err;
      }
      j.Moves.push_back({h.Target.Path, h.Stamp.ID});
    }
    return {};
  }

  // From the stage folder to the journal. Every way out before the journal
  // removes the stage; after it the stage belongs to the journal.
  base::Error stageAndJournal(deltaPlan& plan, int64_t chunkBytes) {
    bool journaled = false;
    base::ScopeExit dropStage([&] {
      if (!journaled) (void)removeStage213(store, stage, target);
    });
    if (base::Error err = store.mkdirAll(stage)) return err;
    if (base::Error err = assembleInto(plan.remaining, chunkBytes)) return err;
    if (base::Error err = settleHeld(plan)) return err;
    if (base::Error err = planMoves(plan)) return err;
    step("journal");
    if (base::Error err = writeDeltaRecord(store, kDeltaPendingPath, j)) return err;
    journaled = true;
    return {};
  }

  base::Error commit(deltaPlan& plan) {
    base::Error committed = commitDelta(store, ctx, j, plan.held, seals, target, progress);
    step("recover");
    base::Error recovered = recoverDelta(store);
    if (!committed && !recovered) return {};
    std::vector<base::Error> errs;
    for (const base::Error& e : {committed, recovered})
      if (e) errs.push_back(e);
    return base::join(std::move(errs));
  }

  base::Result<std::string> run(deltaPlan& plan) {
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
// was made from. fallback is set when a full install must decide instead.
base::Result<bool> displaceTarget(const installStore& store, const std::string& targetDir,
                                  const Manifest& base, const Manifest& target, bool& fallback) {
  auto st = platform::statAt(store.r, targetDir);
  if (!st) {
    if (platform::isNotFound(st.error())) return false;
    return st.error();
  }
  if (deltaPrevious(store, base.Identity) != target.Identity) fallback = true;
  return true;
}

// Everything under the lock; sets fallback (and returns nothing) when a full
// install must run once the lock is released.
base::Result<std::string> lockedUpdate(const base::Context& ctx, std::string_view root,
                                       const Manifest& base, const Manifest& target,
                                       const std::vector<net::HttpsUrl>& mirrors,
                                       const net::ClientOptions* client,
                                       const ProgressFunc& progress, const DownloadOptions& options,
                                       bool& fallback) {
  auto store = openInstallStore(root, true);
  if (!store) return store.error();
  store->download = options;
  auto lock = store->lock(ctx);
  if (!lock) return lock.error();
  if (base::Error err = recoverDelta(*store)) return err;
  if (base::Error err = makeEngineFolders(*store)) return err;
  if (base::Error err = reclaimRecordedStages(*store, ctx)) return err;
  updateRun u{
      ctx, *store, base, target, mirrors, client, progress, inDir(kVersionsDir, target.Identity),
      {},  0,      {},   {},     0};
  auto displace = displaceTarget(*store, u.targetDir, base, target, fallback);
  if (!displace) return displace.error();
  if (fallback) return std::string();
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
    fallback = true;
    return std::string();
  }
  return u.run(*plan);
}

// Hashing of the files prepareDelta could not prove by seal.
base::Error hashWaiting(const base::Context& ctx, const ProgressFunc& progress,
                        std::vector<deltaHeld>& waiting, int64_t hashTotal, deltaPlan& plan) {
  fileProgress pub = newFileProgress(progress, phaseDeltaVerify, 0, hashTotal);
  std::vector<File> mismatched;
  for (deltaHeld& h : waiting) {
    base::Error err = verifyHeldFile(ctx, h.Handle, &pub, h.Target);
    if (!err) {
      plan.held.push_back(std::move(h));
      continue;
    }
    (void)platform::closeFile(h.Handle);
    if (!base::is(err, ErrHeldMismatch)) return err;
    plan.changedNS.erase(h.Target.Path);
    mismatched.push_back(h.Target);
  }
  for (File& f : mismatched) plan.remaining.Files.push_back(std::move(f));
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
  bool fallback = false;
  auto got = lockedUpdate(ctx, root, *b, *t, *urls, client, progress, options, fallback);
  if (fallback) return fullInstall(ctx, root, target, mirrors, client, progress, options);
  return got;
}

base::Result<std::string> InstallUpdate(const base::Context& ctx, const net::ClientOptions* client,
                                        std::string_view root, const Manifest* base,
                                        const Manifest* target, ProgressFunc progress,
                                        const std::vector<std::string>& mirrors) {
  return InstallUpdateWithDownloadOptions(ctx, client, root, base, target, std::move(progress),
                                          mirrors, {});
}

base::Result<deltaPlan> prepareDelta(const installStore& store, const base::Context& ctx,
                                     const Manifest& base, const Manifest& target,
                                     const ProgressFunc& progress) {
  std::map<std::string_view, const File*> byPath;
  for (const File& f : base.Files) byPath.emplace(f.Path, &f);
  const verifiedSealMap sealed =
      readVerifiedSeals(store, base.Identity).value_or(verifiedSealMap{});
  const std::string baseDir = inDir(kVersionsDir, base.Identity);
  deltaPlan plan;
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
    auto opened = openDeltaFile(store, inDir(baseDir, f.Path));
    if (!opened && base::is(opened.error(), ErrUnsafeClientInstallPath)) return opened.error();
    if (!opened || opened->Stamp.Size != f.Size) {
      plan.remaining.Files.push_back(f);
      continue;
    }
    if (auto changed = changedAt(opened->File)) plan.changedNS[f.Path] = *changed;
    deltaHeld h{f, std::move(opened->File), opened->Stamp};
    if (verifiedReuseFile(store, h.Handle, h.Stamp, sealed, f)) {
      plan.held.push_back(std::move(h));
      continue;
    }
    hashTotal += f.Size;
    waiting.push_back(std::move(h));
  }
  if (base::Error err = hashWaiting(ctx, progress, waiting, hashTotal, plan)) return err;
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
