// The new launcher's side of the executable self-update: it proves that it
// is the file the signed policy in the stage's plan names and then writes
// the stage's `healthy` marker. acknowledgeUpdate210, which the native window
// calls once it shows, is declared in front_ends.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace duskgate {

inline const base::Error errAckStage = base::newError("更新確認目錄錯誤");
inline const base::Error errAckPlan = base::newError("更新確認計劃無效");
inline const base::Error errAckTarget = base::newError("更新確認目標錯誤");
inline const base::Error errAckSequence = base::newError("新版內建版本序號不符");
inline const base::Error errAckContent = base::newError("新版內容不符");
inline const base::Error errAckSize = base::newError("新版檔案長度不符");

// Writes the healthy marker of a checked acknowledgement; may be kept and
// run later, from any thread, more than once.
using UpdateAckWriter = std::function<base::Error()>;

// Checks that stage (a stage folder beside executable) holds a plan for
// executable whose policy verifies with keyHex at the current time and
// offers an update no newer than this build, and that executable's digest
// and size are that update's. The writer then puts executable's digest into
// stage/healthy atomically, through the stage's folder handle held since the
// check (errUpdateFolderMoved when the stage has moved since). Errors: the
// texts above, or the file, key and signature errors unchanged.
base::Result<UpdateAckWriter> verifyUpdateAcknowledgment210(std::string_view executable,
                                                            std::string_view stage,
                                                            std::string_view keyHex);

}  // namespace duskgate
