/*
 * Creates stage folders, hashes update files through open handles, compares markers and swaps an
 * executable for its replacement. A caller can hold a file, which fixes its digest and status,
 * confirm later that nothing about it changed, and hand the same handle to the swap, which
 * compares it with the name again. The swap gives the old file its backup name before the rename
 * takes its original one, so the old bytes stay reachable throughout. The path forms check and
 * resolve their paths first, then use the same handle-based work.
 */
#include "duskgate179/selfupdate/update_files210.h"

#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/hard_link.h"
#include "platform/path.h"

namespace duskgate {
namespace {

// Reads the whole file from its start through fd and hashes it; more than
// kMaxUpdateFileBytes is refused.
base::Result<std::string> hashFromStart(const platform::Fd& fd) {
  base::Sha256 hash;
  std::vector<char> buf(1 << 20);
  int64_t offset = 0;
  for (;;) {
    // Reading by explicit offset lets the same handle be hashed repeatedly, wherever an earlier
    // read stopped.
    auto n = platform::readAt(fd, std::span<char>(buf.data(), buf.size()), offset);
    if (!n) return n.error();
    if (*n == 0) break;
    offset += int64_t(*n);
    // Counted while reading as well, since the file may grow after its size was taken; exactly
    // 134217728 bytes pass, one more is refused.
    if (offset > kMaxUpdateFileBytes) return errUpdateFileKind;
    hash.update(buf.data(), *n);
  }
  return base::sha256Hex(hash.finish());
}

base::Result<std::string> hashOpen(const platform::Fd& fd, platform::FileStatus& status) {
  auto st = platform::statFd(fd);
  if (!st || !st->isRegular() || st->size > kMaxUpdateFileBytes) return errUpdateFileKind;
  // Taken before the bytes are read, so a change during hashing shows up against a later status.
  status = *st;
  return hashFromStart(fd);
}

// Changing the mode or adding a link alters these fields, and the swap does both: the backup link
// raises the old file's nlink from 1 to 2, for instance. Compare stamps before a swap, not after
// it.
bool sameStamp(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.sameFile(b) && a.size == b.size && a.mtimeNS == b.mtimeNS && a.ctimeNS == b.ctimeNS &&
         a.mode == b.mode && a.nlink == b.nlink;
}

// name in dir is the file fd holds.
bool names(const platform::Fd& dir, std::string_view name, const platform::Fd& fd) {
  auto named = platform::statAt(dir, name);
  auto held = platform::statFd(fd);
  return named && held && named->sameFile(*held);
}

// Gives the old file a second name by hard link, without copying bytes. A different file under the
// backup name has to go first, because a link cannot take an existing name; a status error other
// than "not found" stops here with nothing removed.
base::Error linkBackup(const UpdateSwap& s, const platform::FileStatus& old) {
  auto existing = platform::statAt(s.backupDir, s.backup);
  if (existing && existing->sameFile(old)) return {};  // a crash after this step before
  if (existing) {
    if (base::Error err = platform::unlinkAt(s.backupDir, s.backup)) return err;
  } else if (!platform::isNotFound(existing.error())) {
    return existing.error();
  }
  return platform::linkAt(s.replacedDir, s.replaced, s.backupDir, s.backup);
}

}  // namespace

bool updateStageName210(std::string_view name) { return name.rfind(kUpdateStagePrefix, 0) == 0; }

// "/opt/a.exe" gives "/opt", "/a.exe" gives "/" and a bare "a.exe" gives ".".
std::string updateFolderOf(std::string_view cleanPath) {
  size_t slash = cleanPath.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(cleanPath.substr(0, slash));
}

// Needs a cleaned path: a trailing slash would give an empty name.
std::string updateNameOf(std::string_view cleanPath) {
  size_t slash = cleanPath.rfind('/');
  return std::string(slash == std::string_view::npos ? cleanPath : cleanPath.substr(slash + 1));
}

base::Result<std::string> createUpdateStage210(const platform::Fd& folder) {
  for (;;) {
    auto bytes = base::randomBytes(8);
    if (!bytes) return bytes.error();
    uint64_t n = 0;
    std::memcpy(&n, bytes->data(), sizeof n);
    std::string name = std::string(kUpdateStagePrefix) + std::to_string(n);
    // mkdir itself is the test for an existing name, so no other process can slip in between a
    // check and the creation; a collision just draws a new number.
    base::Error err = platform::mkdirAt(folder, name, 0700);
    if (!err) return name;
    if (!platform::isExists(err)) return err;
  }
}

base::Result<std::string> hashUpdateFile210(std::string_view path) {
  if (base::Error err = securePath210(path)) return err;
  auto fd =
      platform::openPath(platform::cleanPath(path), platform::kReadOnly | platform::kNonBlock);
  if (!fd) return fd.error();
  platform::FileStatus status;
  return hashOpen(*fd, status);
}

base::Result<HeldUpdateFile> holdUpdateFile210(const platform::Fd& dir, std::string_view name) {
  auto fd = platform::openBeneath(dir, name, platform::kReadOnly | platform::kNonBlock);
  if (!fd) return platform::withPath(fd.error(), std::string(name));
  HeldUpdateFile held;
  auto digest = hashOpen(*fd, held.status);
  if (!digest) return digest.error();
  held.fd = std::move(*fd);
  held.digest = std::move(*digest);
  return held;
}

bool stillHeldUpdateFile210(const HeldUpdateFile& file, const platform::Fd& dir,
                            std::string_view name) {
  auto named = platform::statAt(dir, name);
  auto before = platform::statFd(file.fd);
  // The cheap comparisons come first and spare a full read when the file has plainly changed.
  if (!named || !before || !named->sameFile(file.status) || !sameStamp(*before, file.status))
    return false;
  auto digest = hashFromStart(file.fd);
  // The status is taken again after hashing, because a write during the read could change bytes
  // already passed and leave the digest matching.
  auto after = platform::statFd(file.fd);
  return digest && *digest == file.digest && after && sameStamp(*after, file.status);
}

bool markerHoldsAt210(const platform::Fd& stage, std::string_view name, std::string_view expected) {
  auto fd = platform::openBeneath(stage, name, platform::kReadOnly | platform::kNonBlock);
  if (!fd) return false;
  // For a 64-character digest up to 65 bytes are read, so a half-written marker and one with a
  // trailing newline both give false, just as a missing one does.
  auto bytes = platform::readUpTo(*fd, expected.size() + 1);
  return bytes && *bytes == expected;
}

base::Error swapUpdateFilesAt210(const UpdateSwap& s, const UpdateStepHook& step) {
  auto old = platform::statAt(s.replacedDir, s.replaced);
  if (!old) return old.error();
  auto fresh = platform::statAt(s.replacementDir, s.replacement);
  if (!fresh) return fresh.error();
  if (!old->isRegular() || !fresh->isRegular()) return errUpdateFileKind;
  // Without held files this check is skipped, and the names alone decide what is swapped.
  if ((s.replacedHeld && !names(s.replacedDir, s.replaced, *s.replacedHeld)) ||
      (s.replacementHeld && !names(s.replacementDir, s.replacement, *s.replacementHeld)))
    return errUpdateFileSwapped;

  // The new executable runs with the old one's permission bits.
  platform::Fd opened;
  const platform::Fd* replacement = s.replacementHeld;
  if (!replacement) {
    auto fd = platform::openBeneath(s.replacementDir, s.replacement,
                                    platform::kReadOnly | platform::kNonBlock);
    if (!fd) return fd.error();
    opened = std::move(*fd);
    replacement = &opened;
  }
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755 becomes
  // 0755. Done before any name changes, so a failure leaves both names and the backup alone.
  if (base::Error err = platform::setMode(*replacement, old->mode & 07777)) return err;

  if (step) step(0, "swap-backup");
  if (base::Error err = linkBackup(s, *old)) return err;
  // The link went by name, so the name is compared once more before the rename; on a mismatch the
  // backup link already made stays behind.
  if (s.replacedHeld && !names(s.replacedDir, s.replaced, *s.replacedHeld))
    return errUpdateFileSwapped;
  if (step) step(0, "swap-replace");
  // Replaces the name in one step; the old file lives on through its backup link.
  return platform::renameAt(s.replacementDir, s.replacement, s.replacedDir, s.replaced,
                            replacement);
}

base::Error swapUpdateFiles210(std::string_view replaced, std::string_view replacement,
                               std::string_view backup) {
  for (std::string_view p : {replaced, replacement, backup})
    if (base::Error err = securePath210(p)) return err;
  const std::string a = platform::cleanPath(replaced), b = platform::cleanPath(replacement),
                    c = platform::cleanPath(backup);
  auto replacedPins = pinControlDirectories210(updateFolderOf(a));
  if (!replacedPins) return replacedPins.error();
  auto replacementPins = pinControlDirectories210(updateFolderOf(b));
  if (!replacementPins) return replacementPins.error();
  auto backupPins = pinControlDirectories210(updateFolderOf(c));
  if (!backupPins) return backupPins.error();
  // UpdateSwap holds only views and references, so these strings and the three pins must outlive
  // the call.
  const std::string an = updateNameOf(a), bn = updateNameOf(b), cn = updateNameOf(c);
  return swapUpdateFilesAt210({replacedPins->folderHandle(), an, replacementPins->folderHandle(),
                               bn, backupPins->folderHandle(), cn});
}

}  // namespace duskgate
