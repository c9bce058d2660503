// The commit of an in-place update: every step in order, each one a
// function, so that a crash between any two leaves a state recoverDelta
// settles.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "clientdist/delta_journal.h"
#include "clientdist/file_pool.h"
#include "clientdist/readiness.h"
#include "clientdist/seals.h"

namespace clientdist {
namespace {

// The renames of the commit one after another in journal order, while the
// checks around them run on the file pool: move k is renamed only once move
// k-1 was, so a stop before any rename finds exactly the moves before it
// done. After a failure no later move is renamed; the renames that already
// happened are recovery's to undo, which settles any set of them.
class MoveTurns {
 public:
  enum class Turn {
    go,     // the moves before were renamed: rename, then pass()
    skip,   // one of them, or the check after one, failed: pass() without renaming
    ended,  // the commit's context ended before the turn came: no pass()
  };

  Turn await(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return next_ == i || ended_; });
    if (next_ != i) return Turn::ended;
    return i < stopAt_ ? Turn::go : Turn::skip;
  }
  // Ends the turn of i; failed: no later move may rename.
  void pass(size_t i, bool failed) {
    {
      std::lock_guard lock(mu_);
      if (failed) stopAt_ = std::min(stopAt_, i);
      next_ = i + 1;
    }
    cv_.notify_all();
  }
  // A check after the rename of i failed.
  void stop(size_t i) {
    std::lock_guard lock(mu_);
    stopAt_ = std::min(stopAt_, i);
  }
  // The pool takes no move once the context ended, so some turns never come.
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;                                     // guarded by mu_
  size_t stopAt_ = std::numeric_limits<size_t>::max();  // guarded by mu_
  bool ended_ = false;                                  // guarded by mu_
};

// Stands for a move given up because an earlier one failed; the pool
// reports that earlier failure instead.
const base::Error ErrMoveGivenUp = base::newError("move given up");

struct CommitRun {
  const installStore& store;
  const base::Context& ctx;
  const deltaJournal& j;
  std::vector<deltaHeld>& held;
  std::map<std::string, PackageSeal>& seals;
  const Manifest& target;
  int moves = 0;  // counted in turn while renames are going on
  // The held files' moves matter only together: their folders are synced
  // once, before the records that vouch for them are written. Used in turn.
  platform::RenameBatch batch{};
  MoveTurns turns{};

  void beforeMove(std::string_view phase) {
    if (detail::deltaMoveTestHook) detail::deltaMoveTestHook(moves, phase);
    ++moves;
  }

  // In its turn, as one move after another would: the context, the hook,
  // the held file's stamp, the checks done before the turn, the rename. The
  // commit's own context is asked: a worker's learns of the end a little
  // later.
  base::Error renameHeld(deltaHeld& h, const base::Error& checked, std::string_view from,
                         std::string_view to) {
    if (base::Error err = ctx.err()) return err;
    beforeMove("move");
    if (!heldUnchanged(h)) return ErrHeldFileChanged;
    if (checked) return checked;
    return batch.renameNoReplace(store.r, from, store.r, to);
  }

  // moveDeltaFile's steps, the rename in its turn.
  base::Error moveHeld(size_t i, std::optional<PackageSeal>& seal) {
    deltaHeld& h = held[i];
    const std::string& path = h.Target.Path;
    const std::string from = deltaBaseDir(j) + "/" + path, to = deltaStageDir(j) + "/" + path;
    const base::Error checked = checkDeltaMove(store, from, to, h.Stamp.ID);
    switch (turns.await(i)) {
      case MoveTurns::Turn::ended:
        return ctx.err();
      case MoveTurns::Turn::skip:
        turns.pass(i, true);
        return ErrMoveGivenUp;
      case MoveTurns::Turn::go:
        break;
    }
    base::Error moved = renameHeld(h, checked, from, to);
    turns.pass(i, static_cast<bool>(moved));
    if (moved) return moved;
    base::Error err = confirmMoved(h, to, seal);
    if (err) turns.stop(i);
    return err;
  }

  base::Error confirmMoved(deltaHeld& h, std::string_view to, std::optional<PackageSeal>& seal) {
    if (base::Error err = expectID(store, to, h.Stamp.ID)) return err;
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
      seal = captureVerifiedSeal(store, h.Handle, h.Stamp, h.Target, h.ChangedNS);
    }
    return {};
  }

  // The outcome is that of the first failing move in journal order.
  base::Error moveAll(const ProgressFunc& progress) {
    fileProgress p =
        newFileProgress(progress, phaseDeltaReuse, 0, static_cast<int64_t>(held.size()));
    SharedProgress moved(&p);
    base::CancelRegistration ending = ctx.onCancel([this] { turns.end(); });
    std::vector<std::optional<PackageSeal>> taken(held.size());
    auto moveOne = [&](size_t i, const base::Context&, std::span<char>) -> base::Error {
      if (base::Error err = moveHeld(i, taken[i])) return err;
      moved.add(1);
      return {};
    };
    FileFailure failed = runFilePool(ctx, held.size(), store.fileWorkers, moveOne);
    ending.reset();
    if (failed.err) return failed.err;
    for (size_t i = 0; i < held.size(); ++i)
      if (taken[i]) seals[held[i].Target.Path] = std::move(*taken[i]);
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
  CommitRun run{store, ctx, j, held, seals, target, 0, {}, {}};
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
