/*
 * Obtains, checks and stores the partner policy that belongs to an official launcher update, and
 * checks executables for the partner marker. Selection calls the fetch, which asks three routes at
 * once, verifies each answer, pairs it with the official document and stores the agreed bytes
 * before returning them. Selection then writes the outcome into the launcher configuration. The
 * stored copy is what stops a later run from accepting a lower sequence or revision.
 */
#include "duskgate179/control/korrin_pair.h"

#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "duskgate179/control/three_routes251.h"
#include "duskgate179/selfupdate/vhm_policy241.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/files.h"

namespace duskgate {
namespace {

using launchercontrol210::Document;
using launchercontrol210::Envelope;
using launchercontrol210::Update;

constexpr int kRouteCount = 3;

const std::string& markerTag() { return buildSettings().korrinMarkerTag; }

base::Time now() { return base::Time::fromSystem(std::chrono::system_clock::now()); }

// Steps 1-3 of the pair rules: mode, both updates present and allowed, and
// the fields the two updates must share.
bool updatesAgree(const Document& official, const Document& partner) {
  // Presence is tested first because the dereferences below, and those in partnerBound, rely on
  // both updates being there.
  if (!threeUpdates251() || !official.Launcher || !partner.Launcher) return false;
  if (validateActivePolicy251(official) || validateActivePolicy251(partner)) return false;
  const Update& o = *official.Launcher;
  const Update& k = *partner.Launcher;
  return o.Sequence == k.Sequence && o.Version == k.Version && o.Required == k.Required &&
         isLauncherDigest241(o.SHA256) && isLauncherDigest241(k.SHA256);
}

// Steps 4-5: the partner update names its own executable and binds it to
// the official digest through the notice.
bool partnerBound(const Document& official, const Document& partner) {
  const Update& o = *official.Launcher;
  const Update& k = *partner.Launcher;
  // A build whose marker tag is not exactly 15 bytes long can pair with no partner policy at all.
  if (o.SHA256 == k.SHA256 || markerTag().size() != kKorrinMarkerBytes) return false;
  if (partner.Notice != markerTag() + " " + o.SHA256) return false;
  // The address is rebuilt and compared whole. Sequence 7 with a digest starting 0123456789ab must
  // end in "/launchers/VHM-Korrin-7-0123456789ab.exe".
  std::string url = routeRoot(1) + "/launchers/VHM-Korrin-" + std::to_string(k.Sequence) + "-" +
                    k.SHA256.substr(0, 12) + ".exe";
  return k.URL == url;
}

// The stored copy's issue time, read without checking anything else, so an
// expired copy can still be verified as of when it was issued.
std::optional<base::Time> storedIssuedAt(std::string_view stored) {
  const base::json::ReadOptions lenient{base::json::Mode::lenient, "trailing JSON"};
  Envelope env;
  if (base::json::decodeInto(stored, env, lenient)) return std::nullopt;
  Document d;
  if (base::json::decodeInto(env.Payload.bytes, d, lenient)) return std::nullopt;
  return d.IssuedAt;
}

// Three route fetches under one deadline; slot n holds route n+1's bytes, or
// nothing when its fetch failed.
std::array<std::optional<std::string>, kRouteCount> fetchFromRoutes(
    const base::Context& parent, const net::HttpsClient& client, uint64_t sequence,
    const KorrinFetchOptions& options) {
  base::Context ctx = parent.withTimeout(options.deadline);
  std::array<std::optional<std::string>, kRouteCount> answers;
  const std::string path = korrinPolicyPath(sequence);
  // jthread: started fetches are joined even if a later start throws, while
  // everything they use is still alive.
  std::array<std::jthread, kRouteCount> fetches;
  for (int i = 0; i < kRouteCount; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes just
    // its own slot, so the array needs no lock.
    fetches[size_t(i)] = std::jthread([&, i] {
      auto got = fetchControlContext241(ctx, client, routeRoot(i + 1) + path, kKorrinPolicyMaxBytes,
                                        options.limits);
      if (got) answers[size_t(i)] = std::move(*got);
    });
  }
  // The slots may be read only after these joins. Cancelling earlier would cut short fetches that
  // are still running.
  for (std::jthread& t : fetches) t.join();
  ctx.cancel();
  return answers;
}

}  // namespace

std::string korrinPolicyPath(uint64_t officialSequence) {
  return "/launcher/v2/korrin/" + std::to_string(officialSequence) + ".json";
}

base::Error validateKorrinPair(const Document& official, const Document& partner) {
  // The order matters: partnerBound dereferences both updates without testing them, and
  // updatesAgree has done so by then.
  if (!updatesAgree(official, partner) || !partnerBound(official, partner)) {
    return errKorrinMismatch;
  }
  return {};
}

base::Result<std::string> readKorrinPolicy(std::string_view path) {
  if (base::Error err = securePath210(path)) return err;
  // Without the non-blocking flag, opening a FIFO at this path could wait for a writer before the
  // regular-file test below is reached.
  auto fd = platform::openPath(path, platform::kReadOnly | platform::kNonBlock);
  if (!fd) return fd.error();
  auto st = platform::statFd(*fd);
  if (!st) return st.error();
  if (!st->isRegular() || st->size > int64_t(kKorrinPolicyMaxBytes)) return errKorrinMismatch;
  // The extra byte reveals an oversized file: 32768 bytes pass, while reading 32769 means the
  // limit was exceeded.
  auto bytes = platform::readUpTo(*fd, kKorrinPolicyMaxBytes + 1);
  if (!bytes) return bytes.error();
  // The file may have grown since the status was taken.
  if (bytes->size() > kKorrinPolicyMaxBytes) return errKorrinMismatch;
  return std::move(*bytes);
}

base::Error rememberKorrinPolicy(std::string_view path, std::string_view key,
                                 std::string_view bytes, const Document& partner) {
  auto stored = readKorrinPolicy(path);
  if (!stored) {
    // Absence alone counts as a first save. Another read error is returned, so a copy that could
    // not be read is not overwritten.
    if (platform::isNotFound(stored.error())) return saveControl210(path, bytes);
    return stored.error();
  }
  auto issuedAt = storedIssuedAt(*stored);
  if (!issuedAt) return errKorrinMismatch;
  auto previous = launchercontrol210::ParseAndVerify(*stored, key, *issuedAt);
  if (!previous || !previous->Launcher || !partner.Launcher) return errKorrinMismatch;
  // Neither number may fall, even if the other rises: with sequence 12 and revision 40 stored,
  // sequence 13 at revision 39 is refused.
  if (partner.Launcher->Sequence < previous->Launcher->Sequence ||
      partner.Revision < previous->Revision) {
    return errKorrinMismatch;
  }
  if (bytes == *stored) return {};
  // The bytes differ here, so an equal revision would mean two different policies under one
  // number. A replacement needs a higher revision, though its sequence may stay the same.
  if (partner.Revision == previous->Revision) return errKorrinMismatch;
  return saveControl210(path, bytes);
}

base::Result<KorrinUpdate> fetchKorrinUpdate(const base::Context& ctx,
                                             const net::HttpsClient& client, std::string_view key,
                                             std::string_view path, const Document& official,
                                             const KorrinFetchOptions& options) {
  auto current = currentLauncherSequence210();
  if (!threeUpdates251() || !official.Launcher || !current ||
      official.Launcher->Sequence <= *current) {
    return errKorrinMismatch;
  }
  auto answers = fetchFromRoutes(ctx, client, official.Launcher->Sequence, options);
  // Tests the caller's context, not the derived one with the deadline. When just the deadline runs
  // out, the answers that arrived in time are still considered.
  if (ctx.done()) return ctx.cause();

  // One reading of the clock serves all the answers, so identical bytes cannot be judged at
  // different times.
  const base::Time at = now();
  std::optional<KorrinUpdate> accepted;
  std::optional<Document> acceptedDoc;
  bool mismatch = false;
  for (const auto& answer : answers) {
    if (!answer) continue;
    auto doc = launchercontrol210::ParseAndVerify(*answer, key, at);
    if (!doc) continue;
    // A verified answer that disagrees vetoes the whole fetch, whereas an unverified one is
    // skipped. If routes 1 and 2 agree and route 3 returns other verified bytes, the result is
    // errKorrinMismatch; if route 3 merely fails, the pair is accepted. A single verified answer
    // is enough.
    if (validateKorrinPair(official, *doc) || (accepted && accepted->bytes != *answer)) {
      mismatch = true;
      continue;
    }
    if (!accepted) {
      // The update pointer is taken before the document is moved away on the next line.
      accepted = KorrinUpdate{*answer, doc->Launcher};
      acceptedDoc = std::move(*doc);
    }
  }
  if (!accepted || mismatch) return errKorrinMismatch;
  // Saving comes before returning, so an update that could not be recorded is not offered.
  if (base::Error err = rememberKorrinPolicy(path, key, accepted->bytes, *acceptedDoc)) return err;
  return std::move(*accepted);
}

void selectKorrinUpdate(const base::Context& ctx, launcherConfig& cfg,
                        const net::HttpsClient& client, std::string_view key, std::string_view path,
                        const Document& official, const KorrinFetchOptions& options) {
  auto got = fetchKorrinUpdate(ctx, client, key, path, official, options);
  if (got) {
    // The official envelope must be copied out first, because the next line overwrites the field
    // that holds it.
    cfg.korrinOfficialPolicy = cfg.controlPolicy210;
    cfg.controlPolicy210 = std::move(got->bytes);
    cfg.controlUpdate210 = got->update;
    cfg.controlStatus210 += "\n發現新版合作登入器：" + got->update->Version;
    return;
  }
  if (official.Launcher && official.Launcher->Required) {
    // A fresh object keeps the official address and digest out of the configuration; passing on
    // the official update itself would point at the official executable.
    auto placeholder = std::make_shared<Update>();
    placeholder->Version = official.Launcher->Version;
    placeholder->Sequence = official.Launcher->Sequence;
    placeholder->Required = true;
    cfg.controlUpdate210 = std::move(placeholder);
    cfg.controlStatus210 +=
        "\n本次必須更新登入器，合作版更新檔尚未通過驗證。請稍後重新開啟登入器或聯絡客服。";
    return;
  }
  // An optional update that fails leaves the policy and update fields as they were; just the
  // status text grows.
  cfg.controlStatus210 += "\n合作版登入器更新尚未就緒，繼續使用目前版本。";
}

bool hasKorrinMarker(const platform::ResourceImage& module) {
  auto span = module.find(
      platform::resourceSectionName(platform::kResourceTypeRcdata, kKorrinMarkerResource));
  // The lookup can fail, or succeed and find nothing, hence the two tests before the size is read.
  // Checking the size first also avoids reading a resource of the wrong length.
  if (!span || !*span || (*span)->size != kKorrinMarkerBytes) return false;
  std::string bytes;
  if (!module.readExact(**span, bytes)) return false;
  return bytes.size() == kKorrinMarkerBytes && markerTag().size() == kKorrinMarkerBytes &&
         bytes == markerTag();
}

base::Error verifyKorrinMarker(std::string_view path) {
  auto module = platform::ResourceImage::open(path);
  if (!module || !hasKorrinMarker(*module)) return errKorrinMismatch;
  return {};
}

}  // namespace duskgate
