// Release documents: the signed manifest envelope (first byte 0, nothing may
// verify), its payload as the engine reads it once the signature holds (1),
// and the release status (2). A manifest or status that reads and passes
// its rules must encode to a document that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "clientdist/manifest.h"
#include "clientdist/manifest_read.h"
#include "clientdist/release_status.h"
#include "fuzz_input.h"
#include "fuzz_key.h"

namespace {

using fuzzing::fault;

const base::json::ReadOptions kStrict{base::json::Mode::strict, "unexpected trailing JSON data"};

void payload(std::string_view bytes) {
  auto m = base::json::decode<clientdist::Manifest>(bytes, kStrict);
  // Verify reads with the quick reader first: whatever it reads, the binder
  // must read the same.
  if (auto quick = clientdist::quickManifest(bytes)) {
    fuzzing::reached("quick manifest");
    if (!m || !(*quick == *m)) fault("the quick manifest reader disagrees with the binder");
  }
  if (!m || clientdist::Validate(*m)) return;
  fuzzing::reached("valid manifest");
  std::string once = base::json::encode(*m);
  auto again = base::json::decode<clientdist::Manifest>(once, kStrict);
  if (!again || !(*again == *m)) fault("an encoded manifest reads as another manifest");
  if (clientdist::Validate(*again)) fault("an encoded valid manifest is no longer valid");
  m->Identity = std::string(64, 'a');
  auto admitted = clientdist::installManifest(*m);
  if (!admitted || !(*admitted == *m)) fault("a valid manifest with an identity is not admitted");
}

void envelope(std::string_view bytes) {
  if (clientdist::Verify(bytes, fuzzing::verifyKey()))
    fault("a release manifest without a valid signature was accepted");
  // The payload reader is otherwise reached only past the signature check.
  auto env = base::json::decode<clientdist::envelope>(bytes, kStrict);
  auto quick = clientdist::quickEnvelope(bytes);
  if (quick) fuzzing::reached("quick envelope");
  if (!env) {
    if (quick) fault("the quick envelope reader read what the binder refuses");
    return;
  }
  auto signature = base::base64Decode(env->Signature);
  auto decoded = base::base64Decode(env->Payload);
  if (quick &&
      (!signature || !decoded || quick->payload != *decoded || quick->signature != *signature))
    fault("the quick envelope reader disagrees with the binder");
  if (decoded && signature) payload(*decoded);
}

void status(std::string_view bytes) {
  auto s = clientdist::ParseStatus(bytes);
  if (!s) return;
  fuzzing::reached("status read");
  if (!clientdist::IsDigest(s->Release)) fault("a status without a release digest was accepted");
  auto again = clientdist::ParseStatus(base::json::encode(*s));
  if (!again || !(*again == *s)) fault("an encoded status reads as another status");
  for (std::string_view release : {std::string_view(s->Release), std::string_view("x")}) {
    int login = s->LoginCode(release), admission = s->AdmissionCode(release);
    for (int code : {login, admission})
      if (code != 200 && code != 426 && code != 503) fault("a status code outside 200/426/503");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  auto [which, rest] = fuzzing::pick(bytes, size, 3);
  switch (which) {
    case 0:
      envelope(rest);
      break;
    case 1:
      payload(rest);
      break;
    default:
      status(rest);
      break;
  }
  return 0;
}
