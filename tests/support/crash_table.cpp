/*
 * Stops an operation before each of its steps in turn and checks that recovery and a second run
 * put things right. A first run in this process records the step names through crashStepHook. Then
 * runCrashTable starts a child per step, which reads its orders from the environment with
 * crashChildArgs and exits in the hook or through endCrashChild. The counters are per process, so
 * armCrashAt must come before the operation runs.
 */
#include "support/crash_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/self_child.h"

namespace testsupport {
namespace {

const char* const kCrashAtVar = "DG_CRASH_AT";
const char* const kRootVar = "DG_CRASH_ROOT";
const char* const kMirrorVar = "DG_CRASH_MIRROR";
const char* const kCaVar = "DG_CRASH_CA";

int gCrashAt = -1;
int gCalls = 0;
std::vector<std::string> gSteps;

// The steps of one uninterrupted run from the case's start.
std::vector<std::string> stepsOf(const CrashTable& t) {
  TempDir tmp{t.tmpPrefix};
  ScopedDataHome home(tmp.join("data"));
  t.prepare(tmp);
  // The call counter starts at 0 and counts up, so -1 matches no call and the run goes through.
  armCrashAt(-1);
  t.hooks(true);
  base::Error err = t.run(tmp);
  t.hooks(false);
  EXPECT_FALSE(err) << err.message();
  return gSteps;
}

// The child's exit code: kCrashedExit when stopped, 0 when the operation
// finished first, 1 when it failed.
int runInChild(const CrashTable& t, const TempDir& tmp, int crashAt) {
  tmp.writeFile("ca.pem", t.caPem);
  return runSelfTest(t.childTest, {fmt::format("{}={}", kCrashAtVar, crashAt),
                                   fmt::format("{}={}", kRootVar, tmp.join("root")),
                                   fmt::format("{}={}", kMirrorVar, t.mirror),
                                   fmt::format("{}={}", kCaVar, tmp.join("ca.pem"))});
}

}  // namespace

void crashStepHook(int, std::string_view step) {
  gSteps.emplace_back(step);
  // The count is compared before it is raised: with gCrashAt 2 the third call ends the process.
  // _exit runs no destructors and no exit handlers, so nothing gets tidied up as it would not in a
  // crash.
  if (gCalls++ == gCrashAt) ::_exit(kCrashedExit);
}

void armCrashAt(int crashAt) {
  gSteps.clear();
  gCalls = 0;
  gCrashAt = crashAt;
}

void runCrashTable(const CrashTable& t) {
  const std::vector<std::string> names = stepsOf(t);
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  ::testing::Test::RecordProperty("steps", list);
  ASSERT_FALSE(names.empty());

  int k = 0;
  for (;; ++k) {
    SCOPED_TRACE(k < static_cast<int>(names.size()) ? "stopped before " + names[k] : "not stopped");
    // With three steps, k 0 to 2 stop the child and k 3 lets it finish. A child still being
    // stopped beyond that would loop on without this bound.
    ASSERT_LE(k, static_cast<int>(names.size()));
    TempDir tmp{t.tmpPrefix};
    ScopedDataHome home(tmp.join("data"));
    t.prepare(tmp);
    // A failed ASSERT inside a callback returns from that callback alone, so the driver has to
    // look for it.
    if (::testing::Test::HasFatalFailure()) return;

    const int child = runInChild(t, tmp, k);
    ASSERT_TRUE(child == kCrashedExit || child == 0) << "child exit " << child;
    base::Error err = recoverInstallRoot(tmp.join("root"));
    ASSERT_FALSE(err) << err.message();
    const TreeShot recovered = snapshot(tmp.join("root"));
    err = recoverInstallRoot(tmp.join("root"));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(snapshot(tmp.join("root")), recovered) << "the second recovery changed the root";

    t.expectRecovered(tmp);
    if (::testing::Test::HasFatalFailure()) return;
    err = t.run(tmp);
    ASSERT_FALSE(err) << err.message();
    t.expectFinished(tmp);
    if (::testing::Test::HasFatalFailure()) return;
    if (child == 0) break;
  }
  // A smaller k means the child finished without reaching every step seen in the first run.
  EXPECT_EQ(k, static_cast<int>(names.size()));
}

std::optional<CrashChildArgs> crashChildArgs() {
  const char* crashAt = std::getenv(kCrashAtVar);
  if (!crashAt) return std::nullopt;
  CrashChildArgs args{std::atoi(crashAt), std::getenv(kRootVar), std::getenv(kMirrorVar),
                      readWholeFile(std::getenv(kCaVar))};
  armCrashAt(args.crashAt);
  return args;
}

void endCrashChild(std::string_view what, const base::Error& err) {
  if (err)
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 err.message().c_str());
  // _exit does not flush stdio buffers, so the message is pushed out first.
  std::fflush(stderr);
  ::_exit(err ? 1 : 0);
}

}  // namespace testsupport
