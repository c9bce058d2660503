#include "clientdist/local_reuse.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/crypto.h"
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
                               std::vector<char>& buf) {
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

// Hashes the chunks of f not yet known at their offsets in the open file and
// registers the matches when the file did not change meanwhile.
base::Error registerByHashing(installStore& store, const base::Context& ctx, const File& f,
                              const std::string& rel, const OpenedFile& opened,
                              fileProgress& progress, std::vector<char>& buf) {
  std::map<std::string, localChunk214> noted;
  int64_t offset = 0;
  for (const Chunk& c : f.Chunks) {
    const int64_t at = offset;
    offset += c.Size;
    if (store.local214.contains(c.SHA256.hex()) || noted.contains(c.SHA256.hex())) continue;
    if (opened.Stamp.Size < at + c.Size) break;
    FileRangeReader range(opened.File, at, c.Size);
    installContextReader live(range, ctx);
    progressFileReader counted(live, progress);
    auto match = hashMatches(counted, c.Size, c.SHA256.hex(), buf);
    if (!match) return match.error();
    if (*match) noted.try_emplace(c.SHA256.hex(), localChunk214{rel, at, opened.Stamp, false});
  }
  if (noted.empty()) return {};
  auto st = platform::statFd(opened.File);
  if (!st) return {};
  auto after = stampInstallFile(opened.File, *st);
  // A file that changed under the hash proves nothing.
  if (!after || *after != opened.Stamp) return {};
  store.local214.merge(noted);
  return {};
}

bool receiptVouches(const ReceiptEntries214* entries, const File& f, const fileStamp& stamp) {
  if (entries == nullptr) return false;
  auto it = entries->find(f.Path);
  return it != entries->end() && it->second.Size == f.Size && it->second.SHA256 == f.SHA256 &&
         it->second.Stamp == stamp;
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
  std::vector<char> buf(kCopyBufferSize);
  for (const File& f : m.Files) {
    if (base::Error err = ctx.err()) return err;
    const int64_t before = progress.processedBytes();
    const std::string rel = std::string(dir) + "/" + f.Path;
    auto opened = store.openRegular(rel, platform::kReadOnly, 0);
    if (!opened) {
      if (base::is(opened.error(), ErrUnsafeClientInstallPath)) return opened.error();
    } else if (receiptVouches(entries, f, opened->Stamp)) {
      registerByReceipt(store, f, rel, opened->Stamp);
    } else if (base::Error err = registerByHashing(store, ctx, f, rel, *opened, progress, buf)) {
      return err;
    }
    progress.reach(before + f.Size);
  }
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
