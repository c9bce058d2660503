// The body of a form post (application/x-www-form-urlencoded), read
// strictly: what a browser sends parses, anything malformed is refused.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace duskgate {

inline const base::Error ErrInvalidForm = base::newError("invalid form");

struct UrlForm {
  // In the order posted; a name may repeat.
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value posted for name; empty when there is none.
  std::string value(std::string_view name) const;
};

// Pieces split on "&" (empty ones skipped), each split at its first "=" (a
// piece without one is a name with an empty value); "+" is a space and "%"
// must start two hex digits. A bad escape or a ";" in a piece gives
// ErrInvalidForm.
base::Result<UrlForm> parseUrlForm(std::string_view body);

}  // namespace duskgate
