// What a crash test needs: one test of this very program run in a child
// process it can stop dead (with _exit), and a picture of the tree left
// behind. The child
// is started afresh rather than forked: a forked copy would inherit the
// network's shared I/O pool without its threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testsupport {

// Starts /proc/self/exe running only testName (usually a DISABLED_ test,
// which it enables) with vars ("NAME=value") ahead of this process's
// environment, its standard output discarded; waits for it. Returns its exit
// code, or -1 when it could not start or did not exit normally. Blocks.
int runSelfTest(std::string_view testName, const std::vector<std::string>& vars);

// The whole content of the file at path, "" when it cannot be read.
std::string readWholeFile(const std::string& path);

// Relative path -> "dir" or "<inode>:<content>", so a moved or rewritten
// file shows as well as a changed one.
using TreeShot = std::map<std::string, std::string>;

// Every entry under dir (empty when dir is missing); records a test failure
// for an entry it cannot stat.
TreeShot snapshot(const std::string& dir);

// The recovery every engine run starts with, on the install root at root:
// take its lock, finish or undo an interrupted commit, reclaim stages left by
// interrupted attempts. Blocks.
base::Error recoverInstallRoot(const std::string& root);

}  // namespace testsupport
