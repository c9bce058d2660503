/*
 * Builds a manifest together with the bytes it describes and wraps it in a signed envelope.
 * addFile cuts content into pieces for addFileChunks, which records sizes and digests in
 * manifest_, chunk bytes in chunks_ by digest and whole files in contents_ by path. payload
 * encodes the manifest as it stands at the call, and identity and envelope both work from that
 * encoding, so finish all changes before using either.
 */
#include "support/manifest_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "clientdist/install_store.h"

namespace testsupport {

ManifestBuilder& ManifestBuilder::version(std::string v) {
  manifest_.Version = std::move(v);
  return *this;
}

ManifestBuilder& ManifestBuilder::entry(std::string path) {
  manifest_.Entry = std::move(path);
  return *this;
}

ManifestBuilder& ManifestBuilder::addFile(std::string path, std::string_view content,
                                          size_t chunkSize) {
  // A chunk size of zero would keep the loop from advancing. Ten bytes with size 4 become pieces
  // of 4, 4 and 2; empty content has no chunks.
  chunkSize = std::max<size_t>(chunkSize, 1);
  std::vector<std::string> pieces;
  for (size_t at = 0; at < content.size(); at += chunkSize)
    pieces.emplace_back(content.substr(at, chunkSize));
  return addFileChunks(std::move(path), pieces);
}

ManifestBuilder& ManifestBuilder::addFileChunks(std::string path,
                                                const std::vector<std::string>& chunks) {
  clientdist::File f;
  f.Path = path;
  std::string content;
  for (const std::string& bytes : chunks) {
    clientdist::Chunk c{.Size = int64_t(bytes.size()), .SHA256 = base::sha256Hex(bytes)};
    chunks_.emplace(c.SHA256.hex(), bytes);
    f.Chunks.push_back(std::move(c));
    content += bytes;
  }
  f.Size = int64_t(content.size());
  f.SHA256 = base::sha256Hex(content);
  contents_.insert_or_assign(std::move(path), std::move(content));
  manifest_.Files.push_back(std::move(f));
  return *this;
}

clientdist::Manifest ManifestBuilder::verifiedManifest() const {
  clientdist::Manifest m = manifest_;
  // Set on the copy only: the identity is the hash of manifest_'s encoding, so storing it there
  // could change what is hashed.
  m.Identity = identity();
  return m;
}

std::string ManifestBuilder::payload() const { return base::json::encode(manifest_); }

std::string ManifestBuilder::identity() const { return base::sha256Hex(payload()); }

std::string ManifestBuilder::envelope(const TestSigner& signer) const {
  return signEnvelope(signer, payload());
}

std::string signEnvelope(const TestSigner& signer, std::string_view payload) {
  return envelopeOf(payload, signer.sign(payload));
}

std::string envelopeOf(std::string_view payload, std::string_view signature) {
  // base64 needs no JSON escaping.
  return "{\"payload\":\"" + base::base64Encode(payload) + "\",\"signature\":\"" +
         base::base64Encode(signature) + "\"}";
}

std::string noise(size_t n, std::string_view seed) {
  std::string out;
  // Each round adds a 32-byte digest, so 300 bytes take ten rounds, 320 bytes, and the resize cuts
  // the surplus.
  for (int i = 0; out.size() < n; ++i) {
    base::Digest256 d = base::sha256(fmt::format("{}/{}", seed, i));
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  out.resize(n);
  return out;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    // Unsigned arithmetic wraps modulo 2^32. The top byte is used because the low bits of such a
    // generator repeat after short periods.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

void expectChunkCacheClean(const std::string& dir) {
  // With ec given, a directory that cannot be opened yields no entries instead of throwing, so a
  // missing cache passes.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename();
    EXPECT_FALSE(name.starts_with(clientdist::kPartPrefix)) << name;
    if (clientdist::IsDigest(name)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(base::sha256Hex(bytes), name);
    }
  }
}

}  // namespace testsupport
