/*
 * Turns a small JSON document into a checked release status and answers, as HTTP status codes,
 * whether a given release may log in or enter the game.
 */
#include "clientdist/release_status.h"

#include "base/text.h"
#include "clientdist/manifest.h"

namespace clientdist {

namespace {

int gateCode(bool open, std::string_view current, std::string_view release) {
  if (!open) return 503;
  return release == current ? 200 : 426;
}

}  // namespace

int Status::LoginCode(std::string_view release) const { return gateCode(Login, Release, release); }

int Status::AdmissionCode(std::string_view release) const {
  return gateCode(Admission, Release, release);
}

base::Result<Status> ParseStatus(std::string_view data) {
  if (data.size() > kMaxStatusSize) return base::newError("release status exceeds size limit");
  const base::json::ReadOptions strict{base::json::Mode::strict, "unexpected trailing JSON data"};
  base::Result<Status> s = base::json::decode<Status>(data, strict);
  if (!s) return s.error();
  // The notice limit counts bytes, not characters: 170 characters of three bytes each take 510 and
  // pass, 171 take 513 and are refused.
  if (!IsDigest(s->Release) || s->Notice.size() > kMaxNoticeBytes || !base::validUTF8(s->Notice))
    return base::newError("invalid release identity or notice");
  return s;
}

}  // namespace clientdist
