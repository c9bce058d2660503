// TEMPORARY: the calls the bridge makes into parts not built yet, each
// refusing or doing nothing; the parts that own them replace this file.
#include <functional>
#include <string>

#include "duskgate179/launcher.h"
#include "duskgate179/native/zz_pending_acknowledgments.h"

namespace duskgate {

base::Result<std::function<base::Error()>> verifyUpdateAcknowledgment210(const std::string&,
                                                                         const std::string&,
                                                                         const std::string&) {
  return base::newError("update acknowledgement is not built yet");
}

base::Result<std::function<base::Error()>> verifyNativeUpdateAcknowledgment242(const std::string&,
                                                                               const std::string&,
                                                                               const std::string&) {
  return base::newError("shell update acknowledgement is not built yet");
}

}  // namespace duskgate
