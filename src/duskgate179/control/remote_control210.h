// The signed control policy at start-up: fetch it, hold it to the rollback
// floor of the local cache, store it and apply it to the configuration (web
// site, mirrors, notice, announcements, player links, the envelope bytes and
// an offered launcher update). An unexpired cached copy stands in when the
// fetch or the fetched policy fails.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "duskgate179/control/korrin_pair.h"
#include "duskgate179/control/player_links.h"
#include "duskgate179/control/three_routes251.h"
#include "duskgate179/startup/config.h"
#include "duskgate179/startup/secure_files210.h"
#include "net/https_client.h"

namespace duskgate {

inline constexpr std::string_view kRemoteControlConfigInvalid = "遠端管理位址或公鑰設定錯誤";
inline constexpr std::string_view kRemoteControlRollback = "遠端設定版本回退或衝突";
inline constexpr std::string_view kRemoteControlCacheFallback =
    "遠端檢查失敗，正在使用上次有效設定。";
inline constexpr std::string_view kRemoteControlUnavailable = "無法取得有效的登入器更新策略：";
inline constexpr std::string_view kRemoteControlNewLauncher = "\n發現新版登入器：";

inline constexpr std::string_view kControlCacheFolder = "launcher-control210";
// A cached copy larger than this is ignored.
inline constexpr size_t kControlCacheMaxBytes = 65536;

// Waits and limits of the run, as plain data so tests can shorten them.
struct RemoteControlOptions {
  ControlLockOptions lock{};
  ActivePolicyOptions fetch{};
  KorrinFetchOptions korrin{};
  ControlSideFetchOptions side{};
};

// Fetches, checks, caches and applies the control policy to cfg (see the
// file comment). Nothing changes when both ControlURL and ControlKey are
// empty. Errors: "遠端管理位址或公鑰設定錯誤" for a bad or half-set pair;
// the rewrite, path, folder and lock errors unchanged; otherwise, when no
// valid unexpired cached copy can stand in, "無法取得有效的登入器更新策略："
// followed by the failure's text (the failure stays reachable). Once ctx has
// ended, the wait for the lock and every fetch stop and the run fails with
// ctx.cause(), the cached copy standing in for nothing. The cache lock is
// held for the whole run. Blocks; client is only read.
base::Error applyRemoteControl210(const base::Context& ctx, launcherConfig& cfg,
                                  const net::HttpsClient& client,
                                  const RemoteControlOptions& options = {});

}  // namespace duskgate
