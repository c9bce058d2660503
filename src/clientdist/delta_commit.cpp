// The commit of an in-place update: every step in order, each one a
// function, so that a crash between any two leaves a state recoverDelta
// settles.
#include <fmt/format.h>

#include <map>
#include <string_view>

#include "base/error.h"
#include "clientdist/delta_journal.h"
#include "clientdist/readiness.h"
#include "clientdist/seals.h"

namespace clientdist {
namespace {

struct CommitRun {
  const installStore& store;
  const base::Context& ctx;
  const deltaJournal& j;
  std::vector<deltaHeld>& held;
  std::map<std::string, PackageSeal>& seals;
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
    if (!heldUnchanged(h)) return ErrHeldFileChanged;
    const std::string& path = h.Target.Path;
    if (base::Error err = moveDeltaFile(store, deltaBaseDir(j) + "/" + path,
                                        deltaStageDir(j) + "/" + path, h.Stamp.ID, &batch))
      return err;
    auto st = platform::statFd(h.Handle);
    if (!st) return st.error();
    auto fresh = stampInstallFile(h.Handle, *st);
    if (!fresh) return fresh.error();
    // A rename keeps every stamp field but sets the change time: from here
    // on the file must keep the one it has now. A write with its time put
    // back between the check above and this read would hide behind the
    // rename's own change; nothing Linux keeps tells the two apart.
    if (*fresh != h.Stamp) return ErrHeldFileChanged;
    h.ChangedNS = st->ctimeNS;
    if (sealablePackage(h.Target)) {
      finishDeltaRename(h.Handle);
      if (auto seal = captureVerifiedSeal(store, h.Handle, h.Stamp, h.Target, h.ChangedNS))
        seals[path] = *seal;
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

  // The receipt's stamps were taken of the moved files after their last
  // check; they vouch for proven bytes only while nothing changed since.
  base::Error confirmHeld(const installReceipt& receipt) const {
    std::map<std::string_view, const fileStamp*> stamps;
    for (const installedFile& f : receipt.Files) stamps.emplace(f.Path, &f.Stamp);
    for (const deltaHeld& h : held) {
      auto it = stamps.find(h.Target.Path);
      if (it == stamps.end() || *it->second != h.Stamp || !heldUnchanged(h))
        return ErrHeldFileChanged;
    }
    return {};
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
                        std::vector<deltaHeld>& held, std::map<std::string, PackageSeal>& seals,
                        const Manifest& target, const ProgressFunc& progress) {
  CommitRun run{store, ctx, j, held, seals, target};
  if (base::Error err = run.moveAll(progress)) return err;
  auto receipt = inspectVersion(store, deltaStageDir(j), target);
  if (!receipt) return receipt.error();
  if (base::Error err = run.confirmHeld(*receipt)) return err;
  if (base::Error err = ctx.err()) return err;
  if (base::Error err = run.displaceOld()) return err;
  if (base::Error err = run.writeRecords(*receipt)) return err;
  run.closeHeld();
  return run.publish();
}

}  // namespace clientdist
