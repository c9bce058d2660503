// The operator's release tool: key pairs, a folder turned into a signed
// release laid out as the download routes serve it, and other documents
// signed the same way. Tests and the demo use it to make their fixtures.
// Every function blocks on the file system; none keeps state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clientdist/manifest.h"
#include "publish/signed_documents.h"

namespace publish {

inline constexpr int64_t kDefaultChunkSize = 4 * 1024 * 1024;

// The first line of each key file, naming what it holds: a public key put
// where a private one belongs must be refused, and the 64 hex characters
// that follow look the same in both.
inline constexpr std::string_view kPrivateKeyKind = "duskgate179 ed25519 private key";
inline constexpr std::string_view kPublicKeyKind = "duskgate179 ed25519 public key";

// Makes an Ed25519 key pair. privatePath gets kPrivateKeyKind, a newline, the
// 32-byte seed as 64 hex characters and a newline, created exclusively with
// mode 0600; publicPath gets kPublicKeyKind and the public key the same way
// (mode 0644). Neither file is ever overwritten: one that exists fails with
// "<path> exists; refusing to overwrite it" (EEXIST in its cause), and a
// private key already written is removed again when the public one cannot be
// made. Other errors: the system call's, or the key generation's.
base::Error keygen(std::string_view privatePath, std::string_view publicPath);

// The 32-byte seed held by a private key file that keygen wrote (the final
// newline may be missing). Errors: the open or read error; "<path> holds a
// public key; ..." for a public key file; "<path> does not say which key it
// holds; ..." for a file of bare hex, as keygen wrote before key files named
// their kind (it tells how to make a new pair); else "invalid private key
// file <path>".
base::Result<std::string> readPrivateKey(std::string_view path);

// The 32-byte public key held by a public key file that keygen wrote; the
// errors mirror readPrivateKey's ("invalid public key file <path>").
base::Result<std::string> readPublicKey(std::string_view path);

// {"payload":"<base64 of payload>","signature":"<base64 of the Ed25519
// signature of payload>"}, signed with the 32-byte seed. Fails only for a
// seed that is not 32 bytes.
base::Result<std::string> envelope(std::string_view seed, std::string_view payload);

struct ReleaseOptions {
  std::string seed;     // 32-byte private key
  std::string source;   // the folder to publish
  std::string out;      // the route folder; made when missing (its parent must exist)
  std::string version;  // shown to players: 1 to 64 of A-Z a-z 0-9 . _ -
  std::string entry;    // the executable, relative to source, "/"-separated
  int64_t chunkSize = kDefaultChunkSize;  // 1 to clientdist::kMaxChunkSize
  std::string notice;                     // at most 512 bytes of UTF-8
  bool preDownload = true;
  bool login = true;
  bool admission = true;
};

// Publishes the regular files under opts.source (sorted by path bytes, empty
// folders ignored) as one release and returns its manifest with Identity set.
// Writes, under opts.out:
//   chunks/<digest>             every distinct chunk once; one already there
//                               with the right content is kept as it is
//   manifests/<identity>.json   the signed envelope of the compact manifest
//   status.json                 the release status naming this release
// each to a temporary name renamed into place, status.json last. A file that
// already holds exactly the bytes it would get is left untouched, so
// publishing the same folder twice changes nothing.
//
// Nothing is written until the whole folder has been read and the manifest
// checked. Errors: a bad option ("invalid chunk size ...", "invalid version
// ...", "invalid entry ...", "invalid status notice ..."); a symbolic link or
// special file in the source, named; more files, chunks or path bytes than a
// release may hold; "release entry point missing" and Validate's other errors
// unchanged; a signed manifest above clientdist::kMaxEnvelopeSize; "source file
// <path> changed while publishing"; any system call's error.
base::Result<clientdist::Manifest> publishRelease(const ReleaseOptions& opts);

// Writes the envelope of payloadPath's bytes (at most
// clientdist::kMaxEnvelopeSize) to outPath through a temporary name, mode
// 0644. Errors: the file system's, "<path> is larger than <limit> bytes".
base::Error signFile(std::string_view seed, std::string_view payloadPath, std::string_view outPath);

// Writes signDocument(kind, seed, payload, now) of payloadPath's bytes to
// outPath through a temporary name, mode 0644; the current time judges the
// document's lifetime. Errors: the file system's, signDocument's.
base::Error signDocumentFile(DocumentKind kind, std::string_view seed, std::string_view payloadPath,
                             std::string_view outPath);

}  // namespace publish
