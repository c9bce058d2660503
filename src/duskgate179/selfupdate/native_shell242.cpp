// The native-shell update's checks that need no process: the pinned key,
// the policy, the failed-update marker, the target path and the engine the
// shell carries.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "duskgate179/control/korrin_pair.h"
#include "duskgate179/control/three_routes251.h"
#include "duskgate179/selfupdate/native_update242.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/errors.h"
#include "platform/path.h"
#include "platform/resources.h"

namespace duskgate {
namespace {

// The text compared is a decimal sequence, a space, a digest and a newline: with a 20-digit number
// and 64 hex digits that is 86 bytes. A file longer than this limit therefore can't match, and
// reading further would change nothing.
constexpr size_t kFailedMarkerReadLimit = 128;
constexpr uint64_t kEngineCopyPiece = 1048576;

base::Time now() { return base::Time::fromSystem(std::chrono::system_clock::now()); }

}  // namespace

// Returns the raw 32 bytes decoded from the built-in key, not from keyText, which only has to
// equal it apart from letter case. A built-in key that isn't 64 hex digits gives errNativeKey.
base::Result<std::string> nativeUpdateKey242(std::string_view keyText) {
  const std::string& builtin = buildSettings().builtinControlKey;
  auto key = base::hexDecode(builtin);
  if (!key || key->size() != 32 || !base::equalFoldASCII(keyText, builtin)) return errNativeKey;
  return *key;
}

base::Result<launchercontrol210::Document> nativeUpdatePolicy242(std::string_view envelope,
                                                                 std::string_view key,
                                                                 std::string_view official) {
  auto doc = launchercontrol210::ParseAndVerify(envelope, key, now());
  if (!doc) return doc.error();
  // Success implies a Launcher entry, which callers dereference without a test of their own.
  if (!doc->Launcher || !validNativeEnvelope251(*doc)) return errNativePolicy;
  if (switchOn(buildSettings().korrinEdition)) {
    auto officialDoc = launchercontrol210::ParseAndVerify(official, key, now());
    // validateKorrinPair returns an error, so a true value means the two documents don't fit
    // together.
    if (!officialDoc || validateKorrinPair(*officialDoc, *doc)) return errKorrinMismatch;
  }
  return doc;
}

// restoreIn writes this text and nativeUpdateFailed242 compares it byte for byte, so a changed
// format would leave markers already on disk unrecognised.
std::string nativeUpdateFailedText242(const launchercontrol210::Update& update) {
  return fmt::format("{} {}\n", update.Sequence, update.SHA256);
}

bool nativeUpdateFailed242(const launcherConfig& config) {
  if (!config.controlUpdate210 || !platform::isAbsolutePath(config.desktopLauncher)) return false;
  const std::string marker =
      platform::cleanPath(config.desktopLauncher) + std::string(kNativeUpdateFailedSuffix);
  // A marker that is absent, refused or unreadable counts as no earlier failure; only the exact
  // sequence and digest on offer block the update.
  if (securePath210(marker)) return false;
  auto fd = platform::openPath(marker, platform::kReadOnly | platform::kNonBlock);
  if (!fd) return false;
  auto bytes = platform::readUpTo(*fd, kFailedMarkerReadLimit);
  return bytes && *bytes == nativeUpdateFailedText242(*config.controlUpdate210);
}

base::Error secureNativeUpdateTarget242(std::string_view path) {
  // The length is tested first because size() - 4 would wrap for a shorter path and substr would
  // throw.
  const bool exe = path.size() >= 4 && base::equalFoldASCII(path.substr(path.size() - 4), ".exe");
  if (!platform::isAbsolutePath(path) || path.rfind("\\\\", 0) == 0 || !exe) return errNativeTarget;
  return securePath210(path);
}

bool hasNativeUpdateMarker242(std::string_view stage, std::string_view name,
                              std::string_view expected) {
  const std::string path = platform::joinPath(stage, name);
  if (securePath210(path)) return false;
  auto fd = platform::openPath(path, platform::kReadOnly | platform::kNonBlock);
  if (!fd) return false;
  // One byte more than expected is requested, so a file that merely starts with the text compares
  // unequal: for 64 characters, up to 65 are read.
  auto bytes = platform::readUpTo(*fd, expected.size() + 1);
  return bytes && *bytes == expected;
}

base::Error verifyNativeShellEngine242(std::string_view shellPath,
                                       std::string_view expectedDigest) {
  // 1. Read as data: the shell is never loaded or run.
  auto image = platform::ResourceImage::open(shellPath);
  if (!image) return image.error();
  // 2.
  if (switchOn(buildSettings().korrinEdition) && !hasKorrinMarker(*image)) return errKorrinMismatch;
  // 3.
  auto span = image->find(
      platform::resourceSectionName(platform::kResourceTypeRcdata, kNativeEngineResource));
  // Two layers are told apart here: a failed lookup is a load error, while a lookup that worked
  // but found nothing means the shell carries no engine.
  if (!span) return errEngineLoad;
  if (!*span) return errEngineMissing;
  const platform::ResourceSpan whole = **span;
  if (whole.size < 1 || whole.size > uint64_t(kMaxUpdateFileBytes)) return errEngineSize;
  // 4, 5.
  base::Sha256 hash;
  std::string piece;
  for (uint64_t done = 0; done < whole.size;) {
    // The last piece is cut to what remains: 2.5 MiB is hashed as 1, 1 and 0.5 MiB.
    const uint64_t n = std::min(kEngineCopyPiece, whole.size - done);
    if (!image->readExact({whole.offset + done, n}, piece) || piece.size() != n)
      return errEngineRead;
    hash.update(piece);
    done += n;
  }
  if (base::sha256Hex(hash.finish()) != expectedDigest) return errEngineMismatch;
  return {};
}

}  // namespace duskgate
