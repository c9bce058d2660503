// Real child processes for the stand-in shell's and game's tests: started
// over pipes with an exact environment, and shells built with the resources
// a test chooses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A program started with argv {path, args...} and exactly env. Its standard
// input is a pipe the test writes, its standard output a pipe the test
// reads, its standard error goes to errFile. A child still running when the
// object goes is killed and reaped. Failures are recorded as test failures.
class PipedProcess {
 public:
  // A path without "/" is looked up in PATH.
  PipedProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& errFile);
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  void write(std::string_view bytes);
  void closeInput();
  // The next line of standard output without its line feed, or none when the
  // output ends or stays silent for 20 s (a test failure). Blocks.
  std::optional<std::string> readLine();
  // Standard output from here to its end (kills the child and records a
  // failure after 20 s without an end). Blocks.
  std::string readRest();
  // Whether the child has ended, without waiting.
  bool ended();
  // Waits for the child: its exit code, 128 + s for signal s, -1 when it
  // never started. Blocks.
  int wait();

 private:
  bool fill();
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// This process's environment with vars ("NAME=value") added in front.
std::vector<std::string> environmentWith(const std::vector<std::string>& vars);

// Copies the built shell at shellBinary to path (mode 0700) and adds, with
// objcopy, resource 300 holding the bytes of the file engineFile and, when
// given, resource 304 holding marker. No engineFile: no resource 300.
// Records a failure when a step fails.
void makeFakeShell(const std::string& shellBinary, const std::string& path,
                   const std::optional<std::string>& engineFile,
                   const std::optional<std::string>& marker = std::nullopt);

}  // namespace testsupport
