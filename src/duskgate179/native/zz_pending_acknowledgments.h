// TEMPORARY: the update acknowledgement checks the installed bridge forms
// arm, until the two update helpers provide them. Each checks a stage
// folder for a target executable with a control key and returns the
// acknowledgement to run later.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace duskgate {

base::Result<std::function<base::Error()>> verifyUpdateAcknowledgment210(
    const std::string& executable, const std::string& stage, const std::string& controlKey);
base::Result<std::function<base::Error()>> verifyNativeUpdateAcknowledgment242(
    const std::string& shell, const std::string& stage, const std::string& controlKey);

}  // namespace duskgate
