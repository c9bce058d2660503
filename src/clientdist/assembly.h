// Assembly: writes a release's files into a stage folder by concatenating
// their chunks from the chunk cache or from local files, and checks every
// byte on the way, since nothing looks at the content again before the stage
// is published.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"
#include "clientdist/progress.h"

namespace clientdist {

// An assembled file or a receipt-vouched chunk of it does not hash to the
// manifest's digest. The install attempt that trusted receipts retries
// without that trust when it sees this.
inline const base::Error ErrAssembledContentMismatch =
    base::newError("assembled file content mismatch");

// Null when copied equals wanted, else "size <copied> want <wanted>".
base::Error sizeError(int64_t copied, int64_t wanted);

// Writes every file of m into stage (relative to the root, owned by the
// caller), up to store.fileWorkers files at once: parent folders made with
// mkdirAll, each file created exclusively (0700 for m.Entry, 0600
// otherwise), filled from chunkReader214's sources through its worker's
// 128 KiB buffer, hashed as it is written, flushed to disk and closed; every
// file is flushed before this returns. Chunks that local reuse took on a
// receipt's word are hashed on their own as well. progress (may be null)
// advances by every byte read, from the workers, never twice at once.
//
// Errors, those of the first failing file in manifest order, whichever
// failed first in time: ctx.err() before a file once ctx ended;
// mkdirAll's and openRegular's (a file already in the stage included);
// chunkReader214's unchanged; "assemble chunk for <path>: <errors>" with a
// read or write error (ctx.err() among them) and sizeError's text joined one
// per line; ErrAssembledContentMismatch as "...: block in <path>" for a
// receipt-vouched chunk, as "...: <path>" for a whole file whose size or
// digest is wrong; syncFile's. <path> is the manifest path. On failure the
// files before the failing one and what it got of its own stay in the
// stage; later files are removed. Blocks until every worker is done.
base::Error assemble(const installStore& store, const base::Context& ctx, std::string_view stage,
                     const Manifest& m, fileProgress* progress);

}  // namespace clientdist
