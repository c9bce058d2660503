#include "clientdist/manifest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "clientdist/keyed_hash.h"
#include "clientdist/manifest_read.h"

namespace clientdist {

using base::Error;
using base::Result;

namespace {

const base::json::ReadOptions kStrict{base::json::Mode::strict, "unexpected trailing JSON data"};

// The envelope as the quick reader sees it, else as the binder does, which
// also words every refusal.
Result<SignedBytes> readEnvelope(std::string_view bytes) {
  if (std::optional<SignedBytes> quick = quickEnvelope(bytes)) return std::move(*quick);
  Result<envelope> env = base::json::decode<envelope>(bytes, kStrict);
  if (!env) return base::wrap(env.error(), "invalid signed release");
  Result<std::string> payload = base::base64Decode(env->Payload);
  if (!payload) return base::wrap(payload.error(), "invalid signed release");
  Result<std::string> signature = base::base64Decode(env->Signature);
  if (!signature) return base::wrap(signature.error(), "invalid signed release");
  return SignedBytes{std::move(*payload), std::move(*signature)};
}

Result<Manifest> readManifest(std::string_view payload) {
  if (std::optional<Manifest> quick = quickManifest(payload)) return std::move(*quick);
  return base::json::decode<Manifest>(payload, kStrict);
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Bytes a path part may not hold: C0 controls, DEL and the characters
// Windows or the shell give meaning to.
constexpr std::array<bool, 256> kForbiddenByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; c++) t[c] = true;
  t[0x7F] = true;
  for (char c : std::string_view("\\:*?\"<>|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

constexpr std::array<bool, 256> kLowerHex = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("0123456789abcdef")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Assumes valid UTF-8, so 0xC2 0x80..0x9F is exactly U+0080..U+009F.
bool hasC1Control(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); i++)
    if (static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  return false;
}

bool isDeviceName(std::string_view part, bool asciiPath) {
  // Upper-casing neither makes nor removes dots and spaces, so cutting first
  // is the same as cutting the upper-cased text.
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // Names are 3 to 7 bytes; upper-casing keeps ASCII lengths and at most
  // halves a code point's length, so other stems cannot match.
  bool ascii = asciiPath || isASCII(stem);
  if (stem.size() < (ascii ? 3 : 2) || stem.size() > (ascii ? 7 : 32)) return false;
  std::string nonASCII;
  std::array<char, 7> buf;
  std::string_view u;
  if (ascii) {
    // Most parts are ASCII: upper-case them here rather than on the heap.
    for (size_t i = 0; i < stem.size(); i++)
      buf[i] = stem[i] >= 'a' && stem[i] <= 'z' ? char(stem[i] - 'a' + 'A') : stem[i];
    u = std::string_view(buf.data(), stem.size());
  } else {
    nonASCII = base::simpleUpper(stem);
    u = nonASCII;
  }
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (u == name) return true;
  if (!u.starts_with("COM") && !u.starts_with("LPT")) return false;
  std::string_view rest = u.substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";  // ¹ ² ³
}

// A part of a path whose bytes were checked as a whole.
bool validPart(std::string_view part, bool asciiPath) {
  if (part.empty() || part.front() == ' ' || part.back() == ' ' || part.back() == '.') return false;
  return !isDeviceName(part, asciiPath);
}

bool validVersion(std::string_view v) {
  if (v.empty() || v.size() > kMaxVersionLength) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Only ASCII letters lower-case to "e" and "x", so a byte check is exact.
bool endsWithExe(std::string_view p) {
  if (p.size() < 4) return false;
  std::string tail = base::simpleUpper(p.substr(p.size() - 4));
  return tail == ".EXE";
}

bool validHeader(const Manifest& m) {
  return validVersion(m.Version) && ValidPath(m.Entry) && endsWithExe(m.Entry) &&
         !m.Files.empty() && m.Files.size() <= kMaxFiles;
}

thread_local uint64_t probesOnThread = 0;

// An open-addressing set of references into a list its user keeps, each slot
// holding the reference and the top half of its entry's hash, so probing
// rarely looks at an entry itself. Eight bytes a slot and a load of at most
// four fifths keep the table for the largest manifest near a megabyte, where
// its random accesses stay in cache. Hashes come from the keyed hash, so no
// manifest can steer its entries into one run of slots.
class RefTable {
 public:
  static constexpr uint32_t kFresh = UINT32_MAX;

  // Room for n entries.
  explicit RefTable(size_t n) : slots_(std::bit_ceil(std::max<size_t>(n + n / 4 + 1, 16))) {}
  ~RefTable() { probesOnThread += probes_; }
  RefTable(const RefTable&) = delete;
  RefTable& operator=(const RefTable&) = delete;

  // The reference of the entry with this hash that same(ref) accepts; when
  // there is none, stores ref and returns kFresh.
  template <class Same>
  uint32_t insert(uint64_t hash, uint32_t ref, Same same) {
    Slot& s = find(hash, same);
    if (s.ref != 0) return s.ref - 1;
    s = {tagOf(hash), ref + 1};
    return kFresh;
  }
  template <class Same>
  bool contains(uint64_t hash, Same same) {
    return find(hash, same).ref != 0;
  }
  // Starts loading the slot where a lookup of hash begins.
  void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t ref = 0;  // 0: empty, else the reference + 1
  };
  // Slots are picked by the low bits, so the tag takes the high ones.
  static uint32_t tagOf(uint64_t hash) { return uint32_t(hash >> 32); }

  // The slot holding the entry, or the empty slot where it belongs.
  template <class Same>
  Slot& find(uint64_t hash, Same same) {
    size_t mask = slots_.size() - 1;
    uint32_t tag = tagOf(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      probes_++;
      Slot& s = slots_[i];
      if (s.ref == 0 || (s.tag == tag && same(s.ref - 1))) return s;
    }
  }

  std::vector<Slot> slots_;
  uint64_t probes_ = 0;
};

// Starts loading the first lines of an array; a manifest's strings and chunk
// lists are separate allocations, which the hardware does not prefetch.
void prefetchBytes(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  for (size_t at = 0; at < std::min<size_t>(n, 640); at += 64) __builtin_prefetch(p + at);
}

uint64_t digestHash(const Digest& d, const HashKey& key) {
  const base::Digest256& b = d.bytes();
  return PrefixHash<>(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), key)
      .of(b.size());
}

// The size each digest was first listed with.
class ChunkSizes {
 public:
  ChunkSizes(const Manifest& m, size_t n, const HashKey& key) : table_(n), ahead_(m, table_, key) {
    first_.reserve(n);
  }

  // The size first listed for c's digest; c's own for a new digest. Takes
  // the chunks of the manifest in order.
  int64_t firstSize(const Chunk& c) {
    const base::Digest256& d = c.SHA256.bytes();
    uint32_t ref = table_.insert(ahead_.next(), uint32_t(first_.size()),
                                 [&](uint32_t j) { return first_[j]->SHA256.bytes() == d; });
    if (ref != RefTable::kFresh) return first_[ref]->Size;
    first_.push_back(&c);
    return c.Size;
  }

 private:
  // Hashes the chunks a few ahead of their turn and prefetches their slots,
  // so that the table's cache misses overlap instead of following one
  // another.
  class Lookahead {
   public:
    Lookahead(const Manifest& m, const RefTable& table, const HashKey& key)
        : m_(m), table_(table), key_(key) {}
    // The hash of the next chunk in manifest order.
    uint64_t next() {
      while (produced_ < consumed_ + kDepth && file_ < m_.Files.size()) {
        const std::vector<Chunk>& chunks = m_.Files[file_].Chunks;
        if (chunk_ == chunks.size()) {
          file_++;
          chunk_ = 0;
          if (file_ + 8 < m_.Files.size()) {
            const std::vector<Chunk>& later = m_.Files[file_ + 8].Chunks;
            prefetchBytes(later.data(), later.size() * sizeof(Chunk));
          }
          continue;
        }
        uint64_t hash = digestHash(chunks[chunk_++].SHA256, key_);
        table_.prefetch(hash);
        ring_[produced_++ % kDepth] = hash;
      }
      return ring_[consumed_++ % kDepth];
    }

   private:
    static constexpr size_t kDepth = 16;
    const Manifest& m_;
    const RefTable& table_;
    const HashKey& key_;
    size_t file_ = 0, chunk_ = 0;  // the next chunk to hash
    std::array<uint64_t, kDepth> ring_{};
    size_t produced_ = 0, consumed_ = 0;
  };

  RefTable table_;
  Lookahead ahead_;
  std::vector<const Chunk*> first_;
};

// The upper-case form of every file path (end to end in one buffer rather
// than one string each) and its hash, made before the checks so that table
// slots can be prefetched a few files ahead. A path too long to be valid is
// left empty: Validate refuses it before its key is used.
class UpperPaths {
 public:
  UpperPaths(const Manifest& m, const HashKey& key) {
    size_t n = m.Files.size();
    starts_.reserve(n + 1);
    hashes_.reserve(n);
    for (size_t i = 0; i < n; i++) {
      if (i + 16 < n) prefetchBytes(m.Files[i + 16].Path.data(), m.Files[i + 16].Path.size());
      const std::string& path = m.Files[i].Path;
      add(path.size() <= kMaxPathBytes ? std::string_view(path) : std::string_view());
      std::string_view u = (*this)[i];
      hashes_.push_back(PrefixHash<>(u, key).of(u.size()));
    }
  }

  std::string_view operator[](size_t i) const {
    size_t end = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
    return std::string_view(text_).substr(starts_[i], end - starts_[i]);
  }
  uint64_t hash(size_t i) const { return hashes_[i]; }
  size_t size() const { return starts_.size(); }

 private:
  void add(std::string_view path) {
    starts_.push_back(text_.size());
    if (!isASCII(path)) {
      text_ += base::simpleUpper(path);
      return;
    }
    // ASCII letters are all that simple upper-casing changes in ASCII.
    size_t at = text_.size();
    text_.resize(at + path.size());
    for (size_t i = 0; i < path.size(); i++) {
      char c = path[i];
      text_[at + i] = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    }
  }

  std::string text_;
  std::vector<size_t> starts_;
  std::vector<uint64_t> hashes_;
};

Error checkChunks(const File& f, ChunkSizes& sizes) {
  int64_t left = f.Size;
  for (const Chunk& c : f.Chunks) {
    if (c.Size < 1 || c.Size > kMaxChunkSize || c.Size > left || !c.SHA256.valid())
      return base::errorf("invalid chunk for {}", base::quote(f.Path));
    if (sizes.firstSize(c) != c.Size)
      return base::errorf("conflicting chunk size for {}", base::quote(f.Path));
    left -= c.Size;
  }
  if (left != 0)
    return base::errorf("invalid file size or chunk count for {}", base::quote(f.Path));
  return {};
}

// upper[i] is the upper-cased path of m.Files[i]; seen holds them all. The
// "/"-prefixes of one path are hashed and their slots prefetched while those
// of the path before are looked up.
Error checkParents(const Manifest& m, const UpperPaths& upper, RefTable& seen, const HashKey& key) {
  struct Prefix {
    uint64_t hash;
    size_t size;
  };
  std::vector<Prefix> current, next;
  auto prepare = [&](size_t i) {
    next.clear();
    std::string_view p = upper[i];
    PrefixHash<> hash(p, key);
    for (size_t slash = p.find('/'); slash != std::string_view::npos;
         slash = p.find('/', slash + 1)) {
      next.push_back({hash.of(slash), slash});
      seen.prefetch(next.back().hash);
    }
  };
  if (upper.size() > 0) prepare(0);
  for (size_t i = 0; i < upper.size(); i++) {
    std::swap(current, next);
    if (i + 1 < upper.size()) prepare(i + 1);
    for (const Prefix& prefix : current) {
      std::string_view parent = upper[i].substr(0, prefix.size);
      if (seen.contains(prefix.hash, [&](uint32_t j) { return upper[j] == parent; }))
        return base::errorf("file blocks parent directory for {}", base::quote(m.Files[i].Path));
    }
  }
  return {};
}

size_t totalChunks(const Manifest& m) {
  size_t n = 0;
  for (const File& f : m.Files) n += f.Chunks.size();
  return n;
}

}  // namespace

Result<Manifest> Verify(std::string_view envelope, std::string_view key) {
  if (key.size() != base::kEd25519PublicKeySize || envelope.size() > kMaxEnvelopeSize)
    return base::newError("invalid release signing key or manifest size");
  Result<SignedBytes> signedBytes = readEnvelope(envelope);
  if (!signedBytes) return signedBytes.error();
  const std::string& payload = signedBytes->payload;
  if (!base::ed25519Verify(key, payload, signedBytes->signature))
    return base::newError("release signature verification failed");
  Result<Manifest> m = readManifest(payload);
  if (!m) return base::wrap(m.error(), "invalid release manifest");
  if (Error err = Validate(*m)) return err;
  // Hash the bytes that were signed, not a re-encoding: two payloads that
  // differ only in white space are two releases.
  m->Identity = base::sha256Hex(payload);
  return m;
}

Error Validate(const Manifest& m) {
  if (!validHeader(m)) return base::newError("invalid release header");
  const HashKey& key = processHashKey();
  const UpperPaths upper(m, key);
  RefTable seen(m.Files.size());
  ChunkSizes chunkSizes(m, std::min(totalChunks(m), kMaxChunks), key);
  size_t chunkCount = 0;
  bool entryFound = false;
  for (size_t i = 0; i < m.Files.size(); i++) {
    const File& f = m.Files[i];
    if (i + 8 < m.Files.size()) seen.prefetch(upper.hash(i + 8));
    if (!ValidPath(f.Path) || !f.SHA256.valid() || f.Size < 0)
      return base::errorf("invalid release file {}", base::quote(f.Path));
    if (seen.insert(upper.hash(i), uint32_t(i), [&](uint32_t j) { return upper[j] == upper[i]; }) !=
        RefTable::kFresh)
      return base::errorf("duplicate release file {}", base::quote(f.Path));
    if (f.Path == m.Entry && f.Size > 0) entryFound = true;
    chunkCount += f.Chunks.size();
    if (chunkCount > kMaxChunks) return base::newError("release chunk count exceeds limit");
    if (Error err = checkChunks(f, chunkSizes)) return err;
  }
  if (Error err = checkParents(m, upper, seen, key)) return err;
  if (!entryFound) return base::newError("release entry point missing");
  return {};
}

uint64_t validateProbes() { return probesOnThread; }

Result<Manifest> installManifest(const Manifest& m) {
  if (Error err = Validate(m)) return err;
  if (!IsDigest(m.Identity)) return base::newError("verified manifest identity required");
  // Copying the vectors copies every file and chunk list, so the engine's
  // manifest and the caller's never share storage.
  return Manifest(m);
}

bool IsDigest(std::string_view s) {
  if (s.size() != 64) return false;
  bool ok = true;
  for (char c : s) ok &= kLowerHex[static_cast<unsigned char>(c)];
  return ok;
}

bool ValidPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  // One pass for what every part must not hold: all the forbidden bytes are
  // ASCII, and an ASCII path needs no UTF-8 check.
  unsigned char any = 0;
  bool forbidden = false;
  for (char c : path) {
    any |= static_cast<unsigned char>(c);
    forbidden |= kForbiddenByte[static_cast<unsigned char>(c)];
  }
  bool ascii = any < 0x80;
  if (forbidden || (!ascii && (!base::validUTF8(path) || hasC1Control(path)))) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (!validPart(path.substr(start, slash - start), ascii)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::vector<UniqueChunk> uniqueChunks(const Manifest& m) {
  std::set<Digest> seen;
  std::vector<UniqueChunk> out;
  for (const File& f : m.Files)
    for (const Chunk& c : f.Chunks)
      if (seen.insert(c.SHA256).second) out.push_back({&f, &c});
  return out;
}

}  // namespace clientdist
