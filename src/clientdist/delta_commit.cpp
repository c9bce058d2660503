// The commit of an in-place update: every step in order, each one a
// function, so that a crash between any two leaves a state recoverDelta
// settles.
#include <fmt/format.h>

#include "base/error.h"
#include "clientdist/delta_journal.h"
#include "clientdist/readiness.h"
#include "clientdist/seals.h"

namespace clientdist {
namespace {

struct commitRun {
  const installStore& store;
  const base::Context& ctx;
  const deltaJournal& j;
  std::vector<deltaHeld>& held;
  std::map<std::string, packageSeal>& seals;
  const Manifest& target;
  int moves = 0;
  // The held files' moves matter only together: their folders are synced
  // once, before the records that vouch for them are written.
  platform::RenameBatch batch{};

  void beforeMove(std::string_view phase) {
    if (detail::deltaMoveTestHook) detail::deltaMoveTestHook(moves, phase);
    ++moves;
  }

  base::Error moveHeld(deltaHeld& h) {
    if (base::Error err = ctx.err()) return err;
    beforeMove("move");
    const std::string& path = h.Target.Path;
    if (base::Error err = moveDeltaFile(store, deltaBaseDir(j) + "/" + path,
                                        deltaStageDir(j) + "/" + path, h.Stamp.ID, &batch))
      return err;
    auto st = platform::statFd(h.Handle);
    if (!st) return st.error();
    auto fresh = stampInstallFile(h.Handle, *st);
    if (!fresh) return fresh.error();
    if (fresh->ID != h.Stamp.ID || fresh->Size != h.Stamp.Size)
      return base::newError("file changed during update");
    // Only a file untouched since the update proved it may be sealed; a
    // rename keeps every stamp field.
    if (sealablePackage(h.Target) && *fresh == h.Stamp) {
      finishDeltaRename(h.Handle);
      if (auto seal = captureVerifiedSeal(store, h.Handle, *fresh, h.Target)) seals[path] = *seal;
    }
    return {};
  }

  base::Error moveAll(const ProgressFunc& progress) {
    fileProgress p =
        newFileProgress(progress, phaseDeltaReuse, 0, static_cast<int64_t>(held.size()));
    for (size_t i = 0; i < held.size(); ++i) {
      if (base::Error err = moveHeld(held[i])) return err;
      p.reach(static_cast<int64_t>(i + 1));
    }
    return batch.flush();
  }

  base::Error displaceOld() {
    if (!j.Displace) return {};
    auto logID = checkRetiredTree(store, deltaTargetDir(j), target);
    if (!logID) return logID.error();
    if (*logID != j.LogID)
      return base::newError("retained client diagnostic changed during update");
    beforeMove("displace");
    return platform::renameNoReplaceAt(store.r, deltaTargetDir(j), store.r, deltaRetiredDir(j));
  }

  // Unlike an install's, this seal list is part of the commit: failing to
  // write it fails the commit, which recovery then rolls back.
  base::Error writeRecords(const installReceipt& receipt) {
    if (base::Error err = writeReceipt(store, j.To, receipt)) return err;
    return writeVerifiedSeals(store, j.To, seals);
  }

  void closeHeld() {
    for (deltaHeld& h : held) (void)platform::closeFile(h.Handle);
  }

  base::Error publish() {
    beforeMove("commit");
    return platform::renameNoReplaceAt(store.r, deltaStageDir(j), store.r, deltaTargetDir(j));
  }
};

}  // namespace

base::Error commitDelta(const installStore& store, const base::Context& ctx, const deltaJournal& j,
                        std::vector<deltaHeld>& held, std::map<std::string, packageSeal>& seals,
                        const Manifest& target, const ProgressFunc& progress) {
  commitRun run{store, ctx, j, held, seals, target};
  if (base::Error err = run.moveAll(progress)) return err;
  auto receipt = inspectVersion(store, deltaStageDir(j), target);
  if (!receipt) return receipt.error();
  if (base::Error err = ctx.err()) return err;
  if (base::Error err = run.displaceOld()) return err;
  if (base::Error err = run.writeRecords(*receipt)) return err;
  run.closeHeld();
  return run.publish();
}

}  // namespace clientdist
