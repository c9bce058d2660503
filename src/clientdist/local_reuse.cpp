#include "clientdist/local_reuse.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/crypto.h"
#include "clientdist/file_pool.h"
#include "platform/files.h"

namespace clientdist {
namespace {

// At most this many release folders besides the release's own are read.
constexpr size_t kOtherCandidates = 2;

struct prior {
  std::string dir;  // versions/<name>
  int64_t modifiedNS = 0;
};

bool isHexName(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string versionDir(std::string_view name) {
  return std::string(kVersionsDir) + "/" + std::string(name);
}

// The other release folders, newest folder time first, at most two.
base::Result<std::vector<prior>> otherCandidates(const installStore& store,
                                                 std::string_view identity) {
  if (base::Error err = store.check(kVersionsDir, false)) return err;
  auto dir =
      platform::openBeneath(store.r, kVersionsDir, platform::kPathOnly | platform::kDirectory);
  if (!dir) return dir.error();
  auto names = platform::listDir(*dir);
  if (!names) return names.error();
  std::vector<prior> found;
  for (const std::string& name : *names) {
    if (!isHexName(name) || name == identity) continue;
    std::string rel = versionDir(name);
    if (base::Error err = store.check(rel, false)) {
      if (base::is(err, ErrUnsafeClientInstallPath) || platform::isNotFound(err)) continue;
      return err;
    }
    auto st = platform::statAt(store.r, rel);
    if (!st) return st.error();
    if (st->isDir()) found.push_back({std::move(rel), st->mtimeNS});
  }
  std::sort(found.begin(), found.end(),
            [](const prior& a, const prior& b) { return a.modifiedNS > b.modifiedNS; });
  if (found.size() > kOtherCandidates) found.resize(kOtherCandidates);
  return found;
}

// Whether exactly size bytes come out of r and hash to digest.
base::Result<bool> hashMatches(base::Reader& r, int64_t size, std::string_view digest,
                               std::span<char> buf) {
  base::Sha256 h;
  int64_t seen = 0;
  for (;;) {
    auto n = r.read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    h.update(buf.data(), *n);
    seen += static_cast<int64_t>(*n);
  }
  return seen == size && base::sha256Hex(h.finish()) == digest;
}

void registerByReceipt(installStore& store, const File& f, const std::string& rel,
                       const fileStamp& stamp) {
  int64_t offset = 0;
  for (const Chunk& c : f.Chunks) {
    if (store.local214.try_emplace(c.SHA256.hex(), localChunk214{rel, offset, stamp, true}).second)
      store.receiptReuse = true;
    offset += c.Size;
  }
}

bool receiptVouches(const ReceiptEntries214* entries, const File& f, const fileStamp& stamp) {
  if (entries == nullptr) return false;
  auto it = entries->find(f.Path);
  return it != entries->end() && it->second.Size == f.Size && it->second.SHA256 == f.SHA256 &&
         it->second.Stamp == stamp;
}

// Files opened at once per round of hashing: enough to keep the workers
// busy, few enough to stay far from the descriptor limit.
constexpr size_t kScanWindow = 64;

// One file of the folder, as opened in manifest order.
struct ScannedFile {
  const File* file = nullptr;
  std::string rel;
  std::optional<OpenedFile> opened;  // none: missing or unopenable, skipped
  bool byReceipt = false;
};

// One chunk of an opened file to hash at its own offset.
struct ChunkCheck {
  size_t file = 0;  // index into the window
  size_t chunk = 0;
  int64_t at = 0;
  char matched = 0;
};

// The chunks of a window worth reading: not known before the window, and
// inside the file. A digest that occurs twice is read twice; the merge keeps
// the first match in file and chunk order, as reading one after another
// would have registered it.
std::vector<ChunkCheck> chunksToHash(const installStore& store,
                                     const std::vector<ScannedFile>& window) {
  std::vector<ChunkCheck> out;
  for (size_t i = 0; i < window.size(); ++i) {
    const ScannedFile& sf = window[i];
    if (!sf.opened || sf.byReceipt) continue;
    int64_t at = 0;
    for (size_t k = 0; k < sf.file->Chunks.size(); ++k) {
      const Chunk& c = sf.file->Chunks[k];
      const int64_t offset = at;
      at += c.Size;
      if (store.local214.contains(c.SHA256.hex())) continue;
      if (sf.opened->Stamp.Size < offset + c.Size) break;
      out.push_back({i, k, offset, 0});
    }
  }
  return out;
}

// The chunks of one window, hashed by the file pool.
base::Error hashChunks(const installStore& store, const base::Context& ctx,
                       const std::vector<ScannedFile>& window, std::vector<ChunkCheck>& checks,
                       SharedProgress& counted) {
  auto hashOne = [&](size_t i, const base::Context& wctx, std::span<char> buf) -> base::Error {
    ChunkCheck& cc = checks[i];
    const ScannedFile& sf = window[cc.file];
    const Chunk& c = sf.file->Chunks[cc.chunk];
    FileRangeReader range(sf.opened->File, cc.at, c.Size);
    installContextReader live(range, wctx);
    SharedProgressReader read(live, counted);
    auto match = hashMatches(read, c.Size, c.SHA256.hex(), buf);
    if (!match) return match.error();
    cc.matched = *match ? 1 : 0;
    return {};
  };
  return runFilePool(ctx, checks.size(), store.fileWorkers, hashOne).err;
}

// Registers what the window proved, file by file in manifest order. A file
// whose stamp moved while it was hashed proves nothing.
void registerWindow(installStore& store, const std::vector<ScannedFile>& window,
                    const std::vector<ChunkCheck>& checks) {
  size_t next = 0;
  for (size_t i = 0; i < window.size(); ++i) {
    const ScannedFile& sf = window[i];
    if (!sf.opened) continue;
    if (sf.byReceipt) {
      registerByReceipt(store, *sf.file, sf.rel, sf.opened->Stamp);
      continue;
    }
    std::vector<const ChunkCheck*> found;
    for (; next < checks.size() && checks[next].file == i; ++next)
      if (checks[next].matched) found.push_back(&checks[next]);
    if (found.empty()) continue;
    auto st = platform::statFd(sf.opened->File);
    if (!st) continue;
    auto after = stampInstallFile(sf.opened->File, *st);
    if (!after || *after != sf.opened->Stamp) continue;
    for (const ChunkCheck* cc : found)
      store.local214.try_emplace(sf.file->Chunks[cc->chunk].SHA256.hex(),
                                 localChunk214{sf.rel, cc->at, sf.opened->Stamp, false});
  }
}

}  // namespace

base::Error findReusableChunks(installStore& store, const base::Context& ctx, const Manifest& m,
                               bool includeOwn, bool trustReceipts, const ProgressFunc& progress,
                               int64_t total) {
  auto others = otherCandidates(store, m.Identity);
  if (!others) return others.error();
  const std::string own = versionDir(m.Identity);
  std::vector<std::string> dirs;
  if (includeOwn) dirs.push_back(own);
  for (prior& p : *others) dirs.push_back(std::move(p.dir));

  int64_t bytes = 0;
  for (const File& f : m.Files) bytes += f.Size;
  fileProgress counted =
      newFileProgress(progress, phaseLocalVerify, total, bytes * static_cast<int64_t>(dirs.size()));
  for (const std::string& dir : dirs) {
    const bool isOwn = dir == own;
    std::optional<ReceiptEntries214> entries;
    if (trustReceipts && !isOwn)
      entries = reusableReceipt(store, std::string_view(dir).substr(kVersionsDir.size() + 1));
    base::Error err =
        findLocalChunks214(store, ctx, dir, m, entries ? &*entries : nullptr, counted);
    if (err && (isOwn || !base::is(err, ErrUnsafeClientInstallPath))) return err;
  }
  return {};
}

base::Error findLocalChunks214(installStore& store, const base::Context& ctx, std::string_view dir,
                               const Manifest& m, const ReceiptEntries214* entries,
                               fileProgress& progress) {
  // Files open in manifest order, a window at a time; their chunks are hashed
  // by the pool, and only once the whole window is read is anything
  // registered or the progress moved to each file's end.
  int64_t reached = progress.processedBytes();
  base::Error refused;
  for (size_t from = 0; from < m.Files.size() && !refused;) {
    std::vector<ScannedFile> window;
    for (; from < m.Files.size() && window.size() < kScanWindow; ++from) {
      if (base::Error err = ctx.err()) return err;
      const File& f = m.Files[from];
      ScannedFile sf{&f, std::string(dir) + "/" + f.Path, std::nullopt, false};
      auto opened = store.openRegular(sf.rel, platform::kReadOnly, 0);
      if (!opened && base::is(opened.error(), ErrUnsafeClientInstallPath)) {
        // Nothing after it is looked at; what came before still counts.
        refused = opened.error();
        break;
      }
      if (opened) {
        sf.byReceipt = receiptVouches(entries, f, opened->Stamp);
        sf.opened = std::move(*opened);
      }
      window.push_back(std::move(sf));
    }
    std::vector<ChunkCheck> checks = chunksToHash(store, window);
    SharedProgress counted(&progress);
    if (base::Error err = hashChunks(store, ctx, window, checks, counted)) return err;
    registerWindow(store, window, checks);
    for (const ScannedFile& sf : window) {
      reached += sf.file->Size;
      progress.reach(reached);
    }
  }
  if (refused) return refused;
  return ctx.err();
}

std::optional<ReceiptEntries214> reusableReceipt(const installStore& store,
                                                 std::string_view identity) {
  auto receipt = readReceipt(store, identity);
  if (!receipt || receipt->Schema != 1 || receipt->Identity != identity) return std::nullopt;
  ReceiptEntries214 entries;
  for (installedFile& f : receipt->Files) {
    std::string path = f.Path;
    if (!entries.try_emplace(std::move(path), std::move(f)).second) return std::nullopt;
  }
  return entries;
}

base::Result<OpenedChunk> chunkReader214(const installStore& store, int64_t size,
                                         std::string_view digest) {
  auto local = store.local214.find(std::string(digest));
  if (local != store.local214.end()) {
    auto f = store.openRegular(local->second.path, platform::kReadOnly, 0);
    if (!f) return f.error();
    if (f->Stamp != local->second.stamp) return ErrLocalGameFileChanged;
    auto file = std::make_unique<platform::Fd>(std::move(f->File));
    FileRangeReader reader(*file, local->second.offset, size);
    return OpenedChunk{std::move(file), reader};
  }
  auto f = store.openRegular(std::string(kChunksDir) + "/" + std::string(digest),
                             platform::kReadOnly, 0);
  if (!f) return f.error();
  if (f->Stamp.Size != size) return ErrCachedChunkChangedSize;
  auto file = std::make_unique<platform::Fd>(std::move(f->File));
  FileRangeReader reader(*file, 0, size + 1);
  return OpenedChunk{std::move(file), reader};
}

}  // namespace clientdist
