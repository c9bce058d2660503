// TEMPORARY: the sign-in credential rule, until sign-in's own header brings
// it; this file and its .cpp then go.
#pragma once

#include "duskgate179/session/realm_api.h"

namespace duskgate {

// User name and password both valid UTF-8, each at least 3 characters.
bool validCredentials(const loginInput& input);

}  // namespace duskgate
