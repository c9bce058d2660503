// How a test makes devserver misbehave, and what it starts with: accounts,
// invites and fault rules, read from a small JSON file (--script) and from
// flags. A rule matches requests by server, method and decoded path and
// changes their answers: fail with a status, delay the headers, stall or cut
// the body, cut a tunnel or greet through it. The first matching rule that
// has uses left wins. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace devserver {

struct Rule {
  // Which requests: each empty field matches anything.
  std::string Server;  // "realm", "content", "control"
  std::string Method;
  std::string Path;    // the decoded path, exactly
  std::string Prefix;  // or a start of it
  uint64_t Times = 0;  // the first Times matches only; 0: every match

  // What changes.
  int64_t Status = 0;                       // answer this status instead ({"error":"scripted"})
  int64_t DelayMs = 0;                      // wait before the answer's headers
  std::optional<uint64_t> StallAfterBytes;  // pause the body after this many bytes
  int64_t StallMs = 0;                      // for this long, then go on
  std::optional<uint64_t> CutAfterBytes;    // body or tunnel: drop the connection after these
  int64_t CutAfterMs = 0;                   // tunnel: drop it this long after the 200
  std::string Greeting;                     // tunnel: bytes sent with the 200

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("server", &Rule::Server),
                      field("method", &Rule::Method),
                      field("path", &Rule::Path),
                      field("prefix", &Rule::Prefix),
                      field("times", &Rule::Times),
                      field("status", &Rule::Status),
                      field("delayMs", &Rule::DelayMs),
                      field("stallAfterBytes", &Rule::StallAfterBytes),
                      field("stallMs", &Rule::StallMs),
                      field("cutAfterBytes", &Rule::CutAfterBytes),
                      field("cutAfterMs", &Rule::CutAfterMs),
                      field("greeting", &Rule::Greeting)};
  }
};

struct ScriptAccount {
  std::string Username;
  std::string Password;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("username", &ScriptAccount::Username),
                      field("password", &ScriptAccount::Password)};
  }
};

// The script file: one JSON object, read strictly (an unknown member is an
// error, so a misspelt fault never passes silently).
struct ScriptFile {
  std::vector<ScriptAccount> Accounts;
  std::vector<std::string> Invites;  // each usable once
  bool RequireInvite = false;
  // The answer to a successful registration: 200 (with a token), 201 or 204.
  int64_t RegisterStatus = 201;
  // Failed logins of one user name in a row before 429 answers them.
  int64_t MaxLoginFailures = 5;
  std::string Region = "TW";  // the region answer's code
  std::vector<Rule> Rules;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("accounts", &ScriptFile::Accounts),
                      field("invites", &ScriptFile::Invites),
                      field("requireInvite", &ScriptFile::RequireInvite),
                      field("registerStatus", &ScriptFile::RegisterStatus),
                      field("maxLoginFailures", &ScriptFile::MaxLoginFailures),
                      field("region", &ScriptFile::Region),
                      field("rules", &ScriptFile::Rules)};
  }
};

// Reads a script file's bytes; errors name what is wrong. The rules'
// statuses must be 100..599, the durations and counts not negative.
base::Result<ScriptFile> parseScript(std::string_view bytes);
base::Error checkScript(const ScriptFile& script);

class Script {
 public:
  explicit Script(std::vector<Rule> rules) : rules_(std::move(rules)), used_(rules_.size(), 0) {}

  // The first rule that matches and has uses left, counting this use.
  std::optional<Rule> match(std::string_view server, std::string_view method,
                            std::string_view path);

 private:
  std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<uint64_t> used_;
};

}  // namespace devserver
