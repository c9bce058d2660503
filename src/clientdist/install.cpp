#include "clientdist/install.h"

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/scope.h"
#include "clientdist/assembly.h"
#include "clientdist/cache_files.h"
#include "clientdist/chunk_download.h"
#include "clientdist/cleanup.h"
#include "clientdist/delta_journal.h"
#include "clientdist/lineage.h"
#include "clientdist/local_reuse.h"
#include "clientdist/readiness.h"
#include "clientdist/receipt.h"
#include "net/url.h"
#include "platform/files.h"
#include "platform/path.h"

namespace clientdist {
namespace {

constexpr size_t kMaxMirrors = 16;
const base::Error ErrBadMirror =
    base::newError("mirror must be a configured absolute HTTPS base URL");

// The parse already refuses user information and an opaque form and takes
// the scheme in any letter case.
bool plainMirror(const net::HttpsUrl& u) {
  return !u.query && !u.fragment && u.writtenPath == u.path();
}

// What one attempt works with; the chunk list and oldTarget are filled in
// under the lock.
struct AttemptPlan {
  const base::Context& ctx;
  const Manifest& m;
  const std::vector<net::HttpsUrl>& mirrors;
  const net::ClientOptions* client;
  const ProgressFunc& progress;
  const DiskSpaceProbe& probe;
  bool trustReceipts = false;
  std::string target;  // versions/<identity>
  std::vector<wantedChunk> wanted;
  int64_t total = 0;      // bytes of the unique chunks
  int64_t fileBytes = 0;  // bytes of all files
  bool oldTarget = false;
  mutable int steps = 0;  // for the test hook
};

// Every point where a crash test may stop the attempt passes here.
void step(const AttemptPlan& a, std::string_view name) {
  if (detail::installStepTestHook) detail::installStepTestHook(a.steps, name);
  ++a.steps;
}

void publish(const AttemptPlan& a, std::string_view phase, int64_t completed) {
  step(a, phase);
  if (!a.progress) return;
  Progress p;
  p.Completed = completed;
  p.Total = a.total;
  p.Phase = std::string(phase);
  a.progress(p);
}

void listChunks(AttemptPlan& a) {
  UniqueChunks unique = listUniqueChunks(a.m);
  a.wanted = std::move(unique.wanted);
  a.total = unique.bytes;
  for (const File& f : a.m.Files) a.fileBytes += f.Size;
}

// An install verifies in full: stored seals are never trusted here, so every
// file is hashed (fresh seals are still gathered for the receipt).
base::Result<installReceipt> verifyTarget(const AttemptPlan& a, const installStore& store,
                                          std::string_view phase) {
  step(a, phase);
  fileProgress pub = newFileProgress(a.progress, phase, a.total, a.fileBytes);
  return verifyVersion(store, a.ctx, a.target, a.m, &pub, nullptr);
}

// Errors that end an attempt instead of starting a repair.
bool endsAttempt(const AttemptPlan& a, const base::Error& err) {
  return base::is(err, ErrUnsafeClientInstallPath) || base::is(err, ErrUnlistedContent) ||
         a.ctx.done();
}

// A verified release is in place: lineage and cleanup may fail without
// undoing it.
std::string finishReady(const AttemptPlan& a, const installStore& store) {
  step(a, "lineage");
  (void)rememberRelease(store, a.ctx, a.m.Identity, "");
  step(a, "cleanup");
  cleanupVerified213(store, a.ctx, a.m);
  publish(a, phaseReady, a.total);
  return store.absolute(a.target);
}

base::Result<std::string> acceptVerified(const AttemptPlan& a, const installStore& store,
                                         const installReceipt& r) {
  step(a, "receipt");
  if (base::Error err = writeReceipt(store, a.m.Identity, r)) return err;
  return finishReady(a, store);
}

// An existing target folder: a valid one ends the attempt with its path, a
// damaged one is marked for repair; an empty result means go on.
base::Result<std::optional<std::string>> checkExisting(AttemptPlan& a, const installStore& store) {
  auto st = platform::statAt(store.r, a.target);
  if (!st) {
    if (platform::isNotFound(st.error())) return std::optional<std::string>();
    return st.error();
  }
  if (!st->isDir()) return unsafeInstallPath("version is not a directory");
  auto verified = verifyTarget(a, store, phaseVerify);
  if (verified) {
    auto path = acceptVerified(a, store, *verified);
    if (!path) return path.error();
    return std::optional(std::move(*path));
  }
  base::Error err = verified.error();
  if (base::is(err, ErrUnlistedContent)) {
    step(a, "cleanup");
    cleanupWithUnexpected215(store, a.ctx, a.m);
    return err;
  }
  if (endsAttempt(a, err)) return err;
  a.oldTarget = true;
  return std::optional<std::string>();
}

// What the download needs once local reuse and the space plan are done.
struct Gathered {
  SpacePlanResult plan;
  std::shared_ptr<net::HttpsClient> client;
};

// Local reuse and the space plan: afterwards every chunk is in the cache,
// readable from a local file, or to be downloaded.
base::Result<Gathered> prepareChunks(const AttemptPlan& a, installStore& store) {
  step(a, "cache");
  prepareCache213(store, a.m);
  if (base::Error err =
          findReusableChunks(store, a.ctx, a.m, a.oldTarget, a.trustReceipts, a.progress, a.total))
    return err;
  auto plan = spacePlan(store, a.ctx, a.m, a.probe, a.progress);
  if (!plan) return plan.error();
  auto client = newInstallClient(a.client);
  if (!client) return client.error();
  return Gathered{std::move(*plan), std::move(*client)};
}

// The verify phase's events while the assembly runs beside the download
// wait until the download is over, so the player sees one phase after the
// other. Each event carries the counts so far, so the phase's first event
// and the latest are all that is kept. Events go out one at a time, in
// order, with no lock held.
class HeldProgress {
 public:
  explicit HeldProgress(const ProgressFunc& out) : out_(out) {}
  HeldProgress(const HeldProgress&) = delete;
  HeldProgress& operator=(const HeldProgress&) = delete;

  ProgressFunc func() {
    if (!out_) return {};
    return [this](const Progress& p) { take(p); };
  }

  // What was kept goes out now, and later events go straight through.
  void release() {
    std::unique_lock lock(mu_);
    open_ = true;
    if (first_) events_.push(std::move(*first_));
    if (latest_) events_.push(std::move(*latest_));
    first_.reset();
    latest_.reset();
    events_.deliver(lock, out_);
  }

 private:
  void take(const Progress& p) {
    std::unique_lock lock(mu_);
    if (!open_) {
      (first_ ? latest_ : first_) = p;
      return;
    }
    events_.push(p);
    events_.deliver(lock, out_);
  }

  const ProgressFunc& out_;
  std::mutex mu_;
  bool open_ = false;               // guarded by mu_
  std::optional<Progress> first_;   // guarded by mu_
  std::optional<Progress> latest_;  // guarded by mu_
  ProgressQueue events_;            // guarded by mu_
};

// The stage's folders synced, so that once it is published no power cut can
// lose a file the receipt names.
base::Error syncStageTree(const installStore& store, std::string_view stage, const Manifest& m) {
  std::set<std::string> folders{std::string(stage)};
  for (const File& f : m.Files) {
    for (size_t at = f.Path.find('/'); at != std::string::npos; at = f.Path.find('/', at + 1))
      folders.insert(inDir(stage, f.Path.substr(0, at)));
  }
  for (const std::string& dir : folders) {
    auto fd = platform::openBeneath(store.r, dir, platform::kReadOnly | platform::kDirectory);
    if (!fd) return fd.error();
    if (base::Error err = platform::syncDir(*fd)) return err;
  }
  return {};
}

// The download, with the stage assembled beside it: a file is written as
// soon as its chunks are in. A failed download stops the assembly and is the
// attempt's error, as it would be before any file was written; a failed
// file lets the download run on, so that the files before it still get
// their chunks and the error is that of the first failing file in manifest
// order, as assembling after the download would give.
base::Result<installReceipt> obtainAndAssemble(const AttemptPlan& a, const installStore& store,
                                               const Gathered& gathered, std::string_view stage,
                                               fileProgress& pub, HeldProgress& held) {
  if (base::Error err = store.mkdirAll(stage)) return err;
  base::Context run = a.ctx.withCancel();
  base::CancelOnExit cancelRun(run);
  StreamedAssembly assembly(store, run, stage, a.m, &pub);
  ChunkDownloadSettings settings;
  settings.onReady = [&assembly](const Chunk& c) { assembly.chunkReady(c.SHA256); };
  publish(a, phaseDownload, 0);
  if (base::Error err =
          obtainChunks(store, a.ctx, gathered.client, a.mirrors, gathered.plan.VerifiedCache,
                       a.total, a.wanted, a.progress, settings)) {
    run.cancel();
    (void)assembly.finish();
    return err;
  }
  step(a, "assemble");
  held.release();
  if (base::Error err = assembly.finish()) {
    const bool changed =
        base::is(err, ErrAssembledContentMismatch) || base::is(err, ErrLocalGameFileChanged);
    if (store.receiptReuse && changed) return base::join({err, ErrRetryWithoutReceipts});
    return err;
  }
  auto inspected = inspectVersion(store, stage, a.m);
  if (!inspected) return inspected.error();
  if (base::Error err = a.ctx.err()) return err;
  return inspected;
}

// Moves the damaged target aside, under the stage's nonce.
base::Error quarantineOld(const AttemptPlan& a, const installStore& store,
                          const std::string& quarantine) {
  step(a, "quarantine");
  base::Error err = platform::renameNoReplaceAt(store.r, a.target, store.r, quarantine);
  return base::wrap(err, "preserve invalid version before repair");
}

// Receipt, then the stage renamed to the target without replacing; a
// quarantined old target goes back when that fails.
base::Error publishStage(const AttemptPlan& a, const installStore& store, std::string_view stage,
                         const std::string& quarantine, const installReceipt& r) {
  auto st = platform::statAt(store.r, a.target);
  if (st || !platform::isNotFound(st.error()))
    return base::newError("version destination appeared during publication");
  base::Error err = syncStageTree(store, stage, a.m);
  if (!err) {
    step(a, "receipt");
    err = writeReceipt(store, a.m.Identity, r);
  }
  if (!err) {
    step(a, "publish");
    err = platform::renameNoReplaceAt(store.r, stage, store.r, a.target);
  }
  if (!err || !a.oldTarget) return err;
  step(a, "move back");
  base::Error back = platform::renameNoReplaceAt(store.r, quarantine, store.r, a.target);
  if (!back) return err;
  return base::withCause(
      fmt::format("publish failed ({}); previous invalid version remains at {}: {}", err.message(),
                  store.absolute(quarantine), back.message()),
      back);
}

// From the owner record to the published target. The stage and its owner
// record go on every way out unless the stage holds something foreign.
base::Result<std::string> buildAndPublish(const AttemptPlan& a, const installStore& store,
                                          const Gathered& gathered) {
  HeldProgress held(a.progress);
  fileProgress pub = newFileProgress(held.func(), phaseVerify, a.total, a.fileBytes);
  auto nonce = installNonce();
  if (!nonce) return nonce.error();
  const std::string name = fmt::format("{}-{}", a.m.Identity, *nonce);
  const std::string stage = inDir(kStagingDir, name);
  const std::string quarantine = inDir(kQuarantineDir, name);
  step(a, "owner");
  if (base::Error err = recordStage(store, stage, a.m)) return err;
  base::ScopeExit dropOwner([&] {
    auto st = platform::statAt(store.r, stage);
    if (st || !platform::isNotFound(st.error())) return;
    step(a, "drop owner");
    (void)removeCacheFile(store, fmt::format("{}{}", stage, kOwnerSuffix));
  });
  base::ScopeExit dropStage([&] {
    step(a, "drop stage");
    (void)removeStage213(store, stage, a.m);
  });
  auto inspected = obtainAndAssemble(a, store, gathered, stage, pub, held);
  if (!inspected) return inspected.error();
  if (a.oldTarget) {
    auto again = verifyTarget(a, store, phaseRecheck);
    if (again) return acceptVerified(a, store, *again);
    if (endsAttempt(a, again.error())) return again.error();
    if (base::Error err = quarantineOld(a, store, quarantine)) return err;
  }
  if (base::Error err = publishStage(a, store, stage, quarantine, *inspected)) return err;
  return finishReady(a, store);
}

// Everything under the install lock.
base::Result<std::string> lockedAttempt(AttemptPlan& a, installStore& store) {
  if (base::Error err = recoverDelta(store)) return err;
  if (base::Error err = makeEngineFolders(store)) return err;
  step(a, "reclaim");
  if (base::Error err = reclaimRecordedStages(store, a.ctx)) return err;
  listChunks(a);
  publish(a, phasePrepare, 0);
  auto existing = checkExisting(a, store);
  if (!existing) return existing.error();
  if (*existing) return std::move(**existing);
  auto gathered = prepareChunks(a, store);
  if (!gathered) return gathered.error();
  return buildAndPublish(a, store, *gathered);
}

base::Result<std::string> installAttempt(const base::Context& ctx, std::string_view root,
                                         const Manifest& manifest,
                                         const std::vector<std::string>& mirrorTexts,
                                         const net::ClientOptions* client,
                                         const ProgressFunc& progress, const DiskSpaceProbe& probe,
                                         const DownloadOptions& options, bool trustReceipts) {
  auto m = installManifest(manifest);
  if (!m) return m.error();
  auto mirrors = installMirrors(mirrorTexts);
  if (!mirrors) return mirrors.error();
  if (base::Error err = ctx.err()) return err;
  auto store = openInstallStore(root, true);
  if (!store) return store.error();
  store->download = options;
  auto lock = store->lock(ctx);
  if (!lock) return lock.error();
  AttemptPlan a{.ctx = ctx,
                .m = *m,
                .mirrors = *mirrors,
                .client = client,
                .progress = progress,
                .probe = probe,
                .trustReceipts = trustReceipts,
                .target = inDir(kVersionsDir, m->Identity),
                .wanted = {},
                .total = 0,
                .fileBytes = 0,
                .oldTarget = false,
                .steps = 0};
  return lockedAttempt(a, *store);
}

}  // namespace

base::Result<std::string> Install(const base::Context& ctx, std::string_view root,
                                  const Manifest& m, const std::vector<std::string>& mirrors,
                                  const net::ClientOptions* client, ProgressFunc progress) {
  return installWithOptions(ctx, root, m, mirrors, client, std::move(progress), {}, {});
}

base::Result<std::string> InstallWithDownloadOptions(const base::Context& ctx,
                                                     std::string_view root, const Manifest& m,
                                                     const std::vector<std::string>& mirrors,
                                                     const net::ClientOptions* client,
                                                     ProgressFunc progress,
                                                     const DownloadOptions& options) {
  return installWithOptions(ctx, root, m, mirrors, client, std::move(progress), {}, options);
}

base::Result<std::string> installWithOptions(const base::Context& ctx, std::string_view root,
                                             const Manifest& m,
                                             const std::vector<std::string>& mirrors,
                                             const net::ClientOptions* client,
                                             ProgressFunc progress, const DiskSpaceProbe& probe,
                                             const DownloadOptions& options) {
  auto first = installAttempt(ctx, root, m, mirrors, client, progress, probe, options, true);
  if (first || !base::is(first.error(), ErrRetryWithoutReceipts) || ctx.done()) return first;
  return installAttempt(ctx, root, m, mirrors, client, progress, probe, options, false);
}

UniqueChunks listUniqueChunks(const Manifest& m) {
  UniqueChunks out;
  for (const UniqueChunk& u : uniqueChunks(m)) {
    out.wanted.push_back({*u.chunk, u.file->Path});
    out.bytes += u.chunk->Size;
  }
  return out;
}

base::Result<std::vector<net::HttpsUrl>> installMirrors(const std::vector<std::string>& mirrors) {
  if (mirrors.empty() || mirrors.size() > kMaxMirrors)
    return base::newError("one to sixteen trusted HTTPS mirrors required");
  std::vector<net::HttpsUrl> out;
  out.reserve(mirrors.size());
  for (const std::string& text : mirrors) {
    base::Result<net::HttpsUrl> u = net::parseHttpsUrl(text);
    if (!u || !plainMirror(*u)) return ErrBadMirror;
    out.push_back(std::move(*u));
  }
  return out;
}

base::Error CheckInstallTarget(std::string_view root) {
  auto store = openInstallStore(root, false);
  if (store || !platform::isNotFound(store.error())) return store.error();
  auto abs = platform::absolutePath(root);
  if (!abs) return abs.error();
  const std::string parent = platform::joinPath(*abs, "..");
  return openInstallStore(parent, false).error();
}

}  // namespace clientdist
