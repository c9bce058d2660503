/*
 * Turns a download stream into a checked launcher file in the stage folder. The outer function
 * first refuses whatever can be judged without the network, then walks the configured locations;
 * for each one the transfer layer calls a consumer once per answered attempt, so a retry starts
 * with a new temporary file and progress at zero. The writer's order matters: copy, sync, close,
 * compare, and only then move to the final name.
 */
#include "duskgate179/selfupdate/launcher_stage241.h"

#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/scope.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/files.h"
#include "platform/folder_chain.h"
#include "platform/path.h"

namespace duskgate {

namespace {

// 128 MiB, itself still accepted; the cap also keeps the update.Size + 1 read limit far from
// overflow.
constexpr int64_t kMaxLauncherSize = 134217728;
constexpr std::string_view kLauncherFileLabel = "下載登入器更新檔案";

base::Result<std::string> temporaryName() {
  auto bytes = base::randomBytes(8);
  if (!bytes) return bytes.error();
  uint64_t n = 0;
  std::memcpy(&n, bytes->data(), sizeof n);
  return ".launcher210-" + std::to_string(n);
}

// Reader to file, hash and counter at once; the bytes copied and the first
// error of a read or a write.
struct CopyResult {
  int64_t copied = 0;
  base::Error err;
};

// Ends at the limit, at the end of the stream or at the first error. A piece is hashed and counted
// only after it was written in full, so file, hash and counter describe the same bytes.
CopyResult copyCandidate(base::Reader& reader, const platform::Fd& file, const std::string& path,
                         int64_t limit, base::Sha256& hash, updateProgressWriter210& progress) {
  CopyResult r;
  std::vector<char> buf(64 << 10);
  while (r.copied < limit) {
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), limit - r.copied));
    base::Result<size_t> n = reader.read(std::span<char>(buf.data(), want));
    if (!n) {
      r.err = n.error();
      return r;
    }
    if (*n == 0) return r;
    std::string_view piece(buf.data(), *n);
    if (base::Error err = platform::writeAll(file, piece)) {
      // The attached path is what launcherLocalFileError looks for, so a failed write is not taken
      // for a network interruption and retried.
      r.err = platform::withPath(err, path);
      return r;
    }
    hash.update(piece);
    progress.write(piece);
    r.copied += int64_t(*n);
  }
  return r;
}

}  // namespace

void updateProgressWriter210::write(std::string_view bytes) {
  done += int64_t(bytes.size());
  if (notify) notify(done, total);
}

base::Result<std::string> writeLauncherCandidate210(base::Reader& reader, std::string_view stageIn,
                                                    const LauncherProgress& notify,
                                                    const launchercontrol210::Update& update) {
  if (update.Size < 1 || update.Size > kMaxLauncherSize) {
    return base::newError("登入器更新大小無效");
  }
  const std::string stage = platform::cleanPath(stageIn);
  auto dir = platform::makeFolderChain(stage, 0700, platform::ChainLinks::refuse);
  if (!dir) return dir.error();
  auto tmp = temporaryName();
  if (!tmp) return tmp.error();
  const std::string tmpPath = platform::joinPath(stage, *tmp);
  auto file = platform::createExclusive(*dir, *tmp, 0600);
  if (!file) return platform::withPath(file.error(), tmpPath);
  bool moved = false;
  // Covers every return up to the move, including a failed check or a failed move; moved is set
  // only once the file has its final name.
  base::ScopeExit removeTemporary([&] {
    if (!moved) (void)platform::unlinkAt(*dir, *tmp);
  });

  base::Sha256 hash;
  updateProgressWriter210 progress{0, update.Size, notify};
  // The extra byte exposes a body that is too long: with a signed size of 1000, a longer one stops
  // at 1001 and fails the comparison below instead of passing as its first 1000 bytes.
  CopyResult copy = copyCandidate(reader, *file, tmpPath, update.Size + 1, hash, progress);
  base::Error err = copy.err;
  // A body that ends early without a read error is treated as a broken connection, which makes it
  // retryable; otherwise it would end as a checksum failure, which is not.
  if (!err && copy.copied < update.Size) err = base::ErrUnexpectedEOF;
  if (launcherNetworkInterrupted231(err)) {
    err = base::withCause(
        fmt::format("已收到 {}/{} 位元組：{}", copy.copied, update.Size, err.message()), err);
  }
  // Content is flushed before the move publishes it. A failed sync still goes on to the close,
  // whose error counts only if nothing failed earlier.
  if (!err) err = platform::withPath(platform::syncFile(*file), tmpPath);
  base::Error closeErr = platform::withPath(platform::closeFile(*file), tmpPath);
  if (!err) err = closeErr;
  if (err) return err;

  const std::string digest = base::sha256Hex(hash.finish());
  if (copy.copied != update.Size || digest != update.SHA256) {
    return base::newError("登入器更新校驗失敗");
  }
  const std::string target = platform::joinPath(stage, "launcher-" + digest + ".exe");
  if (base::Error err = replaceControlFile210(tmpPath, target)) return err;
  moved = true;
  return target;
}

base::Result<std::string> stageLauncherContext241(
    const base::Context& ctx, const net::HttpsClient& client, std::string_view stage,
    const LauncherProgress& notify, const launchercontrol210::Update& update,
    const launcherConfig& cfg, const LauncherTransferLimits& limits) {
  if (switchOn(buildSettings().korrinEdition)) {
    return base::newError("合作版僅支援已簽名的三線登入器更新。");
  }
  if (base::Error err = securePath210(stage)) return err;
  // Repeats the writer's own size check so that a bad size is refused before a folder is made or a
  // connection opened.
  if (update.Size < 1 || update.Size > kMaxLauncherSize) {
    return base::newError("登入器更新大小無效");
  }
  if (!controlURLValid210(update.URL)) return base::newError("更新位址無效");
  if (auto dir = platform::makeFolderChain(stage, 0700, platform::ChainLinks::refuse); !dir) {
    return dir.error();
  }

  base::Error last;
  for (const std::string& location : cfg.playerLauncherObjects235(update.URL, update.Sequence)) {
    std::string staged;
    // May run several times for one location; staged is filled only by a run whose file passed its
    // checks.
    auto consumer = [&](launcherIdleReader231& body) -> base::Error {
      if (notify) notify(0, update.Size);
      auto path = writeLauncherCandidate210(body, stage, notify, update);
      if (!path) return path.error();
      staged = std::move(*path);
      return {};
    };
    last = downloadForLauncher210(ctx, client, location, kLauncherFileLabel, limits, consumer);
    if (!last) return staged;
    if (launcherLocalFileError(last)) break;
  }
  return last;
}

base::Result<std::string> stageLauncherProgress210(const base::Context& ctx,
                                                   const net::HttpsClient& client,
                                                   std::string_view stage,
                                                   const LauncherProgress& notify,
                                                   const launchercontrol210::Update& update,
                                                   const launcherConfig& cfg) {
  return stageLauncherContext241(ctx, client, stage, notify, update, cfg);
}

}  // namespace duskgate
