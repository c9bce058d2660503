// The in-place update's commit and its crash safety. Before the first move
// the update writes a journal (.ready/.delta-pending) naming every move by
// path and file identity; recoverDelta reads it and brings the root back to
// exactly the old release (while the stage folder exists) or forward to the
// new one (once the stage folder has become versions/<To>), then deletes it.
// .ready/.delta-previous remembers from which release the current one was
// made by the last completed update.
//
// Both are protected records: data protection for the current user over an
// envelope binding the record to the root's absolute path and to its own
// relative path, so a record of another user, root or file name is refused.
//
// Everything but openDeltaFile, finishDeltaRename and sealDPAPI is called
// under the root's install lock; all of it blocks on the file system.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"
#include "clientdist/progress.h"
#include "clientdist/receipt.h"

namespace clientdist {

inline constexpr std::string_view kDeltaPendingPath = ".ready/.delta-pending";
inline constexpr std::string_view kDeltaPreviousPath = ".ready/.delta-previous";

// Bounds of a record file and of the data going into and out of sealDPAPI.
inline constexpr size_t kMaxDeltaRecordSize = 16 * 1024 * 1024;
inline constexpr size_t kMaxDeltaMoves = 20000;

inline constexpr std::string_view kProtectProcedure = "CryptProtectData";
inline constexpr std::string_view kUnprotectProcedure = "CryptUnprotectData";

// A held file no longer has the stamp and change time its content was proven
// with: another program wrote it, which Linux does not prevent.
inline const base::Error ErrHeldFileChanged = base::newError("file changed during update");

// One held file as the journal names it; ID is its fileStamp ID.
struct deltaMove {
  std::string Path;
  std::string ID;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("Path", &deltaMove::Path),
                      base::json::field("ID", &deltaMove::ID)};
  }
  bool operator==(const deltaMove&) const = default;
};

// The journal of one commit (the Data of .delta-pending). LogID is the file
// identity of the diagnostic log found in the old versions/<To>; empty when
// there was none or Displace is false.
struct deltaJournal {
  std::string From;
  std::string To;
  std::string Nonce;
  bool Displace = false;
  std::string LogID;
  std::vector<deltaMove> Moves;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("From", &deltaJournal::From),
                      base::json::field("To", &deltaJournal::To),
                      base::json::field("Nonce", &deltaJournal::Nonce),
                      base::json::field("Displace", &deltaJournal::Displace),
                      base::json::field("LogID", &deltaJournal::LogID),
                      base::json::field("Moves", &deltaJournal::Moves)};
  }
  bool operator==(const deltaJournal&) const = default;
};

// The last completed in-place update (the Data of .delta-previous).
struct DeltaPreviousRecord {
  std::string Current;
  std::string Prior;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("Current", &DeltaPreviousRecord::Current),
                      base::json::field("Prior", &DeltaPreviousRecord::Prior)};
  }
  bool operator==(const DeltaPreviousRecord&) const = default;
};

// The envelope every protected record's content opens to.
struct deltaEnvelope {
  std::string Root;
  std::string Purpose;
  base::json::Raw Data;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("Root", &deltaEnvelope::Root),
                      base::json::field("Purpose", &deltaEnvelope::Purpose),
                      base::json::field("Data", &deltaEnvelope::Data)};
  }
};

// A base file the update holds open until the commit moves it: the target's
// entry, the handle from openDeltaFile and the stamp taken when it opened.
// Linux cannot deny other programs write access to a held file, so the
// status change time, which every write and every time reset moves, is kept
// too and compared wherever the stamp is.
struct deltaHeld {
  File Target;
  platform::Fd Handle;
  fileStamp Stamp;
  int64_t ChangedNS = 0;  // status change time, ns since the Unix epoch
};

// The root as the protected records name it: its absolute path when that is
// UTF-8, which JSON text holds byte for byte; otherwise "hex:" and the path's
// bytes in lower-case hex, which no absolute path can be mistaken for.
std::string recordRoot(std::string_view abs);

// Names a journal derives.
std::string deltaBaseDir(const deltaJournal& j);     // versions/<From>
std::string deltaTargetDir(const deltaJournal& j);   // versions/<To>
std::string deltaStageDir(const deltaJournal& j);    // .staging/<To>-<Nonce>
std::string deltaRetiredDir(const deltaJournal& j);  // .quarantine/<To>-<Nonce>

// Protects (kProtectProcedure) or unprotects (kUnprotectProcedure) data for
// the current user. Errors: "invalid package seal size" (data not
// 1..kMaxDeltaRecordSize bytes), the data protection error as it is, "empty
// DPAPI output", "invalid DPAPI output size" (result above the limit), or
// an unknown procedure.
base::Result<std::string> sealDPAPI(std::string_view procedure, std::string_view data);

// Writes the protected record rel holding data (one JSON value) with
// writeReadyFile, which leaves it durable. Each step's error unchanged.
base::Error writeDeltaEnvelope(const installStore& store, std::string_view rel,
                               std::string_view data);
// The Data of the protected record rel. Errors: openRegular's unchanged (a
// missing record gives the platform's not-found error); "invalid delta
// record size" (not 1..kMaxDeltaRecordSize bytes); read errors; sealDPAPI's;
// "invalid delta record identity" when the envelope does not decode or names
// another root or path.
base::Result<std::string> readDeltaEnvelope(const installStore& store, std::string_view rel);

template <class T>
base::Error writeDeltaRecord(const installStore& store, std::string_view rel, const T& record) {
  return writeDeltaEnvelope(store, rel, base::json::encode(record));
}

// readDeltaEnvelope's errors, then the decode error of the record (keys
// matched without regard to case, unknown keys ignored). out is untouched on
// error.
template <class T>
base::Error readDeltaRecord(const installStore& store, std::string_view rel, T& out) {
  auto data = readDeltaEnvelope(store, rel);
  if (!data) return data.error();
  return base::json::decodeInto(*data, out, base::json::ReadOptions{base::json::Mode::lenient});
}

// The release from which `identity` was made by the last completed in-place
// update, or "" (no record, unreadable, another user's or root's, another
// current release, a Prior that is no digest). Never fails.
std::string deltaPrevious(const installStore& store, std::string_view identity);

// Opens rel read-only as a regular file and compares its stamp's ID with id.
// openRegular's error unchanged; "unsafe client install path: file identity
// changed at <rel>" when it differs.
base::Error expectID(const installStore& store, std::string_view rel, std::string_view id);

// The root's path check of rel without missing components: true when it
// passes, false for not-found, false and the check's error otherwise.
base::Result<bool> existsDelta(const installStore& store, std::string_view rel);

// The checks before moveDeltaFile's rename: expectID's of from, then "update
// destination already exists or is unavailable: <to>" (joined after the
// check's error when there is one) unless `to` is absent.
base::Error checkDeltaMove(const installStore& store, std::string_view from, std::string_view to,
                           std::string_view id);

// Moves the file with identity id from `from` to `to`, which must not exist
// (a non-replacing rename, synced at once, or by batch->flush() when a batch
// is given). Errors: expectID's (before and after); "update destination
// already exists or is unavailable: <to>" joined after the check's error when
// there is one; the rename's.
base::Error moveDeltaFile(const installStore& store, std::string_view from, std::string_view to,
                          std::string_view id, platform::RenameBatch* batch = nullptr);

// Opens rel for holding: read-only, never following a link. The path check's
// error and the open's error come back unchanged; a handle that is no regular
// file, a link, hard-linked, or no longer the file at rel gives "unsafe
// client install path: changed or unsuitable update source <rel>".
base::Result<OpenedFile> openDeltaFile(const installStore& store, std::string_view rel);

// openDeltaFile for target entry f, with the status change time read after
// the open. openDeltaFile's errors, or the status query's.
base::Result<deltaHeld> holdDeltaFile(const installStore& store, std::string_view rel,
                                      const File& f);

// Whether h still has the stamp and status change time it was held with.
bool heldUnchanged(const deltaHeld& h);

// Settles the rename that just moved f for the seal that is read next. The
// change journal's stand-in here has no sequence numbers, so nothing to do.
void finishDeltaRename(const platform::Fd& f);

// Checks that folder holds nothing beyond target's files and their folders
// (any of them may be missing) and a regular diagnostic log, whose file ID
// is the result ("" when absent). Errors: walk and check errors as they are;
// openRegular's for the log; "installed version contains unlisted content:
// <rel>" (ErrUnlistedContent) for anything else.
base::Result<std::string> checkRetiredTree(const installStore& store, std::string_view folder,
                                           const Manifest& target);

// The commit: moves every held file (held in the journal's order) from
// versions/<From> into the stage folder (the checks around each rename run a
// few at once on the file pool, the renames one after another in journal
// order, none after a failed move), checks the stage against target,
// moves an old versions/<To> into the retired tree when j.Displace, writes
// To's receipt, closes the handles and renames the stage folder to
// versions/<To> (the commit point). Progress phase "delta-reuse" counts held
// files (from the pool's workers, never twice at once). seals receives the seals of held package
// files. A held file is accepted only while its stamp and change time are those it was proven with
// (checked before its move, right after it, and once the stage is inspected;
// the move itself sets the change time that later checks expect). Errors,
// for the moves those of the first failing one in journal order: ctx.err()
// before a move or the retired tree; moveDeltaFile's; stamp
// errors; ErrHeldFileChanged; inspectVersion's; checkRetiredTree's;
// "retained client diagnostic changed during update"; writeReceipt's; the
// renames'. recoverDelta must run afterwards whatever this returns.
base::Error commitDelta(const installStore& store, const base::Context& ctx, const deltaJournal& j,
                        std::vector<deltaHeld>& held, std::map<std::string, PackageSeal>& seals,
                        const Manifest& target, const ProgressFunc& progress);

// The rules a journal meets before it is written or settled: "invalid delta
// transaction" (From and To digests that differ, a 32-digit hex Nonce, 1 to
// kMaxDeltaMoves moves), "invalid delta transfer" (a move with an invalid
// path, an empty ID, or a path equal to another's but for letter case).
base::Error validDeltaJournal(const deltaJournal& j);

// Removes .ready/.delta-pending and syncs .ready, so no power cut brings it
// back. The removal's or the sync's error.
base::Error removeDeltaJournal(const installStore& store);

// Settles an interrupted commit: nothing without a journal; rolls back while
// the stage folder exists, else rolls forward (diagnostic log moved in,
// .delta-previous written, lineage recorded); then deletes the journal. A
// journal that reads back with a valid From, To and Nonce but no moves (as
// earlier builds wrote) is only deleted, leaving the folders as they are. Safe
// to stop and run again at any point; on error the journal stays. Errors:
// "read interrupted client update: <cause>"; "invalid delta transaction";
// "invalid delta transfer"; the identity and move errors; "cannot restore
// retained release onto an occupied path"; writeDeltaRecord's;
// rememberRelease's; the removal's.
base::Error recoverDelta(const installStore& store);

namespace detail {
// Test hook, null in production: called before each move of the commit and
// of the recovery with a count of the hook's calls within that operation
// (from 0) and the step's name, so a crash test can stop the process there.
inline void (*deltaMoveTestHook)(int count, std::string_view phase) = nullptr;
}  // namespace detail

}  // namespace clientdist
