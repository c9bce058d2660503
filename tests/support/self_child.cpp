/*
 * Helpers for crash tests: one runs a named test of this program in a new process, the others
 * capture or repair what it left on disk. A test typically compares snapshots from before and
 * after, and calls recoverInstallRoot in between when recovery is what it checks.
 */
#include "support/self_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "clientdist/cleanup.h"
#include "clientdist/delta_journal.h"
#include "clientdist/install_store.h"

extern "C" char** environ;

namespace testsupport {

int runSelfTest(std::string_view testName, const std::vector<std::string>& vars) {
  // The caller's vars come first so that a lookup scanning from the front finds them before an
  // inherited variable of the same name.
  std::vector<std::string> env(vars);
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Pointers are taken only once env is complete, since growing the vector could move the strings.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=" + std::string(testName),
              disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv{exe.data(), filter.data(), disabled.data(), nullptr};
  // Its test report would only clutter ours; its stderr says why it failed.
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  // A child ended by a signal also gives -1, which no real exit code (0 to 255) can equal.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string readWholeFile(const std::string& path) {
  std::string content;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
    std::fclose(f);
  }
  return content;
}

TreeShot snapshot(const std::string& dir) {
  TreeShot out;
  std::error_code ec;
  // With an error_code a missing dir ends the loop before its first round instead of throwing; an
  // error while advancing ends it with the entries found so far.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (it->is_directory()) {
      out[rel] = "dir";
      continue;
    }
    // lstat yields the inode of a symbolic link itself, while the content below is read through
    // the link.
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << rel;
    out[rel] = std::to_string(st.st_ino) + ":" + readWholeFile(it->path());
  }
  return out;
}

base::Error recoverInstallRoot(const std::string& root) {
  auto store = clientdist::openInstallStore(root, true);
  if (!store) return store.error();
  // Held in a local so that it outlives both steps below; if recoverDelta fails, no stage is
  // reclaimed.
  auto lock = store->lock(base::Context::background());
  if (!lock) return lock.error();
  if (base::Error err = clientdist::recoverDelta(*store)) return err;
  return clientdist::reclaimRecordedStages(*store, base::Context::background());
}

}  // namespace testsupport
