// The local web page is not built yet; it replaces this file.
#include <string>
#include <vector>

#include "base/error.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/launcher.h"

namespace duskgate {

base::Error launcher::runDiagnostic() {
  return base::newError("the local web page is not built yet");
}

}  // namespace duskgate
