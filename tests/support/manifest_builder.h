// Builds release manifests, their chunk bytes and signed envelopes for tests
// (what a release pipeline and a content server would hold).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "clientdist/manifest.h"
#include "support/test_signer.h"

namespace testsupport {

inline constexpr size_t kDefaultChunkSize = 4096;

class ManifestBuilder {
 public:
  // Version "1.0.0", no entry and no files until set.
  ManifestBuilder() { manifest_.Version = "1.0.0"; }

  ManifestBuilder& version(std::string v);
  ManifestBuilder& entry(std::string path);
  // Adds a file cut into chunks of chunkSize bytes (the last one shorter); an
  // empty content gives a file without chunks.
  ManifestBuilder& addFile(std::string path, std::string_view content,
                           size_t chunkSize = kDefaultChunkSize);
  // Adds a file made of exactly these chunks, in order (repeats allowed).
  ManifestBuilder& addFileChunks(std::string path, const std::vector<std::string>& chunks);

  // The manifest as the release describes it; Identity is empty.
  const clientdist::Manifest& manifest() const { return manifest_; }
  // The manifest as Verify returns it for envelope(): Identity set.
  clientdist::Manifest verifiedManifest() const;
  // The compact JSON that gets signed.
  std::string payload() const;
  // sha256Hex(payload()).
  std::string identity() const;
  // Digest -> bytes for every chunk of every file.
  const std::map<std::string, std::string>& chunks() const { return chunks_; }
  // Path -> whole file content.
  const std::map<std::string, std::string>& contents() const { return contents_; }
  // {"payload":"<b64>","signature":"<b64>"} over payload().
  std::string envelope(const TestSigner& signer) const;

 private:
  clientdist::Manifest manifest_;
  std::map<std::string, std::string> chunks_;
  std::map<std::string, std::string> contents_;
};

// An envelope for any payload bytes, valid JSON or not, so tests can sign
// hand-made or malformed manifests.
std::string signEnvelope(const TestSigner& signer, std::string_view payload);
// The envelope text for raw payload and signature bytes (no signing).
std::string envelopeOf(std::string_view payload, std::string_view signature);

// n bytes that repeat nowhere (hashes of seed and a counter), so no two
// chunks of a test release share a digest by accident.
std::string noise(size_t n, std::string_view seed);

// What every download run must leave in the chunk cache at dir: no temporary
// .part file, and no cached chunk whose bytes are not its digest's. Records
// test failures.
void expectChunkCacheClean(const std::string& dir);

// n cheap pseudo-random bytes for bulk test data; different seeds give
// different bytes, so a mixed-up chunk or object shows.
std::string pattern(size_t n, unsigned seed);

}  // namespace testsupport
