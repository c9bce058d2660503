// Assembly: writes a release's files into a stage folder by concatenating
// their chunks from the chunk cache or from local files, and checks every
// byte on the way, since nothing looks at the content again before the stage
// is published.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clientdist/file_pool.h"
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

// assemble, while the chunks are still being obtained: a file starts once
// every chunk it lists has been announced with chunkReady, so the disk
// writes the stage while the network brings the rest. Results, errors and
// what stays in the stage are assemble's. The stage folder must exist.
class StreamedAssembly {
 public:
  // Everything given must outlive this. Workers start at once; files with
  // no chunks are ready at once.
  StreamedAssembly(const installStore& store, const base::Context& ctx, std::string_view stage,
                   const Manifest& m, fileProgress* progress);
  // Unless finished: stops the workers, leaving what they wrote.
  ~StreamedAssembly();
  StreamedAssembly(const StreamedAssembly&) = delete;
  StreamedAssembly& operator=(const StreamedAssembly&) = delete;

  // The chunk with this digest can be read (it is in the cache, or local
  // reuse serves it). Any thread, once per digest; others are ignored.
  void chunkReady(const Digest& digest);
  // Every chunk has been announced: waits for the files and returns as
  // assemble does. Files whose chunks never came fail with ctx's error, or
  // with "file never became ready".
  base::Error finish();

 private:
  base::Error assembleOne(size_t index, const base::Context& ctx, std::span<char> buf);

  const installStore& store_;
  const std::string stage_;
  const Manifest& m_;
  std::unique_ptr<SharedProgress> counted_;
  std::vector<char> created_;  // per file, written by the one worker on it
  std::mutex mu_;
  std::map<Digest, std::vector<size_t>> users_;  // guarded by mu_: files waiting for a chunk
  std::vector<size_t> missing_;                  // guarded by mu_: per file, chunks not yet ready
  std::unique_ptr<ReadyFilePool> pool_;          // last: its workers use the rest
};

}  // namespace clientdist
