#include "clientdist/assembly.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "clientdist/cache_files.h"
#include "clientdist/file_hash.h"
#include "clientdist/file_pool.h"
#include "clientdist/local_reuse.h"
#include "platform/files.h"

namespace clientdist {
namespace {

// What one worker's file works with.
struct Assembly {
  const installStore& store;
  const base::Context& ctx;
  SharedProgress& progress;
  std::span<char> buf;
};

// One output file while it is being written.
struct OutputFile {
  const File& file;
  const platform::Fd& out;
  base::Sha256 hash;
  int64_t written = 0;
  int64_t behind = 0;  // written but not yet handed to write-back
};

// Bytes written between two starts of write-back.
constexpr int64_t kWriteBehindStep = 1 << 20;

// The disk starts on what is written while the rest is still being copied,
// so the flush at the end waits for little. Only a hint: that flush reports
// any write error.
void writeBehind(OutputFile& o) {
  if (o.written - o.behind < kWriteBehindStep) return;
  (void)platform::startWriteBack(o.out, o.behind, o.written - o.behind);
  o.behind = o.written;
}

base::Error contentMismatch(std::string_view detail) {
  return base::withCause(fmt::format("{}: {}", ErrAssembledContentMismatch.message(), detail),
                         ErrAssembledContentMismatch);
}

// Whether local reuse took this chunk on a receipt's word, unread.
bool receiptVouched(const installStore& store, const std::string& digest) {
  auto it = store.local214.find(digest);
  return it != store.local214.end() && it->second.receipt;
}

struct Copied {
  int64_t count = 0;
  base::Error err;
};

// Copies src to the output, feeding the file's hash and chunkHash when set.
Copied copyThrough(base::Reader& src, OutputFile& o, base::Sha256* chunkHash, std::span<char> buf) {
  Copied c;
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

base::Error appendChunk(Assembly& a, OutputFile& o, const Chunk& chunk) {
  auto opened = chunkReader214(a.store, chunk.Size, chunk.SHA256.hex());
  if (!opened) return opened.error();
  std::optional<base::Sha256> chunkHash;
  if (receiptVouched(a.store, chunk.SHA256.hex())) chunkHash.emplace();

  installContextReader live(opened->Reader, a.ctx);
  std::optional<SharedProgressReader> counted;
  base::Reader* src = &live;
  if (a.progress.active()) src = &counted.emplace(live, a.progress);
  Copied c = copyThrough(*src, o, chunkHash ? &*chunkHash : nullptr, a.buf);
  // A read-only close has nothing to report.
  opened->File.reset();
  o.written += c.count;

  if (base::Error err = base::join({c.err, sizeError(c.count, chunk.Size)}))
    return base::wrap(err, fmt::format("assemble chunk for {}", o.file.Path));
  if (chunkHash && base::sha256Hex(chunkHash->finish()) != chunk.SHA256)
    return contentMismatch(fmt::format("block in {}", o.file.Path));
  return {};
}

// created is set once the file exists in the stage.
base::Error assembleFile(Assembly& a, std::string_view stage, const File& f, bool entry,
                         char& created) {
  const std::string rel = inDir(stage, f.Path);
  if (base::Error err = a.store.mkdirAll(rel.substr(0, rel.rfind('/')))) return err;
  auto opened = a.store.openRegular(
      rel, platform::kWriteOnly | platform::kCreate | platform::kExclusive, entry ? 0700 : 0600);
  if (!opened) return opened.error();
  created = 1;

  // Every return closes the output; on failure it stays in the stage as written.
  OutputFile o{f, opened->File, {}, 0, 0};
  for (const Chunk& chunk : f.Chunks) {
    if (base::Error err = appendChunk(a, o, chunk)) return err;
    writeBehind(o);
  }
  if (o.written != f.Size || base::sha256Hex(o.hash.finish()) != f.SHA256)
    return contentMismatch(f.Path);
  // Close errors after a successful fsync carry nothing the sync did not.
  return platform::syncFile(opened->File);
}

std::set<std::string> foldersOf(std::string_view stage, const File& f) {
  std::set<std::string> out;
  for (size_t at = f.Path.find('/'); at != std::string::npos; at = f.Path.find('/', at + 1))
    out.insert(inDir(stage, f.Path.substr(0, at)));
  return out;
}

// Files after the first failing one exist only because workers ran ahead;
// they go, and so do the folders only they needed, so the stage is what one
// file after another would have left.
void dropLaterFiles(const installStore& store, std::string_view stage, const Manifest& m,
                    size_t failed, const std::vector<char>& created) {
  std::set<std::string> kept, emptied;
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const File& f = m.Files[i];
    if (i <= failed) {
      kept.merge(foldersOf(stage, f));
    } else if (created[i]) {
      // A file that cannot be removed stays for the caller's stage removal.
      (void)removeCacheFile(store, inDir(stage, f.Path));
      emptied.merge(foldersOf(stage, f));
    }
  }
  for (const std::string& dir : kept) emptied.erase(dir);
  removeEmptyDirs(store, emptied);
}

}  // namespace

base::Error sizeError(int64_t copied, int64_t wanted) {
  if (copied == wanted) return {};
  return base::errorf("size {} want {}", copied, wanted);
}

base::Error assemble(const installStore& store, const base::Context& ctx, std::string_view stage,
                     const Manifest& m, fileProgress* progress) {
  SharedProgress counted(progress);
  // One flag per file, each written by the one worker on that file.
  std::vector<char> created(m.Files.size(), 0);
  auto assembleOne = [&](size_t i, const base::Context& wctx, std::span<char> buf) {
    Assembly a{store, wctx, counted, buf};
    const File& f = m.Files[i];
    return assembleFile(a, stage, f, f.Path == m.Entry, created[i]);
  };
  FileFailure failed = runFilePool(ctx, m.Files.size(), store.fileWorkers, assembleOne);
  if (failed.err) dropLaterFiles(store, stage, m, failed.index, created);
  return failed.err;
}

}  // namespace clientdist
