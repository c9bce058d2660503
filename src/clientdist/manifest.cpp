#include "clientdist/manifest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"

namespace clientdist {

using base::Error;
using base::Result;

namespace {

const base::json::ReadOptions kStrict{base::json::Mode::strict, "unexpected trailing JSON data"};

struct SignedBytes {
  std::string payload;
  std::string signature;
};

Result<SignedBytes> readEnvelope(std::string_view bytes) {
  Result<envelope> env = base::json::decode<envelope>(bytes, kStrict);
  if (!env) return base::wrap(env.error(), "invalid signed release");
  Result<std::string> payload = base::base64Decode(env->Payload);
  if (!payload) return base::wrap(payload.error(), "invalid signed release");
  Result<std::string> signature = base::base64Decode(env->Signature);
  if (!signature) return base::wrap(signature.error(), "invalid signed release");
  return SignedBytes{std::move(*payload), std::move(*signature)};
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
bool hasForbiddenChar(std::string_view part) {
  for (size_t i = 0; i < part.size(); i++) {
    unsigned char c = part[i];
    if (kForbiddenByte[c]) return true;
    if (c == 0xC2 && i + 1 < part.size() && static_cast<unsigned char>(part[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

bool isDeviceName(std::string_view part) {
  // Upper-casing neither makes nor removes dots and spaces, so cutting first
  // is the same as cutting the upper-cased text.
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // Names are 3 to 7 bytes; upper-casing keeps ASCII lengths and at most
  // halves a code point's length, so other stems cannot match.
  bool ascii = isASCII(stem);
  if (stem.size() < (ascii ? 3 : 2) || stem.size() > (ascii ? 7 : 32)) return false;
  std::string u = base::simpleUpper(stem);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (u == name) return true;
  std::string_view s = u;
  if (!s.starts_with("COM") && !s.starts_with("LPT")) return false;
  std::string_view rest = s.substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";  // ¹ ² ³
}

bool validPart(std::string_view part) {
  if (part.empty() || part.front() == ' ' || part.back() == ' ' || part.back() == '.') return false;
  return !hasForbiddenChar(part) && !isDeviceName(part);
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

// A hash set of views into strings that outlive it, with a small value per
// key: open addressing, linear probing, load at most one half. Each slot keeps
// the key's hash so that probing rarely touches another key's bytes. A big
// manifest spends far less time here than in node-based maps.
class ViewTable {
 public:
  explicit ViewTable(size_t n) : slots_(std::bit_ceil(std::max<size_t>(2 * n, 16))) {}

  // Inserts key with value unless it is there; returns the stored value and
  // whether key was new.
  std::pair<uint32_t, bool> insert(std::string_view key, uint64_t hash, uint32_t value) {
    Slot& s = find(key, hash);
    if (s.data) return {s.value, false};
    s = {hash, key.data(), uint32_t(key.size()), value};
    return {value, true};
  }
  bool contains(std::string_view key, uint64_t hash) { return find(key, hash).data != nullptr; }

 private:
  struct Slot {
    uint64_t hash = 0;
    const char* data = nullptr;  // null: empty
    uint32_t size = 0;
    uint32_t value = 0;
  };
  // The slot holding key, or the empty slot where it belongs.
  Slot& find(std::string_view key, uint64_t hash) {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.data || (s.hash == hash && std::string_view(s.data, s.size) == key)) return s;
    }
  }
  std::vector<Slot> slots_;
};

// Mixes all eight words of a checked digest (64 bytes): cheaper than a
// general string hash, and a digest differing anywhere hashes differently.
uint64_t digestHash(std::string_view d) {
  uint64_t h = 0;
  for (size_t i = 0; i < 64; i += 8) {
    uint64_t w;
    std::memcpy(&w, d.data() + i, 8);
    h = std::rotl((h ^ w) * 0x9E3779B97F4A7C15u, 29);
  }
  return h;
}

uint64_t pathHash(std::string_view p) { return std::hash<std::string_view>{}(p); }

Error checkChunks(const File& f, ViewTable& sizes) {
  int64_t left = f.Size;
  for (const Chunk& c : f.Chunks) {
    if (c.Size < 1 || c.Size > kMaxChunkSize || c.Size > left || !IsDigest(c.SHA256))
      return base::errorf("invalid chunk for {}", base::quote(f.Path));
    // A checked size fits 32 bits.
    auto [size, fresh] = sizes.insert(c.SHA256, digestHash(c.SHA256), uint32_t(c.Size));
    if (!fresh && size != c.Size)
      return base::errorf("conflicting chunk size for {}", base::quote(f.Path));
    left -= c.Size;
  }
  if (left != 0)
    return base::errorf("invalid file size or chunk count for {}", base::quote(f.Path));
  return {};
}

// upperPaths[i] is the upper-cased path of m.Files[i]; seen holds them all.
Error checkParents(const Manifest& m, const std::vector<std::string>& upperPaths, ViewTable& seen) {
  for (size_t i = 0; i < upperPaths.size(); i++) {
    std::string_view p = upperPaths[i];
    for (size_t slash = p.find('/'); slash != std::string_view::npos;
         slash = p.find('/', slash + 1))
      if (seen.contains(p.substr(0, slash), pathHash(p.substr(0, slash))))
        return base::errorf("file blocks parent directory for {}", base::quote(m.Files[i].Path));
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
  Result<Manifest> m = base::json::decode<Manifest>(payload, kStrict);
  if (!m) return base::wrap(m.error(), "invalid release manifest");
  if (Error err = Validate(*m)) return err;
  // Hash the bytes that were signed, not a re-encoding: two payloads that
  // differ only in white space are two releases.
  m->Identity = base::sha256Hex(payload);
  return m;
}

Error Validate(const Manifest& m) {
  if (!validHeader(m)) return base::newError("invalid release header");
  // Reserved up front: seen holds views into these strings.
  std::vector<std::string> upperPaths;
  upperPaths.reserve(m.Files.size());
  ViewTable seen(m.Files.size());
  ViewTable chunkSizes(std::min(totalChunks(m), kMaxChunks));
  size_t chunkCount = 0;
  bool entryFound = false;
  for (const File& f : m.Files) {
    if (!ValidPath(f.Path) || !IsDigest(f.SHA256) || f.Size < 0)
      return base::errorf("invalid release file {}", base::quote(f.Path));
    upperPaths.push_back(base::simpleUpper(f.Path));
    if (!seen.insert(upperPaths.back(), pathHash(upperPaths.back()), 0).second)
      return base::errorf("duplicate release file {}", base::quote(f.Path));
    if (f.Path == m.Entry && f.Size > 0) entryFound = true;
    chunkCount += f.Chunks.size();
    if (chunkCount > kMaxChunks) return base::newError("release chunk count exceeds limit");
    if (Error err = checkChunks(f, chunkSizes)) return err;
  }
  if (Error err = checkParents(m, upperPaths, seen)) return err;
  if (!entryFound) return base::newError("release entry point missing");
  return {};
}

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
  if (path.empty() || path.size() > kMaxPathBytes || !base::validUTF8(path)) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (!validPart(path.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace clientdist
