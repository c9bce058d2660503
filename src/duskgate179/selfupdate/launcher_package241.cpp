#include "duskgate179/selfupdate/launcher_package241.h"

#include <vector>

#include "base/crypto.h"
#include "duskgate179/control/korrin_pair.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/path.h"

namespace duskgate {

base::Error verifyNativeLauncherPackage241(std::string_view path,
                                           const launchercontrol210::Update& update) {
  if (base::Error err = securePath210(path)) return err;
  auto fd =
      platform::openPath(platform::cleanPath(path), platform::kReadOnly | platform::kNonBlock);
  if (!fd) return fd.error();
  auto st = platform::statFd(*fd);
  if (!st || !st->isRegular() || st->size != update.Size) return errPackageSize;
  // Size + 1 bytes at most, so a file grown meanwhile is no match.
  base::Sha256 hash;
  std::vector<char> buf(1 << 20);
  int64_t read = 0;
  while (read <= update.Size) {
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), update.Size + 1 - read));
    auto n = platform::readSome(*fd, std::span<char>(buf.data(), want));
    if (!n) return errPackageDigest;
    if (*n == 0) break;
    hash.update(buf.data(), *n);
    read += int64_t(*n);
  }
  if (read != update.Size || base::sha256Hex(hash.finish()) != update.SHA256)
    return errPackageDigest;
  if (switchOn(buildSettings().korrinEdition)) return verifyKorrinMarker(path);
  return {};
}

base::Error verifyHeldLauncherPackage241(const HeldUpdateFile& file, std::string_view path,
                                         const launchercontrol210::Update& update) {
  if (file.status.size != update.Size) return errPackageSize;
  if (file.digest != update.SHA256) return errPackageDigest;
  if (switchOn(buildSettings().korrinEdition)) return verifyKorrinMarker(path);
  return {};
}

}  // namespace duskgate
