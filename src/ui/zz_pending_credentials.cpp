// TEMPORARY: see zz_pending_credentials.h.
#include "ui/zz_pending_credentials.h"

#include "base/text.h"

namespace duskgate {

bool validCredentials(const loginInput& input) {
  for (const std::string* s : {&input.Username, &input.Password}) {
    // UTF-8 is checked first so that only well-formed text is counted; three code points pass, two
    // fail.
    if (!base::validUTF8(*s) || base::codePointCount(*s) < 3) return false;
  }
  return true;
}

}  // namespace duskgate
