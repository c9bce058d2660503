/*
 * Checks a fault script as a whole before use, then hands out its rules one request at a time.
 * checkScript stops at the first fault it finds, and parseScript runs it on what it has decoded.
 * Script::match walks the rules in order under a lock, because the use counts it raises are shared
 * between callers.
 */
#include "devserver/script.h"

namespace devserver {

base::Result<ScriptFile> parseScript(std::string_view bytes) {
  ScriptFile out;
  if (base::Error err = base::json::decodeInto(bytes, out)) return base::wrap(err, "script");
  if (base::Error err = checkScript(out)) return err;
  return out;
}

base::Error checkScript(const ScriptFile& script) {
  if (script.RegisterStatus != 200 && script.RegisterStatus != 201 && script.RegisterStatus != 204)
    return base::newError("script: registerStatus must be 200, 201 or 204");
  if (script.MaxLoginFailures < 1)
    return base::newError("script: maxLoginFailures must be 1 or more");
  for (const ScriptAccount& a : script.Accounts) {
    if (a.Username.empty()) return base::newError("script: an account needs a username");
  }
  for (size_t i = 0; i < script.Rules.size(); ++i) {
    const Rule& r = script.Rules[i];
    auto bad = [i](std::string_view what) {
      // Rules are numbered from 1 in messages, so index 0 is reported as rule 1.
      return base::errorf("script: rule {}: {}", i + 1, what);
    };
    if (!r.Server.empty() && r.Server != "realm" && r.Server != "content" && r.Server != "control")
      return bad("server must be realm, content or control");
    if (r.Status != 0 && (r.Status < 100 || r.Status > 599))
      return bad("status must be 100 to 599");
    if (r.DelayMs < 0 || r.StallMs < 0 || r.CutAfterMs < 0)
      return bad("durations must not be negative");
  }
  return {};
}

std::optional<Rule> Script::match(std::string_view server, std::string_view method,
                                  std::string_view path) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = rules_[i];
    if (!r.Server.empty() && r.Server != server) continue;
    if (!r.Method.empty() && r.Method != method) continue;
    if (!r.Path.empty() && r.Path != path) continue;
    if (!r.Prefix.empty() && !path.starts_with(r.Prefix)) continue;
    // A spent rule is passed over so that later ones get their turn: with Times 2, used_[i] is 0
    // and then 1 for the first two matches, and the third request moves on to the next rule.
    if (r.Times != 0 && used_[i] >= r.Times) continue;
    ++used_[i];
    return r;
  }
  return std::nullopt;
}

}  // namespace devserver
