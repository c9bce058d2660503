// Process-wide errors that other code compares by identity.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace duskgate {

inline const base::Error errKorrinMismatch = base::newError("合作版登入器識別或簽名設定不相符");
inline const base::Error errVersionSwitched = base::newError("客戶端版本已切換，請重新整理並更新");
inline const base::Error errLauncherUpdateHandoff = base::newError("launcher update handoff");
inline const base::Error errPackageTransferIncomplete =
    base::newError("launcher package transfer incomplete");
// The idle timer of a launcher transfer; is(err, base::ErrDeadlineExceeded)
// holds for it, so it classifies as a time-out everywhere.
inline const base::Error errNetworkWaitTimeout = base::withCause(
    "等待網路資料逾時：" + base::ErrDeadlineExceeded.message(), base::ErrDeadlineExceeded);

}  // namespace duskgate
