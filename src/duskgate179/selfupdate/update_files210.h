// The files of an update stage, shared by the executable self-update and the
// native-shell self-update: stage names, file digests, markers, and the
// replacement of an executable that keeps the old one as a backup.
//
// Work inside a stage goes through folder handles held open (pinned) for the
// whole run: a file is opened beneath its folder's handle, hashed through
// that handle and checked to be still the one its name gives before it is
// used, so a folder renamed or a file swapped between two steps is noticed
// rather than followed. Nothing here keeps state; every call may block on
// the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "duskgate179/release/version_maintenance.h"
#include "platform/files.h"

namespace duskgate {

inline constexpr int64_t kMaxUpdateFileBytes = 134217728;
inline constexpr std::string_view kUpdateCandidateFile = "candidate.exe";
inline constexpr std::string_view kUpdatePlanFile = "plan.json";
inline constexpr std::string_view kUpdateReadyMarker = "ready";
inline constexpr std::string_view kUpdateHealthyMarker = "healthy";
inline constexpr std::string_view kUpdateCommitMarker = "commit";
inline constexpr std::string_view kUpdatePreviousFile = "previous.exe";
inline constexpr std::string_view kUpdateFailedFile = "failed.exe";
inline constexpr std::string_view kUpdateLockFile = ".launcher-update210.lock";

inline const base::Error errUpdateFileKind = base::newError("更新檔案類型或大小無效");
// A stage or target folder no longer is the folder pinned at the start, or a
// held file no longer is the one its name gives: nothing is replaced.
inline const base::Error errUpdateFolderMoved = base::newError("更新目錄已被移動或替換，未替換");
inline const base::Error errUpdateFileSwapped = base::newError("更新檔案已被替換，未替換");

// Called before each step that changes the disk, with the step's name; for
// tests that stop the process there. Steps: "swap-backup", "swap-replace".
using UpdateStepHook = std::function<void(int, std::string_view)>;

// A stage folder name: begins with ".qj-update210-" (byte for byte).
bool updateStageName210(std::string_view name);

// Makes a new stage folder ".qj-update210-<random decimal>" (mode 0700,
// never an existing one) in folder and returns its name. Errors: the mkdir
// or random source error.
base::Result<std::string> createUpdateStage210(const platform::Fd& folder);

// The lower-case hexadecimal SHA-256 of the whole file at path: the path must
// pass securePath210 and name a regular file of at most 128 MiB (zero bytes
// allowed), else errUpdateFileKind; securePath210's and the open error are
// returned unchanged.
base::Result<std::string> hashUpdateFile210(std::string_view path);

// A file opened once and hashed through its handle.
struct HeldUpdateFile {
  platform::Fd fd;
  std::string digest;
  platform::FileStatus status;  // when the bytes were hashed
};

// Opens name (one path element, never followed) in dir read-only and hashes
// it as hashUpdateFile210 does. errUpdateFileKind for a file that is not
// regular or is over 128 MiB; the open or read error otherwise.
base::Result<HeldUpdateFile> holdUpdateFile210(const platform::Fd& dir, std::string_view name);

// True when name in dir still names the held file, its status (size,
// times, mode, links) is what it was when hashed and its bytes, hashed again
// through the same handle, still give the digest.
bool stillHeldUpdateFile210(const HeldUpdateFile& file, const platform::Fd& dir,
                            std::string_view name);

// True when the file name in stage opens (never followed, never blocking on
// a FIFO) and its whole content is exactly expected: at most one byte more
// than expected is read.
bool markerHoldsAt210(const platform::Fd& stage, std::string_view name, std::string_view expected);

// The replacement of an executable by folder handles: replacement takes the
// name replaced and the old file keeps the name backup; replaced and backup
// may lie in different folders of one file system. In order: both files must
// be regular (errUpdateFileKind) and, when held files are given, still be
// those files (errUpdateFileSwapped); the replacement gets the replaced
// file's permission bits; the old file is linked as backup (a stale backup
// of another file is removed first, one that already is the old file is
// kept); replacement is moved over replaced in one step. Each move is synced
// before the next, so a crash leaves replaced naming the old or the new file,
// never nothing. On an error before the last move the replaced file is as it
// was. The system errors are returned unchanged.
struct UpdateSwap {
  const platform::Fd& replacedDir;
  std::string_view replaced;
  const platform::Fd& replacementDir;
  std::string_view replacement;
  const platform::Fd& backupDir;
  std::string_view backup;
  const platform::Fd* replacedHeld = nullptr;
  const platform::Fd* replacementHeld = nullptr;
};
base::Error swapUpdateFilesAt210(const UpdateSwap& swap, const UpdateStepHook& step = {});

// The same by absolute paths: securePath210 on the three, then their folders
// pinned and swapUpdateFilesAt210.
base::Error swapUpdateFiles210(std::string_view replaced, std::string_view replacement,
                               std::string_view backup);

// The folder and the file name of a cleaned absolute path.
std::string updateFolderOf(std::string_view cleanPath);
std::string updateNameOf(std::string_view cleanPath);

}  // namespace duskgate
