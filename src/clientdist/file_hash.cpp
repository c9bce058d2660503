/*
 * Streams file content through SHA-256 and checks it against an expected size and digest.
 * hashRange stacks small readers, for the byte limit, cancellation and progress, and hashAll pulls
 * from the top until a read returns 0. hashFileProgress opens a path and also compares stamps from
 * before and after the read, while heldContentMatches judges only the content of a handle the
 * caller already has.
 */
#include "clientdist/file_hash.h"

#include <algorithm>
#include <memory>

#include "base/crypto.h"
#include "clientdist/file_pool.h"

namespace clientdist {

// The context is checked once per read, so cancellation takes effect between buffers, not inside a
// read under way.
base::Result<size_t> installContextReader::read(std::span<char> buf) {
  if (base::Error err = ctx_.err()) return err;
  return inner_.read(buf);
}

base::Result<size_t> FileRangeReader::read(std::span<char> buf) {
  // A spent limit looks like end of file to hashAll. An empty buffer returns 0 too, which is why
  // callers must pass a non-empty one.
  if (left_ <= 0 || buf.empty()) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
  auto n = platform::readAt(f_, buf.first(want), offset_);
  if (!n) return n.error();
  // Advances by the bytes actually read, not by want, so a short read continues at the right
  // offset.
  offset_ += static_cast<int64_t>(*n);
  left_ -= static_cast<int64_t>(*n);
  return n;
}

namespace {

struct Hashed {
  int64_t count = 0;
  std::string digest;
};

// Feeds src into SHA-256 until its end.
base::Result<Hashed> hashAll(base::Reader& src, std::span<char> buf) {
  base::Sha256 h;
  Hashed out;
  for (;;) {
    auto n = src.read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    h.update(buf.data(), *n);
    out.count += static_cast<int64_t>(*n);
  }
  out.digest = base::sha256Hex(h.finish());
  return out;
}

// Reads the first limit bytes of h under ctx, counted into progress.
base::Result<Hashed> hashRange(const base::Context& ctx, const platform::Fd& h, int64_t limit,
                               SharedProgress* progress, std::span<char> buf) {
  FileRangeReader file(h, 0, limit);
  installContextReader guarded(file, ctx);
  if (!progress || !progress->active()) return hashAll(guarded, buf);
  SharedProgressReader counted(guarded, *progress);
  return hashAll(counted, buf);
}

}  // namespace

base::Result<fileStamp> hashFileProgress(const installStore& store, const base::Context& ctx,
                                         std::string_view rel, int64_t size,
                                         std::string_view digest, fileProgress* progress) {
  SharedProgress counted(progress);
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  // Passing a SharedProgress pointer selects the overload that does the work, not this one again.
  return hashFileProgress(store, ctx, rel, size, digest, &counted, {buf.get(), kCopyBufferSize});
}

base::Result<fileStamp> hashFileProgress(const installStore& store, const base::Context& ctx,
                                         std::string_view rel, int64_t size,
                                         std::string_view digest, SharedProgress* progress,
                                         std::span<char> buf) {
  auto opened = store.openRegular(rel, platform::kReadOnly, 0);
  if (!opened) return opened.error();
  const fileStamp& first = opened->Stamp;
  // A wrong size is refused before any content is read.
  if (first.Size != size) return ErrFileSizeMismatch;

  // One byte past the size is enough to see a file that grew.
  auto got = hashRange(ctx, opened->File, size + 1, progress, buf);
  if (!got) return got.error();
  // With size 1000 the limit is 1001: a file that grew counts 1001 and one cut to 900 counts 900,
  // so both fail whatever their digest.
  if (got->count != size || got->digest != digest) return ErrFileContentMismatch;

  // Linux cannot deny writers while we read; a second stamp of the same
  // handle is what catches a write that kept the size and the bytes we saw.
  auto st = platform::statFd(opened->File);
  if (!st) return st.error();
  auto after = stampInstallFile(opened->File, *st);
  if (!after) return after.error();
  if (*after != first) return ErrFileChangedDuringVerification;
  return first;
}

base::Result<bool> heldContentMatches(const base::Context& ctx, const platform::Fd& h,
                                      const File& f, fileProgress* progress) {
  SharedProgress counted(progress);
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  return heldContentMatches(ctx, h, f, &counted, {buf.get(), kCopyBufferSize});
}

base::Result<bool> heldContentMatches(const base::Context& ctx, const platform::Fd& h,
                                      const File& f, SharedProgress* progress,
                                      std::span<char> buf) {
  auto got = hashRange(ctx, h, f.Size + 1, progress, buf);
  if (!got) return got.error();
  // A mismatch is a false result, not an error, so callers can tell different content from a
  // failed read.
  return got->count == f.Size && got->digest == f.SHA256;
}

}  // namespace clientdist
