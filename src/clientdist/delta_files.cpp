// The file operations of the commit and its recovery: identity checks,
// non-replacing moves and held opens.
#include <fmt/format.h>

#include "base/error.h"
#include "clientdist/delta_journal.h"

namespace clientdist {
namespace {

base::Error unsafeAt(std::string_view what, std::string_view rel) {
  return base::withCause(fmt::format("{}: {} {}", ErrUnsafeClientInstallPath.message(), what, rel),
                         ErrUnsafeClientInstallPath);
}

// The checks after the open of openDeltaFile; any failure is the caller's
// one refusal.
bool heldFileSound(const installStore& store, std::string_view rel, const platform::Fd& f,
                   fileStamp& stamp) {
  auto st = platform::statFd(f);
  if (!st || !st->isRegular()) return false;
  auto s = stampInstallFile(f, *st);
  if (!s) return false;
  if (store.check(rel, false)) return false;
  auto now = platform::statAt(store.r, rel);
  if (!now || !now->sameFile(*st)) return false;
  if (platform::setNonBlocking(f, false)) return false;
  stamp = std::move(*s);
  return true;
}

}  // namespace

std::string deltaBaseDir(const deltaJournal& j) {
  return fmt::format("{}/{}", kVersionsDir, j.From);
}
std::string deltaTargetDir(const deltaJournal& j) {
  return fmt::format("{}/{}", kVersionsDir, j.To);
}
std::string deltaStageDir(const deltaJournal& j) {
  return fmt::format("{}/{}-{}", kStagingDir, j.To, j.Nonce);
}
std::string deltaRetiredDir(const deltaJournal& j) {
  return fmt::format("{}/{}-{}", kQuarantineDir, j.To, j.Nonce);
}

base::Error expectID(const installStore& store, std::string_view rel, std::string_view id) {
  auto opened = store.openRegular(rel, platform::kReadOnly, 0);
  if (!opened) return opened.error();
  opened->File.reset();
  if (opened->Stamp.ID != id) return unsafeAt("file identity changed at", rel);
  return {};
}

base::Result<bool> existsDelta(const installStore& store, std::string_view rel) {
  base::Error err = store.check(rel, false);
  if (!err) return true;
  if (platform::isNotFound(err)) return false;
  return err;
}

base::Error checkDeltaMove(const installStore& store, std::string_view from, std::string_view to,
                           std::string_view id) {
  if (base::Error err = expectID(store, from, id)) return err;
  auto exists = existsDelta(store, to);
  if (!exists || *exists) {
    return base::join(
        {exists.error(),
         base::errorf("update destination already exists or is unavailable: {}", to)});
  }
  return {};
}

base::Error moveDeltaFile(const installStore& store, std::string_view from, std::string_view to,
                          std::string_view id, platform::RenameBatch* batch) {
  if (base::Error err = checkDeltaMove(store, from, to, id)) return err;
  base::Error moved = batch ? batch->renameNoReplace(store.r, from, store.r, to)
                            : platform::renameNoReplaceAt(store.r, from, store.r, to);
  if (moved) return moved;
  return expectID(store, to, id);
}

base::Result<OpenedFile> openDeltaFile(const installStore& store, std::string_view rel) {
  if (base::Error err = store.check(rel, false)) return err;
  // Non-blocking until it is known to be a regular file, so a FIFO under
  // the name cannot hang the open.
  auto f = platform::openBeneath(store.r, rel, platform::kReadOnly | platform::kNonBlock);
  if (!f) return f.error();
  OpenedFile out{std::move(*f), {}};
  if (!heldFileSound(store, rel, out.File, out.Stamp))
    return unsafeAt("changed or unsuitable update source", rel);
  return out;
}

base::Result<deltaHeld> holdDeltaFile(const installStore& store, std::string_view rel,
                                      const File& f) {
  auto opened = openDeltaFile(store, rel);
  if (!opened) return opened.error();
  // Read after the stamp: a write in between moves the stamp's time or, with
  // that time put back, is already part of the bytes proven next.
  auto st = platform::statFd(opened->File);
  if (!st) {
    (void)platform::closeFile(opened->File);
    return st.error();
  }
  return deltaHeld{f, std::move(opened->File), opened->Stamp, st->ctimeNS};
}

bool heldUnchanged(const deltaHeld& h) {
  auto st = platform::statFd(h.Handle);
  if (!st) return false;
  auto now = stampInstallFile(h.Handle, *st);
  return now && *now == h.Stamp && st->ctimeNS == h.ChangedNS;
}

void finishDeltaRename(const platform::Fd&) {}

}  // namespace clientdist
