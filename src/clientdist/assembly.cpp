#include "clientdist/assembly.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/crypto.h"
#include "clientdist/file_hash.h"
#include "clientdist/local_reuse.h"
#include "platform/files.h"

namespace clientdist {
namespace {

// What every file of one assembly shares.
struct assembly {
  const installStore& store;
  const base::Context& ctx;
  fileProgress* progress;
  std::span<char> buf;
};

// One output file while it is being written.
struct outputFile {
  const File& file;
  const platform::Fd& out;
  base::Sha256 hash;
  int64_t written = 0;
};

base::Error contentMismatch(std::string_view detail) {
  return base::withCause(fmt::format("{}: {}", ErrAssembledContentMismatch.message(), detail),
                         ErrAssembledContentMismatch);
}

// Whether local reuse took this chunk on a receipt's word, unread.
bool receiptVouched(const installStore& store, const std::string& digest) {
  auto it = store.local214.find(digest);
  return it != store.local214.end() && it->second.receipt;
}

struct copied {
  int64_t count = 0;
  base::Error err;
};

// Copies src to the output, feeding the file's hash and chunkHash when set.
copied copyThrough(base::Reader& src, outputFile& o, base::Sha256* chunkHash, std::span<char> buf) {
  copied c;
  for (;;) {
    auto n = src.read(buf);
    if (!n) {
      c.err = n.error();
      return c;
    }
    if (*n == 0) return c;
    std::string_view bytes(buf.data(), *n);
    if (base::Error err = platform::writeAll(o.out, bytes)) {
      c.err = err;
      return c;
    }
    o.hash.update(bytes);
    if (chunkHash) chunkHash->update(bytes);
    c.count += static_cast<int64_t>(*n);
  }
}

base::Error appendChunk(assembly& a, outputFile& o, const Chunk& chunk) {
  auto opened = chunkReader214(a.store, chunk.Size, chunk.SHA256.hex());
  if (!opened) return opened.error();
  std::optional<base::Sha256> chunkHash;
  if (receiptVouched(a.store, chunk.SHA256.hex())) chunkHash.emplace();

  installContextReader live(opened->Reader, a.ctx);
  std::optional<progressFileReader> counted;
  base::Reader* src = &live;
  if (a.progress && a.progress->active()) src = &counted.emplace(live, *a.progress);
  copied c = copyThrough(*src, o, chunkHash ? &*chunkHash : nullptr, a.buf);
  // A read-only close has nothing to report.
  opened->File.reset();
  o.written += c.count;

  if (base::Error err = base::join({c.err, sizeError(c.count, chunk.Size)}))
    return base::wrap(err, fmt::format("assemble chunk for {}", o.file.Path));
  if (chunkHash && base::sha256Hex(chunkHash->finish()) != chunk.SHA256)
    return contentMismatch(fmt::format("block in {}", o.file.Path));
  return {};
}

base::Error assembleFile(assembly& a, std::string_view stage, const File& f, bool entry) {
  const std::string rel = fmt::format("{}/{}", stage, f.Path);
  if (base::Error err = a.store.mkdirAll(rel.substr(0, rel.rfind('/')))) return err;
  auto opened = a.store.openRegular(
      rel, platform::kWriteOnly | platform::kCreate | platform::kExclusive, entry ? 0700 : 0600);
  if (!opened) return opened.error();

  // Every return closes the output; on failure it stays in the stage as written.
  outputFile o{f, opened->File, {}, 0};
  for (const Chunk& chunk : f.Chunks)
    if (base::Error err = appendChunk(a, o, chunk)) return err;
  if (o.written != f.Size || base::sha256Hex(o.hash.finish()) != f.SHA256)
    return contentMismatch(f.Path);
  // Close errors after a successful fsync carry nothing the sync did not.
  return platform::syncFile(opened->File);
}

}  // namespace

base::Error sizeError(int64_t copied, int64_t wanted) {
  if (copied == wanted) return {};
  return base::errorf("size {} want {}", copied, wanted);
}

base::Error assemble(const installStore& store, const base::Context& ctx, std::string_view stage,
                     const Manifest& m, fileProgress* progress) {
  // One buffer for the whole assembly; a chunk is never held whole.
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  assembly a{store, ctx, progress, {buf.get(), kCopyBufferSize}};
  for (const File& f : m.Files) {
    if (base::Error err = ctx.err()) return err;
    if (base::Error err = assembleFile(a, stage, f, f.Path == m.Entry)) return err;
  }
  return {};
}

}  // namespace clientdist
