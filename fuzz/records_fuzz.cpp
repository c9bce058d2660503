// The records an install root keeps about itself, read through their real
// readers from a scratch root: the first byte picks the install receipt,
// the release lineage, an owner manifest (through the reclaim of recorded
// stages), or one of the protected records (the delta journal, the
// previous-release record, a seal list). Protected records are sealed here
// with the user's key so the fuzzer reaches the envelope and its data; the
// text "$ROOT" in the input stands for the root's path, which the envelope
// must name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "clientdist/cleanup.h"
#include "clientdist/delta_journal.h"
#include "clientdist/install_store.h"
#include "clientdist/lineage.h"
#include "clientdist/manifest.h"
#include "clientdist/receipt.h"
#include "clientdist/seals.h"
#include "fuzz_input.h"
#include "fuzz_key.h"
#include "platform/files.h"

namespace {

using fuzzing::fault;
namespace fs = std::filesystem;

const std::string kIdentity(64, 'c');
const std::string kStage = ".staging/" + kIdentity + "-0123456789abcdef0123456789abcdef";
const std::string kOwner = kStage + ".owner";
// A name no manifest path can take ("~" is refused): the reclaim must
// never delete it.
const std::string kForeign = kStage + "/keep~";

clientdist::installStore& root() {
  static clientdist::installStore store = [] {
    fuzzing::confineHome();
    auto s = clientdist::openInstallStore(fuzzing::scratchFolder() + "/root", true);
    if (!s || clientdist::makeEngineFolders(*s)) fault("cannot open the scratch install root");
    return std::move(*s);
  }();
  return store;
}

void must(const base::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    fault("fuzz setup failed");
  }
}

void receipt(std::string_view bytes) {
  const auto& store = root();
  const std::string rel = ".ready/" + kIdentity + ".json";
  must(clientdist::writeReadyFile(store, rel, bytes), "write receipt");
  auto r = clientdist::readReceipt(store, kIdentity);
  (void)clientdist::intactReceipt(store, base::Context::background(), kIdentity);
  (void)platform::unlinkAt(store.r, rel);
  if (!r) return;
  fuzzing::reached("receipt read");
  if (!r->seals.empty()) fault("a receipt file gave seals");
  auto again = base::json::decode<clientdist::installReceipt>(base::json::encode(*r));
  if (!again || !(*again == *r)) fault("an encoded receipt reads as another receipt");
  if (auto m = clientdist::receiptRelease(kIdentity, *r)) {
    fuzzing::reached("receipt release");
    if (m->Identity != kIdentity || m->Files.size() != r->Files.size() ||
        !clientdist::ValidPath(m->Entry))
      fault("a receipt's release breaks its own rules");
  }
}

void lineage(std::string_view bytes) {
  const auto& store = root();
  const std::string rel = ".ready/.release-lineage";
  must(clientdist::writeReadyFile(store, rel, bytes), "write lineage");
  auto l = clientdist::readReleaseLineage(store);
  (void)platform::unlinkAt(store.r, rel);
  if (!l) return;
  fuzzing::reached("lineage read");
  if (!clientdist::IsDigest(l->Current) ||
      (!l->Previous.empty() && !clientdist::IsDigest(l->Previous)))
    fault("a lineage that breaks its rules was read");
}

void ownerManifest(std::string_view bytes) {
  const auto& store = root();
  const fs::path abs = store.abs;
  fs::create_directories(abs / kStage);
  fuzzing::putFile(abs / kForeign, "not listed");
  fuzzing::putFile(abs / kOwner, bytes);
  (void)clientdist::reclaimRecordedStages(store, base::Context::background());
  if (!fs::exists(abs / kForeign)) fault("the reclaim deleted a file no manifest lists");
  // The reclaim removes an owner manifest only once it has read as a valid
  // manifest.
  auto m = base::json::decode<clientdist::Manifest>(bytes, {base::json::Mode::lenient});
  if (!fs::exists(abs / kOwner)) fuzzing::reached("owner manifest reclaimed");
  if (!fs::exists(abs / kOwner) && (!m || clientdist::Validate(*m)))
    fault("an owner manifest that is not a valid manifest was acted on");
  std::error_code ignored;
  fs::remove_all(abs / ".staging", ignored);
  fs::create_directories(abs / ".staging");
}

// The input as protected record content, "$ROOT" standing for the root.
std::string withRoot(std::string_view bytes) {
  std::string out(bytes);
  for (size_t at = out.find("$ROOT"); at != std::string::npos; at = out.find("$ROOT", at))
    out.replace(at, 5, root().abs), at += root().abs.size();
  return out;
}

// Seals plain as the record at rel; false when there is nothing to seal.
bool placeProtected(std::string_view rel, std::string_view plain) {
  auto sealed = clientdist::sealDPAPI(clientdist::kProtectProcedure, plain);
  if (!sealed) return false;
  must(clientdist::writeReadyFile(root(), rel, *sealed), "write protected record");
  return true;
}

void protectedRecord(unsigned kind, std::string_view bytes) {
  const auto& store = root();
  const std::string plain = withRoot(bytes);
  const std::string rel = kind == 0   ? std::string(clientdist::kDeltaPendingPath)
                          : kind == 1 ? std::string(clientdist::kDeltaPreviousPath)
                                      : clientdist::verifiedSealListPath(kIdentity);
  if (!placeProtected(rel, plain)) return;
  if (auto data = clientdist::readDeltaEnvelope(store, rel)) {
    fuzzing::reached("protected record opened");
    base::Error err =
        base::json::parseDocument(*data, {}, false, [](base::json::Value& v) { return v.skip(); });
    if (err) fault("a protected record's data is not one JSON value");
  }
  switch (kind) {
    case 0: {
      clientdist::deltaJournal j;
      if (!clientdist::readDeltaRecord(store, rel, j)) fuzzing::reached("journal read");
      break;
    }
    case 1: {
      std::string prior = clientdist::deltaPrevious(store, kIdentity);
      if (!prior.empty()) fuzzing::reached("previous release read");
      if (!prior.empty() && !clientdist::IsDigest(prior)) fault("a previous release is no digest");
      break;
    }
    default: {
      auto seals = clientdist::readVerifiedSeals(store, kIdentity);
      if (seals) fuzzing::reached("seal list read");
      if (seals && seals->size() > clientdist::kMaxVerifiedSeals) fault("too many seals were read");
      break;
    }
  }
  (void)platform::unlinkAt(store.r, rel);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  auto [which, rest] = fuzzing::pick(bytes, size, 6);
  switch (which) {
    case 0:
      receipt(rest);
      break;
    case 1:
      lineage(rest);
      break;
    case 2:
      ownerManifest(rest);
      break;
    default:
      protectedRecord(which - 3, rest);
      break;
  }
  return 0;
}
