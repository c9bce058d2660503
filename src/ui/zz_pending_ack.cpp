// TEMPORARY: the self-update acknowledgement is not built yet; the
// self-update work defines it and this file goes.
#include <string>

#include "base/error.h"
#include "duskgate179/front_ends.h"

namespace duskgate {

base::Error acknowledgeUpdate210(const std::string&) {
  return base::newError("the update acknowledgement is not built yet");
}

}  // namespace duskgate
