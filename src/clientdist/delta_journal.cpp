// Protected records under .ready: the sealed envelope, its reader and the
// previous-release lookup.
#include "clientdist/delta_journal.h"

#include <algorithm>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "platform/protect.h"

namespace clientdist {
namespace {

// The data protection stand-in binds a purpose; one fixed purpose keeps the
// Windows shape, where the envelope alone carries root and record name.
constexpr std::string_view kProtectPurpose = "clientdist protected record";

bool inLimit(size_t n) { return n >= 1 && n <= kMaxDeltaRecordSize; }

constexpr std::string_view kHexRootPrefix = "hex:";

}  // namespace

std::string recordRoot(std::string_view abs) {
  // Linux allows any bytes in a name, but JSON text turns invalid UTF-8 into
  // U+FFFD, after which the record would name another root.
  if (base::validUTF8(abs)) return std::string(abs);
  return std::string(kHexRootPrefix) + base::hexEncode(abs);
}

base::Result<std::string> sealDPAPI(std::string_view procedure, std::string_view data) {
  if (!inLimit(data.size())) return base::newError("invalid package seal size");
  base::Result<std::string> out = std::string();
  if (procedure == kProtectProcedure)
    out = platform::protectData(data, kProtectPurpose);
  else if (procedure == kUnprotectProcedure)
    out = platform::unprotectData(data, kProtectPurpose);
  else
    return base::errorf("data protection procedure not found: {}", procedure);
  if (!out) return out.error();
  if (out->empty()) return base::newError("empty DPAPI output");
  if (out->size() > kMaxDeltaRecordSize) return base::newError("invalid DPAPI output size");
  return out;
}

base::Error writeDeltaEnvelope(const installStore& store, std::string_view rel,
                               std::string_view data) {
  deltaEnvelope env{recordRoot(store.abs), std::string(rel), base::json::Raw{std::string(data)}};
  auto sealed = sealDPAPI(kProtectProcedure, base::json::encode(env));
  if (!sealed) return sealed.error();
  // writeReadyFile syncs the file and .ready before returning, so the record
  // never vouches for moves a power cut could still undo.
  return writeReadyFile(store, rel, *sealed);
}

base::Result<std::string> readDeltaEnvelope(const installStore& store, std::string_view rel) {
  auto opened = store.openRegular(rel, platform::kReadOnly, 0);
  if (!opened) return opened.error();
  if (!inLimit(static_cast<size_t>(std::max<int64_t>(opened->Stamp.Size, 0))))
    return base::newError("invalid delta record size");
  auto sealed = platform::readUpTo(opened->File, kMaxDeltaRecordSize + 1);
  opened->File.reset();
  if (!sealed) return sealed.error();
  auto plain = sealDPAPI(kUnprotectProcedure, *sealed);
  if (!plain) return plain.error();
  deltaEnvelope env;
  base::Error bad =
      base::json::decodeInto(*plain, env, base::json::ReadOptions{base::json::Mode::lenient});
  if (bad || env.Root != recordRoot(store.abs) || env.Purpose != rel)
    return base::newError("invalid delta record identity");
  if (env.Data.bytes.empty()) return std::string("null");
  return std::move(env.Data.bytes);
}

std::string deltaPrevious(const installStore& store, std::string_view identity) {
  DeltaPreviousRecord rec;
  if (readDeltaRecord(store, kDeltaPreviousPath, rec)) return "";
  if (rec.Current != identity || !IsDigest(rec.Prior)) return "";
  return rec.Prior;
}

}  // namespace clientdist
