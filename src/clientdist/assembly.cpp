#include "clientdist/assembly.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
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

// A file's SHA-256 taken on a thread of its own, so that hashing one block
// overlaps reading and writing the next, which one thread would do one after
// the other. update() copies the bytes into one of a few slots and waits
// only while every slot still waits to be hashed.
class BackgroundSha256 {
 public:
  // None when no thread can be started; the caller then hashes itself.
  static std::unique_ptr<BackgroundSha256> start() {
    auto h = std::unique_ptr<BackgroundSha256>(new BackgroundSha256());
    try {
      h->thread_ = std::jthread([p = h.get()] { p->run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return h;
  }
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  ~BackgroundSha256() { end(); }

  // bytes: at most kCopyBufferSize.
  void update(std::string_view bytes) {
    size_t slot = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return filled_ < kSlots; });
      slot = (next_ + filled_) % kSlots;
    }
    // The thread reads only filled slots: this one is ours until handed over.
    std::memcpy(slots_[slot].get(), bytes.data(), bytes.size());
    {
      std::lock_guard lock(mu_);
      sizes_[slot] = bytes.size();
      ++filled_;
    }
    cv_.notify_all();
  }

  // The digest of everything updated; call once.
  base::Digest256 finish() {
    end();
    return hash_.finish();
  }

 private:
  static constexpr size_t kSlots = 4;

  BackgroundSha256() {
    for (auto& s : slots_) s = std::make_unique<char[]>(kCopyBufferSize);
  }

  void run() {
    for (;;) {
      size_t slot = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return filled_ > 0 || ending_; });
        if (filled_ == 0) return;
        slot = next_;
      }
      hash_.update(slots_[slot].get(), sizes_[slot]);
      {
        std::lock_guard lock(mu_);
        next_ = (next_ + 1) % kSlots;
        --filled_;
      }
      cv_.notify_all();
    }
  }

  // Lets the thread hash what is filled, then waits for it.
  void end() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::array<std::unique_ptr<char[]>, kSlots> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<size_t, kSlots> sizes_{};  // guarded by mu_ while a slot is handed over
  size_t next_ = 0;                     // guarded by mu_: the oldest filled slot
  size_t filled_ = 0;                   // guarded by mu_
  bool ending_ = false;                 // guarded by mu_
  base::Sha256 hash_;                   // the thread's until it is joined
  std::jthread thread_;
};

// Files from this size on are hashed on a thread of their own.
constexpr int64_t kBackgroundHashFrom = 1 << 20;

// The hash of one output file, on its own thread when it has one.
class FileHash {
 public:
  explicit FileHash(int64_t size) {
    if (size >= kBackgroundHashFrom) background_ = BackgroundSha256::start();
  }
  void update(std::string_view bytes) {
    if (background_) {
      background_->update(bytes);
    } else {
      inline_.update(bytes);
    }
  }
  base::Digest256 finish() { return background_ ? background_->finish() : inline_.finish(); }

 private:
  std::unique_ptr<BackgroundSha256> background_;
  base::Sha256 inline_;
};

// One output file while it is being written.
struct OutputFile {
  const File& file;
  const platform::Fd& out;
  FileHash hash;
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
  const std::string digest = chunk.SHA256.hex();
  auto opened = chunkReader214(a.store, chunk.Size, digest);
  if (!opened) return opened.error();
  const auto local = a.store.local214.find(digest);
  const bool cached = local == a.store.local214.end();
  // Local reuse took this chunk on a receipt's word, unread: hash it too.
  std::optional<base::Sha256> chunkHash;
  if (!cached && local->second.receipt) chunkHash.emplace();

  installContextReader live(opened->Reader, a.ctx);
  std::optional<SharedProgressReader> counted;
  base::Reader* src = &live;
  if (a.progress.active()) src = &counted.emplace(live, a.progress);
  Copied c = copyThrough(*src, o, chunkHash ? &*chunkHash : nullptr, a.buf);
  // A cached chunk is deleted once the release is verified: its pages are of
  // no further use, and dropping them here, beside the download, leaves the
  // clean-up less to do.
  if (!c.err && cached) platform::dropCachedPages(*opened->File);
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
  OutputFile o{f, opened->File, FileHash(f.Size), 0, 0};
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

StreamedAssembly::StreamedAssembly(const installStore& store, const base::Context& ctx,
                                   std::string_view stage, const Manifest& m,
                                   fileProgress* progress)
    : store_(store),
      stage_(stage),
      m_(m),
      counted_(std::make_unique<SharedProgress>(progress)),
      created_(m.Files.size(), 0),
      missing_(m.Files.size(), 0) {
  std::vector<size_t> readyNow;
  for (size_t i = 0; i < m.Files.size(); ++i) {
    for (const Chunk& c : m.Files[i].Chunks) {
      std::vector<size_t>& users = users_[c.SHA256];
      // A file that lists a chunk twice waits for it once.
      if (!users.empty() && users.back() == i) continue;
      users.push_back(i);
      ++missing_[i];
    }
    if (missing_[i] == 0) readyNow.push_back(i);
  }
  pool_ = std::make_unique<ReadyFilePool>(
      ctx, m.Files.size(), store.fileWorkers,
      [this](size_t i, const base::Context& wctx, std::span<char> buf) {
        return assembleOne(i, wctx, buf);
      });
  for (size_t i : readyNow) pool_->ready(i);
}

StreamedAssembly::~StreamedAssembly() = default;

base::Error StreamedAssembly::assembleOne(size_t i, const base::Context& ctx, std::span<char> buf) {
  Assembly a{store_, ctx, *counted_, buf};
  const File& f = m_.Files[i];
  return assembleFile(a, stage_, f, f.Path == m_.Entry, created_[i]);
}

void StreamedAssembly::chunkReady(const Digest& digest) {
  std::vector<size_t> now;
  {
    std::lock_guard lock(mu_);
    auto it = users_.find(digest);
    if (it == users_.end()) return;
    for (size_t i : it->second)
      if (--missing_[i] == 0) now.push_back(i);
    users_.erase(it);
  }
  for (size_t i : now) pool_->ready(i);
}

base::Error StreamedAssembly::finish() {
  FileFailure failed = pool_->finish();
  if (failed.err) dropLaterFiles(store_, stage_, m_, failed.index, created_);
  return failed.err;
}

}  // namespace clientdist
