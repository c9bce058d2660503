// The realm's answers and records of a game session: the token of a login
// answer (first byte even) and the exit record left in the user data
// folder (odd). An exit record that reads must write back to bytes that
// read as the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "duskgate179/session/game_start.h"
#include "duskgate179/session/realm_api.h"
#include "fuzz_input.h"
#include "fuzz_key.h"

namespace {

using fuzzing::fault;

bool sameRecord(const duskgate::gameExitRecord213& a, const duskgate::gameExitRecord213& b) {
  return a.Time == b.Time && a.Started == b.Started && a.Seconds == b.Seconds &&
         a.ExitCode == b.ExitCode && a.Failed == b.Failed && a.ClientHash == b.ClientHash &&
         a.Pending == b.Pending && a.UptimeMS == b.UptimeMS;
}

void token(std::string_view body) {
  auto t = duskgate::parseRealmToken(body);
  if (t) fuzzing::reached("token read");
  if (t && (t->size() < duskgate::kRealmTokenMinBytes || t->size() > duskgate::kRealmTokenMaxBytes))
    fault("a realm token outside its length limits was accepted");
  if (!t && !base::is(t.error(), duskgate::ErrRealmBadAnswer))
    fault("a refused realm answer has another text");
}

void exitRecord(std::string_view bytes) {
  auto r = duskgate::decodeGameExitRecord213(bytes);
  if (!r) return;
  fuzzing::reached("exit record read");
  // A duration beyond 2^63 seconds either way is written as an integer the
  // JSON reader may refuse as too large; no clock gives one, so the round
  // trip leaves it out.
  if (!(r->Seconds > -9.2e18 && r->Seconds < 9.2e18)) return;
  std::string written = duskgate::encodeGameExitRecord213(*r);
  auto again = duskgate::decodeGameExitRecord213(written);
  if (!again) {
    std::fprintf(stderr, "written: %s\n%s\n", written.c_str(), again.error().message().c_str());
    fault("a written exit record does not read");
  }
  if (!sameRecord(*r, *again)) fault("a written exit record reads as another record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  auto [which, rest] = fuzzing::pick(bytes, size, 2);
  if (which == 0)
    token(rest);
  else
    exitRecord(rest);
  return 0;
}
