// The launcher program (duskgate179) as a real child process: started with
// the arguments and environment a test gives, its standard input fed from
// bytes, its standard output read as it comes and its standard error kept,
// signalled and reaped with its exit code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

struct LauncherExit {
  int code = -1;  // exit code; 128 + signal when killed
  std::string out;
  std::string err;
};

class LauncherProcess {
 public:
  // The launcher built beside the tests ($DG_LAUNCHER_BINARY overrides).
  static std::string binary();

  // Starts program (binary() when empty) with args. The environment is this
  // process's without DISPLAY and WAYLAND_DISPLAY (no message box, no
  // window), then env: "NAME=value" sets, a bare "NAME" removes. Standard
  // input is stdinBytes, then its end. Aborts the test program when it
  // cannot start at all.
  LauncherProcess(std::vector<std::string> args, std::vector<std::string> env = {},
                  std::string stdinBytes = "", std::string program = "");
  // SIGKILL when still running, then reaps it.
  ~LauncherProcess();
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  // The next line of standard output without its line feed; none when the
  // output ends first or wait passes.
  std::optional<std::string> readLine(std::chrono::milliseconds wait = std::chrono::seconds(30));
  void signal(int signo);
  // Waits for the exit (SIGKILL after wait) and gives its code; the output
  // is then complete. Idempotent.
  int wait(std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Everything standard output and error carried; complete after wait().
  std::string out() const;
  std::string err() const;

 private:
  void pump(int fd);

  TempDir dir_{"dg-launcher"};
  int pid_ = -1;
  int exitCode_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  size_t lineStart_ = 0;  // where readLine looks next
  bool outEnded_ = false;
};

// Runs the launcher with args to its end (SIGKILL after 60 s).
LauncherExit runLauncher(std::vector<std::string> args, std::vector<std::string> env = {},
                         std::string stdinBytes = "", std::string program = "");

}  // namespace testsupport
