// Reading install files under a Context, and verifying a file against the
// size and SHA-256 a manifest gives it.
#pragma once

#include <span>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"
#include "clientdist/progress.h"

namespace clientdist {

class SharedProgress;

// Verification outcomes callers tell apart by identity (base::is).
inline const base::Error ErrFileSizeMismatch = base::newError("file size mismatch");
inline const base::Error ErrFileContentMismatch = base::newError("file content hash mismatch");
inline const base::Error ErrFileChangedDuringVerification =
    base::newError("file changed during verification");

// Buffer size of every streamed copy or hash in the engine.
inline constexpr size_t kCopyBufferSize = 128 * 1024;

// A reader that fails with the context's error (ctx.err()) on the first read
// after ctx ended; otherwise it reads from inner. Non-owning.
class installContextReader : public base::Reader {
 public:
  installContextReader(base::Reader& inner, const base::Context& ctx) : inner_(inner), ctx_(ctx) {}
  base::Result<size_t> read(std::span<char> buf) override;

 private:
  base::Reader& inner_;
  base::Context ctx_;
};

// Reads an open file from a start offset, at most limit bytes (pread, so the
// descriptor's own offset is left alone). Non-owning.
class FileRangeReader : public base::Reader {
 public:
  FileRangeReader(const platform::Fd& f, int64_t offset, int64_t limit)
      : f_(f), offset_(offset), left_(limit) {}
  base::Result<size_t> read(std::span<char> buf) override;

 private:
  const platform::Fd& f_;
  int64_t offset_;
  int64_t left_;
};

// Verifies rel against size and lower-case hex digest and returns the stamp
// taken when it was opened. Errors: openRegular's; "file size mismatch" (the
// stamp's size differs); a read error unchanged (ctx.err() once ctx ended);
// "file content hash mismatch" (byte count or digest differ); "file changed
// during verification" (the stamp after reading differs). Reads at most
// size + 1 bytes; advances progress when it is active. Blocks.
base::Result<fileStamp> hashFileProgress(const installStore& store, const base::Context& ctx,
                                         std::string_view rel, int64_t size,
                                         std::string_view digest, fileProgress* progress);
// The same, reading through buf (a worker's own, not empty) and counting into
// progress (may be null), which workers may share.
base::Result<fileStamp> hashFileProgress(const installStore& store, const base::Context& ctx,
                                         std::string_view rel, int64_t size,
                                         std::string_view digest, SharedProgress* progress,
                                         std::span<char> buf);

// Whether the first f.Size bytes of the open file h (read from offset 0, at
// most f.Size + 1 bytes) are f's content and nothing follows them. Read errors
// come back unchanged (ctx.err() once ctx ended); advances progress when it
// is active. Blocks.
base::Result<bool> heldContentMatches(const base::Context& ctx, const platform::Fd& h,
                                      const File& f, fileProgress* progress);
// The same, reading through buf (not empty) and counting into a shared
// progress (may be null).
base::Result<bool> heldContentMatches(const base::Context& ctx, const platform::Fd& h,
                                      const File& f, SharedProgress* progress, std::span<char> buf);

}  // namespace clientdist
