/*
 * Reads a signed release manifest from the folder beside a portable launcher and accepts it only
 * after checks of file type, size, signature and identity, in that order. The status lookup can
 * try this local copy before the network routes.
 */
#include "duskgate179/startup/portable194.h"

#include "clientdist/manifest.h"
#include "duskgate179/launcher.h"
#include "platform/files.h"
#include "platform/path.h"

namespace duskgate {

namespace {

constexpr std::string_view kUnavailable = "本機可攜清單不可用";
constexpr std::string_view kInvalidFile = "本機可攜清單檔案無效";
constexpr std::string_view kInvalidSize = "本機可攜清單大小無效";
constexpr std::string_view kMismatch = "本機可攜清單與伺服器版本不一致";

base::Error fail(std::string_view text) { return base::newError(std::string(text)); }

}  // namespace

net::ClientOptions portableNoDownload194() {
  net::ClientOptions o;
  o.refuseAll = base::newError("目前未開放客戶端下載，只能校驗已有客戶端檔案");
  return o;
}

base::Result<releaseEnvelope229> launcher::portableManifest194(const std::string& identity) const {
  // The identity becomes part of a file name below, so it must pass the digest check before a path
  // is built from it.
  if (!cfg.Portable || !platform::isAbsolutePath(cfg.portableBase) ||
      !clientdist::IsDigest(identity))
    return fail(kUnavailable);
  auto root = platform::openPath(cfg.portableBase, platform::kDirectory | platform::kPathOnly);
  if (!root) return root.error();
  // Non-blocking, so a FIFO planted there is refused below instead of
  // hanging the open.
  auto file = platform::openBeneath(*root, "manifests/" + identity + ".json",
                                    platform::kReadOnly | platform::kNonBlock);
  if (!file) return file.error();
  auto st = platform::statFd(*file);
  if (!st || !st->isRegular() || st->size < 0 ||
      static_cast<uint64_t>(st->size) > kPortableManifestLimit)
    return fail(kInvalidFile);
  // The file can grow after statFd, so the read has its own cap; the one extra byte shows that the
  // limit was passed.
  auto raw = platform::readUpTo(*file, kPortableManifestLimit + 1);
  if (!raw || raw->size() > kPortableManifestLimit) return fail(kInvalidSize);
  auto m = clientdist::Verify(*raw, cfg.releaseKey);
  if (!m) return m.error();
  // The signature does not say which release the file name promised, so a validly signed manifest
  // stored under another identity is refused here.
  if (m->Identity != identity) return fail(kMismatch);
  return releaseEnvelope229{std::make_shared<const clientdist::Manifest>(std::move(*m)),
                            std::move(*raw)};
}

base::Result<releaseEnvelope229> launcher::fetchManifestForStatus194(
    const base::Context& ctx, const std::string& identity, const std::vector<std::string>& routes,
    bool portableFirst) const {
  // A local failure of whatever kind is dropped here, and the network routes are tried instead.
  if (portableFirst) {
    if (auto local = portableManifest194(identity)) return local;
  }
  return fetchManifest(ctx, identity, routes);
}

}  // namespace duskgate
