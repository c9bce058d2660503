// The signed release manifest: what a correct install of one release looks
// like, its verification from envelope bytes, and the limits every manifest
// must respect. All functions are pure (no I/O) and never block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "clientdist/digest.h"

namespace clientdist {

// Largest envelope Verify reads, checked before any parsing.
inline constexpr size_t kMaxEnvelopeSize = 16 * 1024 * 1024;
inline constexpr size_t kMaxFiles = 20000;
inline constexpr size_t kMaxChunks = 100000;  // over all files, repeats counted
inline constexpr int64_t kMaxChunkSize = 128 * 1024 * 1024;
inline constexpr size_t kMaxPathBytes = 512;
inline constexpr size_t kMaxVersionLength = 64;

// One content-addressed piece of a file.
struct Chunk {
  int64_t Size = 0;  // 1 to kMaxChunkSize
  Digest SHA256;     // digest of the chunk's bytes; names the cached object

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("size", &Chunk::Size),
                      base::json::field("sha256", &Chunk::SHA256)};
  }
  bool operator==(const Chunk&) const = default;
};

struct File {
  std::string Path;  // relative to the version folder, "/"-separated, ValidPath
  int64_t Size = 0;  // sum of the chunk sizes
  Digest SHA256;
  std::vector<Chunk> Chunks;  // in order; concatenated they form the file

  static constexpr auto jsonFields() {
    return std::tuple{
        base::json::field("path", &File::Path), base::json::field("size", &File::Size),
        base::json::field("sha256", &File::SHA256), base::json::field("chunks", &File::Chunks)};
  }
  bool operator==(const File&) const = default;
};

struct Manifest {
  std::string Version;      // shown to the player
  std::string Entry;        // path of the client executable, one of Files
  std::vector<File> Files;  // in the order the engine processes them
  // Lower-case hex SHA-256 of the signed payload bytes; set by Verify, never
  // part of the JSON (so re-encoding a manifest cannot forge it).
  std::string Identity;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("version", &Manifest::Version),
                      base::json::field("entry", &Manifest::Entry),
                      base::json::field("files", &Manifest::Files)};
  }
  bool operator==(const Manifest&) const = default;
};

// The signed release document as stored and sent: both members are standard
// base64 (with padding) of bytes; the signature is Ed25519 over the payload.
struct envelope {
  std::string Payload;
  std::string Signature;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("payload", &envelope::Payload),
                      base::json::field("signature", &envelope::Signature)};
  }
};

// Verifies a signed envelope ({"payload": base64, "signature": base64}) with
// a 32-byte Ed25519 public key and returns the validated manifest with its
// Identity set. Errors, first failure wins:
//   "invalid release signing key or manifest size" (key not 32 bytes or
//     envelope above kMaxEnvelopeSize),
//   "invalid signed release: <cause>" (envelope JSON or base64),
//   "release signature verification failed",
//   "invalid release manifest: <cause>" (payload JSON),
//   then Validate's error unchanged.
base::Result<Manifest> Verify(std::string_view envelope, std::string_view key);

// Checks the format limits; a null Error when m is valid. Errors:
// "invalid release header", "invalid release file %q",
// "duplicate release file %q", "release chunk count exceeds limit",
// "invalid chunk for %q", "conflicting chunk size for %q",
// "invalid file size or chunk count for %q",
// "file blocks parent directory for %q", "release entry point missing".
// Linear in the number of files and chunks and the bytes of the paths,
// whatever digests and paths a manifest chooses: its tables are keyed by a
// random key drawn once per process.
base::Error Validate(const Manifest& m);

// Table slots Validate has looked at on this thread so far, so that tests
// can show chosen digests or paths do not make it quadratic.
uint64_t validateProbes();

// The engine's admission of a manifest a caller hands in: Validate, then an
// Identity that is a digest ("verified manifest identity required"). The
// result shares nothing with m.
base::Result<Manifest> installManifest(const Manifest& m);

// The chunks of m without repeats, each with the file it first appears in,
// in manifest order.
struct UniqueChunk {
  const File* file;
  const Chunk* chunk;
};
std::vector<UniqueChunk> uniqueChunks(const Manifest& m);

// True exactly for 64 lower-case hex characters.
bool IsDigest(std::string_view s);

// The portable relative path rule: 1 to 512 bytes of valid UTF-8, split at
// "/" into parts that are non-empty, do not begin with a space or end with a
// space or dot, hold no \ : * ? " < > | ~ or control character, and are no
// Windows device name.
bool ValidPath(std::string_view path);

}  // namespace clientdist
