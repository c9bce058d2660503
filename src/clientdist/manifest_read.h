// Quick readers for the two documents Verify reads, in the forms a publisher
// writes. A manifest holds a hundred thousand digests, and the envelope one
// 20 MiB base64 string; the general JSON binder copies the input and builds a
// document before binding a field. These read the bytes where they lie.
//
// Each gives exactly what the binder gives in strict mode for the same bytes,
// or nothing when the bytes use a form it does not read (a null, a duplicate
// or escaped key, a surrogate escape, a fraction) or are not a document the
// binder accepts. The caller then reads them with the binder, which words
// every refusal. Pure functions; nothing here blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "clientdist/manifest.h"

namespace clientdist {

// The decoded members of an envelope.
struct SignedBytes {
  std::string payload;
  std::string signature;
};

// The envelope's members, base64-decoded straight from the envelope's bytes
// into one buffer each; nothing when the envelope or its base64 is anything
// but plain.
std::optional<SignedBytes> quickEnvelope(std::string_view bytes);

// The manifest the binder reads from payload; nothing when unsure.
std::optional<Manifest> quickManifest(std::string_view payload);

}  // namespace clientdist
