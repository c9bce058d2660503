// The driver of a crash table: an operation on the install root at
// tmp/root, run once uninterrupted to learn its steps, then once per step in
// a child of this program stopped dead (_exit) before that step. After each
// stop the recovery every engine run starts with must leave a state the
// table allows, change nothing when run again, and let the operation finish.
// One more run, in which the child finishes before any stop, ends the table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "support/temp_dir.h"

namespace testsupport {

// The exit code of a child stopped at its step.
inline constexpr int kCrashedExit = 42;

// For the engine's step hooks: records each step and, in a child armed by
// armCrashAt, ends the process with kCrashedExit at the chosen call.
void crashStepHook(int count, std::string_view step);

// Starts a new count of steps; the crashAt-th call of crashStepHook (from 0)
// ends the process. -1 only records.
void armCrashAt(int crashAt);

struct CrashTable {
  // The DISABLED_ test that runs the child's side (see crashChildArgs).
  std::string childTest;
  // Sets or clears the operation's step hooks to crashStepHook.
  std::function<void(bool on)> hooks;
  // Lays out the case's starting state in tmp, the player's files included,
  // and remembers what the checks below compare against.
  std::function<void(const TempDir& tmp)> prepare;
  // The operation, uninterrupted, in this process.
  std::function<base::Error(const TempDir& tmp)> run;
  // What the root must hold after a stop and the recovery.
  std::function<void(const TempDir& tmp)> expectRecovered;
  // What the root must hold after the operation ran again to its end.
  std::function<void(const TempDir& tmp)> expectFinished;
  // Handed to the child: the mirror to download from and the CA to trust.
  std::string mirror;
  std::string caPem;
  // Prefix of each case's temporary folder.
  std::string tmpPrefix = "dg-crash";
};

// Runs the table; the steps found are recorded as the test property "steps".
// Each stop runs under a trace that names its step. Blocks.
void runCrashTable(const CrashTable& table);

// What a child gets from runCrashTable.
struct CrashChildArgs {
  int crashAt = -1;
  std::string root;
  std::string mirror;
  std::string caPem;
};

// The arguments of this process when runCrashTable started it; none
// otherwise (the child test then skips). Arms the stop at crashAt.
std::optional<CrashChildArgs> crashChildArgs();

// Ends the child: exit code 0 when the operation finished, 1 when it failed,
// with what and the error's text on standard error.
[[noreturn]] void endCrashChild(std::string_view what, const base::Error& err);

}  // namespace testsupport
