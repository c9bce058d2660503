/*
 * Turns the argument list into an Options value, or into the first error met. parseOptions() walks
 * the arguments once, storing plain settings directly and holding back those that overlap the
 * script file. Only then is that file read, wherever --script stood, and the held values are laid
 * over it, so their order relative to --script does not matter. integer() and pair() check the
 * form of single values, and checkScript() judges the merged script.
 */
#include "devserver/options.h"

#include <charconv>

#include "devserver/local_files.h"

namespace devserver {

namespace {

constexpr size_t kMaxScriptBytes = 1024 * 1024;

// The whole of v must be the number: from_chars stops at the first other character, so "80x"
// leaves end short and fails, and "+80" or " 80" does not parse at all. A number too large for
// int64_t is reported through ec.
base::Result<int64_t> integer(std::string_view flag, std::string_view v, int64_t min, int64_t max) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < min || n > max)
    return base::errorf("{} takes a whole number from {} to {}", flag, min, max);
  return n;
}

// "A=B" split at the first "="; an empty A or no "=" is an error.
base::Result<std::pair<std::string, std::string>> pair(std::string_view flag, std::string_view v,
                                                       char sep = '=') {
  // Later separators belong to the value: "ann:a:b" split at ":" gives "ann" and "a:b". The value
  // may be empty, the name may not.
  size_t at = v.find(sep);
  if (at == std::string_view::npos || at == 0)
    return base::errorf("{} takes NAME{}VALUE, not {}", flag, sep, v);
  return std::pair{std::string(v.substr(0, at)), std::string(v.substr(at + 1))};
}

}  // namespace

base::Result<Options> parseOptions(std::span<char* const> args) {
  Options o;
  std::string scriptFile;
  std::vector<std::pair<std::string, std::string>> accounts, fails, delays;
  std::vector<std::string> invites;
  // Optional, so a flag that was not given leaves the script's value alone instead of overwriting
  // it with a default.
  std::optional<bool> requireInvite;
  std::optional<int64_t> registerStatus;
  std::optional<std::string> region;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    if (flag == "--require-invite") {
      requireInvite = true;
      continue;
    }
    if (flag == "--verbose") {
      o.verbose = true;
      continue;
    }
    // From here on the next argument is the value, whatever it looks like: "--tree --verbose" sets
    // the tree to "--verbose". Flags without a value must therefore be handled above.
    if (i + 1 == args.size()) return base::errorf("{} needs a value, or is unknown", flag);
    std::string v = args[++i];
    auto port = [&](uint16_t& out) -> base::Error {
      base::Result<int64_t> n = integer(flag, v, 0, 65535);
      if (!n) return n.error();
      out = uint16_t(*n);
      return {};
    };
    base::Error err;
    if (flag == "--state-dir")
      o.stateDir = v;
    else if (flag == "--cert")
      o.certFile = v;
    else if (flag == "--key")
      o.keyFile = v;
    else if (flag == "--ca")
      o.caFile = v;
    else if (flag == "--host")
      o.hosts.push_back(v);
    else if (flag == "--realm-port")
      err = port(o.realmPort);
    else if (flag == "--content-port")
      err = port(o.contentPort);
    else if (flag == "--control-port")
      err = port(o.controlPort);
    else if (flag == "--tree")
      o.tree = v;
    else if (flag == "--route-prefix")
      o.routePrefix = v;
    else if (flag == "--release-status")
      o.releaseStatus = v;
    else if (flag == "--request-log")
      o.requestLog = v;
    else if (flag == "--script")
      scriptFile = v;
    else if (flag == "--control-key")
      o.controlKey = v;
    else if (flag == "--realms-key")
      o.realmsKey = v;
    else if (flag == "--invite")
      invites.push_back(v);
    else if (flag == "--region")
      region = v;
    else if (flag == "--register-status") {
      base::Result<int64_t> n = integer(flag, v, 200, 204);
      if (!n) return n.error();
      registerStatus = *n;
    } else if (flag == "--account" || flag == "--fail" || flag == "--delay" ||
               flag == "--document" || flag == "--payload") {
      auto kv = pair(flag, v, flag == "--account" ? ':' : '=');
      if (!kv) return kv.error();
      if (flag == "--account")
        accounts.push_back(*kv);
      else if (flag == "--fail")
        fails.push_back(*kv);
      else if (flag == "--delay")
        delays.push_back(*kv);
      else if (flag == "--document")
        o.documents[kv->first] = kv->second;
      else
        o.payloads[kv->first] = kv->second;
    } else {
      return base::errorf("unknown flag {}", flag);
    }
    // Only the port flags set err; the other branches return their errors directly.
    if (err) return err;
  }

  // Serving at the root is written as an empty prefix, so "/" alone is refused. run() appends the
  // prefix to the content URL unchanged, which is why it must bring its own leading slash.
  if (!o.routePrefix.empty() && (o.routePrefix.front() != '/' || o.routePrefix.back() == '/'))
    return base::newError("--route-prefix must start with \"/\" and not end with one");
  if ((o.certFile.empty() || o.keyFile.empty() || o.caFile.empty()) &&
      !(o.certFile.empty() && o.keyFile.empty() && o.caFile.empty()))
    return base::newError("--cert, --key and --ca go together");

  if (!scriptFile.empty()) {
    base::Result<std::string> bytes = readLocalFile(scriptFile, kMaxScriptBytes);
    if (!bytes) return bytes.error();
    base::Result<ScriptFile> s = parseScript(*bytes);
    if (!s) return s.error();
    o.script = std::move(*s);
  }
  // Lists from flags are added after the script's entries, while the single values below replace
  // the script's.
  for (auto& [user, pass] : accounts) o.script.Accounts.push_back({user, pass});
  for (std::string& code : invites) o.script.Invites.push_back(std::move(code));
  if (requireInvite) o.script.RequireInvite = *requireInvite;
  if (registerStatus) o.script.RegisterStatus = *registerStatus;
  if (region) o.script.Region = *region;
  // "/x=503" becomes a rule with Path "/x" and Status 503. The number is checked only here, so an
  // error in the script file is reported before a bad status.
  for (auto& [path, status] : fails) {
    base::Result<int64_t> n = integer("--fail", status, 100, 599);
    if (!n) return n.error();
    Rule r;
    r.Path = path;
    r.Status = *n;
    o.script.Rules.push_back(std::move(r));
  }
  for (auto& [path, ms] : delays) {
    // The upper bound is one hour in milliseconds.
    base::Result<int64_t> n = integer("--delay", ms, 0, 3'600'000);
    if (!n) return n.error();
    Rule r;
    r.Path = path;
    r.DelayMs = *n;
    o.script.Rules.push_back(std::move(r));
  }
  // Runs after the merge, so entries from flags go through the same check as those from the script
  // file.
  if (base::Error err = checkScript(o.script)) return err;
  return o;
}

}  // namespace devserver
