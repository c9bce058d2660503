#include "clientdist/file_hash.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/crypto.h"

namespace clientdist {

base::Result<size_t> installContextReader::read(std::span<char> buf) {
  if (base::Error err = ctx_.err()) return err;
  return inner_.read(buf);
}

base::Result<size_t> fileRangeReader::read(std::span<char> buf) {
  if (left_ <= 0 || buf.empty()) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
  auto n = platform::readAt(f_, buf.first(want), offset_);
  if (!n) return n.error();
  offset_ += static_cast<int64_t>(*n);
  left_ -= static_cast<int64_t>(*n);
  return n;
}

namespace {

struct hashed {
  int64_t count = 0;
  std::string digest;
};

// Feeds src into SHA-256 until its end.
base::Result<hashed> hashAll(base::Reader& src) {
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  base::Sha256 h;
  hashed out;
  for (;;) {
    auto n = src.read({buf.get(), kCopyBufferSize});
    if (!n) return n.error();
    if (*n == 0) break;
    h.update(buf.get(), *n);
    out.count += static_cast<int64_t>(*n);
  }
  out.digest = base::sha256Hex(h.finish());
  return out;
}

}  // namespace

base::Result<fileStamp> hashFileProgress(const installStore& store, const base::Context& ctx,
                                         std::string_view rel, int64_t size,
                                         std::string_view digest, fileProgress* progress) {
  auto opened = store.openRegular(rel, platform::kReadOnly, 0);
  if (!opened) return opened.error();
  const fileStamp& first = opened->Stamp;
  if (first.Size != size) return ErrFileSizeMismatch;

  // One byte past the size is enough to see a file that grew.
  fileRangeReader file(opened->File, 0, size + 1);
  installContextReader guarded(file, ctx);
  std::optional<progressFileReader> counted;
  base::Reader* src = &guarded;
  if (progress && progress->active()) src = &counted.emplace(guarded, *progress);
  auto got = hashAll(*src);
  if (!got) return got.error();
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

// Whether the first size bytes of held file h are f's content and nothing
// follows them.
base::Result<bool> heldContentMatches(const base::Context& ctx, const platform::Fd& h,
                                      const File& f, fileProgress* progress) {
  fileRangeReader file(h, 0, f.Size + 1);
  installContextReader guarded(file, ctx);
  std::optional<progressFileReader> counted;
  base::Reader* src = &guarded;
  if (progress && progress->active()) src = &counted.emplace(guarded, *progress);
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  base::Sha256 hash;
  int64_t count = 0;
  for (;;) {
    auto n = src->read({buf.get(), kCopyBufferSize});
    if (!n) return n.error();
    if (*n == 0) break;
    hash.update(buf.get(), *n);
    count += static_cast<int64_t>(*n);
  }
  return count == f.Size && base::sha256Hex(hash.finish()) == f.SHA256;
}

}  // namespace clientdist
