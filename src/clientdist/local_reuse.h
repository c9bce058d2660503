// Local chunk reuse: before anything is downloaded, finds the chunks of a
// release in the release folders already on disk and records where to read
// them (installStore::local214), and opens one chunk for the assembly from
// there or from the chunk cache.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "clientdist/file_hash.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"
#include "clientdist/progress.h"
#include "clientdist/receipt.h"

namespace clientdist {

// A registered local file no longer has the stamp it had when its chunk was
// found.
inline const base::Error ErrLocalGameFileChanged =
    base::newError("local game file changed during repair");
// A cached chunk's size is not the manifest's size of that chunk.
inline const base::Error ErrCachedChunkChangedSize = base::newError("cached chunk changed size");

// Receipt lines of an older release, by manifest path.
using ReceiptEntries214 = std::map<std::string, installedFile>;

// Fills store.local214 for m from at most three release folders: versions/<m>
// first when includeOwn, then the two other release folders (names of 64 hex
// digits in either case) with the newest folder times. With trustReceipts an
// older folder's receipt lets an unchanged file contribute its chunks
// unread. Publishes the "local-verify" phase (total as given, ProcessTotal
// the byte sum of m's files times the number of folders). A digest keeps the
// first source found. Errors: the listing of versions; a candidate's check
// or status error other than a safety refusal or absence; any error while
// scanning versions/<m>; a read error or ctx.err() while scanning another
// folder (safety refusals there are ignored). Blocks; run under the install
// lock, before the download workers start.
base::Error findReusableChunks(installStore& store, const base::Context& ctx, const Manifest& m,
                               bool includeOwn, bool trustReceipts, const ProgressFunc& progress,
                               int64_t total);

// Scans one folder dir (relative to the root, e.g. "versions/<id>") for the
// chunks of m at their own offsets in the file at the same path. A file is
// taken on the receipt's word when entries (may be null) hold its path, size,
// digest and current stamp; otherwise its chunks are hashed, up to
// store.fileWorkers at once, and they count only when the file's stamp after
// hashing is the one taken at opening. What is registered is what one chunk
// after another in manifest order would register. Missing or unopenable
// files are skipped. Errors: a safety refusal of a file (the files before it
// still count), a read error, ctx.err() once ctx ended (on these two nothing
// of the files still open is registered). Advances progress by each file's
// size, from the workers while hashing. Blocks.
base::Error findLocalChunks214(installStore& store, const base::Context& ctx, std::string_view dir,
                               const Manifest& m, const ReceiptEntries214* entries,
                               fileProgress& progress);

// The lines of the receipt of identity by path, or none when it cannot be
// read, is not schema 1, names another identity or lists a path twice.
// Blocks.
std::optional<ReceiptEntries214> reusableReceipt(const installStore& store,
                                                 std::string_view identity);

// One chunk opened for reading. Reader reads through File, which is held on
// the heap so that moving the pair keeps the reader valid; destroying it (or
// File.reset()) closes the file.
struct OpenedChunk {
  std::unique_ptr<platform::Fd> File;
  FileRangeReader Reader;
};

// Opens the chunk (size bytes, lower-case hex digest) for the assembly: from
// its local source when store.local214 has one, reading exactly size bytes
// at its offset; otherwise from .chunks/<digest>, reading at most size + 1
// bytes so that a chunk that grew shows. Errors: openRegular's;
// ErrLocalGameFileChanged when the local file's stamp changed;
// ErrCachedChunkChangedSize when the cached file's size is not size.
base::Result<OpenedChunk> chunkReader214(const installStore& store, int64_t size,
                                         std::string_view digest);

}  // namespace clientdist
