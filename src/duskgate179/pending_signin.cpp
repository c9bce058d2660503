// Sign-in is not built yet: every call says so; sign-in replaces this file.
#include <string>
#include <vector>

#include "base/error.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/launcher.h"

namespace duskgate {

std::string launcher::signIn(const base::Context&, const loginInput&) {
  return "sign-in is not built yet";
}
std::string launcher::register_(const base::Context&, const loginInput&) {
  return "registration is not built yet";
}
base::Error launcher::rememberRecentAccount225(const std::string&) {
  return base::newError("not built yet");
}
std::string launcher::clearRecentAccount225() { return "not built yet"; }

}  // namespace duskgate
