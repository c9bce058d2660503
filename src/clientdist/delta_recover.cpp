// Recovery of an interrupted commit. Every step reads its state from the file
// system and confirms identities, so a recovery stopped anywhere can simply
// run again.
#include <fmt/format.h>

#include <set>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "clientdist/delta_journal.h"
#include "clientdist/file_pool.h"
#include "clientdist/lineage.h"

namespace clientdist {
namespace {

bool validHeader(const deltaJournal& j) {
  return IsDigest(j.From) && IsDigest(j.To) && j.From != j.To && j.Nonce.size() == 32 &&
         base::hexDecode(j.Nonce).has_value();
}

struct RecoverRun {
  const installStore& store;
  const deltaJournal& j;
  int moves = 0;

  void beforeMove(std::string_view phase) {
    if (detail::deltaMoveTestHook) detail::deltaMoveTestHook(moves, phase);
    ++moves;
  }

  base::Error undoMove(const deltaMove& m) {
    std::string staged = deltaStageDir(j) + "/" + m.Path;
    std::string base = deltaBaseDir(j) + "/" + m.Path;
    auto moved = existsDelta(store, staged);
    if (!moved) return moved.error();
    // Never moved: it must still be the file the update held.
    if (!*moved) return expectID(store, base, m.ID);
    beforeMove("rollback");
    return moveDeltaFile(store, staged, base, m.ID);
  }

  base::Error restoreRetired() {
    if (!j.Displace) return {};
    auto retired = existsDelta(store, deltaRetiredDir(j));
    if (!retired) return retired.error();
    if (!*retired) return {};
    auto occupied = existsDelta(store, deltaTargetDir(j));
    if (!occupied || *occupied)
      return base::newError("cannot restore retained release onto an occupied path");
    beforeMove("restore");
    return platform::renameNoReplaceAt(store.r, deltaRetiredDir(j), store.r, deltaTargetDir(j));
  }

  base::Error rollBack() {
    for (auto m = j.Moves.rbegin(); m != j.Moves.rend(); ++m)
      if (base::Error err = undoMove(*m)) return err;
    return restoreRetired();
  }

  // Checks only, so a few at once; the outcome is the first failing move's
  // in journal order. Recovery is never cancelled.
  base::Error confirmMoves() {
    auto confirmOne = [&](size_t i, const base::Context&, std::span<char>) {
      const deltaMove& m = j.Moves[i];
      return expectID(store, deltaTargetDir(j) + "/" + m.Path, m.ID);
    };
    return runFilePool(base::Context::background(), j.Moves.size(), store.fileWorkers, confirmOne)
        .err;
  }

  base::Error carryLog() {
    if (j.LogID.empty()) return {};
    std::string from = deltaRetiredDir(j) + "/" + std::string(kToleratedDebugLog);
    std::string to = deltaTargetDir(j) + "/" + std::string(kToleratedDebugLog);
    auto there = existsDelta(store, from);
    if (!there) return there.error();
    if (!*there) return expectID(store, to, j.LogID);
    beforeMove("log");
    return moveDeltaFile(store, from, to, j.LogID);
  }

  base::Error rollForward() {
    if (base::Error err = confirmMoves()) return err;
    if (base::Error err = carryLog()) return err;
    if (base::Error err =
            writeDeltaRecord(store, kDeltaPreviousPath, DeltaPreviousRecord{j.To, j.From}))
      return err;
    return rememberRelease(store, base::Context::background(), j.To, j.From).error();
  }
};

}  // namespace

base::Error validDeltaJournal(const deltaJournal& j) {
  if (!validHeader(j) || j.Moves.empty() || j.Moves.size() > kMaxDeltaMoves)
    return base::newError("invalid delta transaction");
  std::set<std::string> seen;
  for (const deltaMove& m : j.Moves) {
    if (!ValidPath(m.Path) || m.ID.empty() || !seen.insert(base::simpleFold(m.Path)).second)
      return base::newError("invalid delta transfer");
  }
  return {};
}

base::Error removeDeltaJournal(const installStore& store) {
  if (base::Error err = platform::unlinkAt(store.r, kDeltaPendingPath)) return err;
  // Until the folder is synced a power cut could bring the journal back.
  auto ready =
      platform::openBeneath(store.r, kReadyDir, platform::kPathOnly | platform::kDirectory);
  if (!ready) return ready.error();
  return platform::syncDir(*ready);
}

base::Error recoverDelta(const installStore& store) {
  deltaJournal j;
  if (base::Error err = readDeltaRecord(store, kDeltaPendingPath, j)) {
    if (platform::isNotFound(err)) return {};
    return base::wrap(err, "read interrupted client update");
  }
  // Earlier builds wrote a journal without moves when every held file had
  // changed, then published the target. It has nothing to undo or confirm,
  // and refusing it would stop every later run at a record of our own: the
  // target is left to the readiness checks like any other folder.
  if (j.Moves.empty() && validHeader(j)) return removeDeltaJournal(store);
  if (base::Error err = validDeltaJournal(j)) return err;
  auto staged = existsDelta(store, deltaStageDir(j));
  if (!staged) return staged.error();
  RecoverRun run{store, j};
  if (base::Error err = *staged ? run.rollBack() : run.rollForward()) return err;
  return removeDeltaJournal(store);
}

}  // namespace clientdist
