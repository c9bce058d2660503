// The in-place update: from an installed release (the base) to another (the
// target). Files both releases share byte for byte are proven, held open and
// moved from versions/<base> into the target's stage folder at the commit;
// only the other files are assembled, from local chunks or downloads. The
// base folder keeps what the target does not share, so returning to it later
// is again an update that finds almost everything locally. Whenever the
// in-place path does not apply, the result is a full install of the target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "clientdist/delta_journal.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"
#include "clientdist/progress.h"
#include "net/https_client.h"

namespace clientdist {

// Updates root from base to target and returns the absolute path of
// versions/<target identity>. Either manifest null, or both with the same
// identity: a full install of target (installWithOptions). A target folder
// that already exists is taken over only when it is the release base was
// made from by the last update; otherwise, and when no base file can be
// held or every held file changed before the journal, a full install runs
// instead (after this call released the lock). A held file that another
// program writes during the commit undoes the commit; the in-place update
// then runs once more, proving every file again, and a second such write
// ends in a full install.
// client (null: default options) is the base of the HTTP client; mirrors
// 1 to 16 HTTPS base URLs; progress may be empty; options select resumable
// downloads. Errors: installManifest's and installMirrors'; opening and
// locking the root; recoverDelta's; folder creation and stage reclaiming;
// checkRetiredTree's (ErrUnlistedContent for a foreign file in an existing
// target folder, which stays untouched); prepareDelta's; local reuse, space
// plan (InsufficientSpaceError), download (ChunkDownloadError) and assembly
// errors; a re-read of an assembled package that fails or does not match;
// the journal write, or "update journal does not read back" (the journal is
// then removed again); after the journal, the commit's and the recovery's
// errors joined. Before the journal the base folder is untouched and no
// stage remains. Holds the install lock throughout. Blocks.
base::Result<std::string> InstallUpdateWithDownloadOptions(
    const base::Context& ctx, const net::ClientOptions* client, std::string_view root,
    const Manifest* base, const Manifest* target, ProgressFunc progress,
    const std::vector<std::string>& mirrors, const DownloadOptions& options);

// InstallUpdateWithDownloadOptions with plain downloads.
base::Result<std::string> InstallUpdate(const base::Context& ctx, const net::ClientOptions* client,
                                        std::string_view root, const Manifest* base,
                                        const Manifest* target, ProgressFunc progress,
                                        const std::vector<std::string>& mirrors);

// What prepareDelta found: the base files proven to be target files (those
// proven by seal first, then those proven by hashing, each in manifest
// order), and the target without them (Files: never candidates, then hash
// mismatches, each in manifest order).
struct DeltaPlan {
  std::vector<deltaHeld> held;
  Manifest remaining;
};

// Holds every base file that the target has at the same path with the same
// size and digest: a stored seal that still matches spares hashing, the
// others are hashed through their handle (phase "delta-verify", ProcessTotal
// their bytes). A file that cannot be opened, has another size or hashes
// differently is left to be assembled. Errors: ctx.err() between files; an
// open error wrapping ErrUnsafeClientInstallPath; a read error or ctx.err()
// while hashing. On error every handle is closed. Blocks.
base::Result<DeltaPlan> prepareDelta(const installStore& store, const base::Context& ctx,
                                     const Manifest& base, const Manifest& target,
                                     const ProgressFunc& progress);

// Hashes handle from offset 0, reading at most f.Size + 1 bytes, advancing
// progress (may be null). Errors: a read error unchanged (ctx.err() once ctx
// ends); "file content hash mismatch" when the byte count is not f.Size or
// the digest not f.SHA256. Blocks.
base::Error verifyHeldFile(const base::Context& ctx, const platform::Fd& handle,
                           fileProgress* progress, const File& f);

// Closes every held handle; errors are of no use here and are dropped.
void closeDeltaFiles(std::vector<deltaHeld>& held);

namespace detail {
// Test hook, null in production: called at each step of an update outside
// the commit's moves (hold, download, stage, assemble, journal, recover,
// cleanup) with a count of the hook's calls within that update (from 0) and
// the step's name, so a crash test can stop the process there. The commit
// and its recovery call deltaMoveTestHook before each of their moves.
inline void (*updateStepTestHook)(int count, std::string_view step) = nullptr;
}  // namespace detail

}  // namespace clientdist
