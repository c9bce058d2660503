// What the self-update tests share: the stand-in programs and versions of
// them, signed update policies, a running stand-in whose identity the helper
// checks, and waiting for a condition another process brings about.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launchercontrol210/control210.h"
#include "platform/files.h"
#include "support/test_signer.h"

namespace testsupport {

// tests/duskgate179/selfupdate/update_stub.cpp, built beside the tests.
std::string updateStubBinary();
// tests/duskgate179/selfupdate/update_test_launcher.cpp, built beside the tests.
std::string updateTestLauncherBinary();
// The stand-in native shell (tools/fakeshell).
std::string updateFakeshellBinary();

// The bytes of a version of the program at binary: its file with trailer
// appended (the program still runs), written to path with mode 0700.
std::string writeProgramVersion(const std::string& binary, const std::string& path,
                                std::string_view trailer);

// Copies binary to path (mode 0700) without debug information and with the
// given sections added (section name -> bytes), e.g. ".rsrc.rcdata.300".
// Records a failure when objcopy fails. Returns the new file's bytes.
std::string writeProgramWithSections(const std::string& binary, const std::string& path,
                                     const std::map<std::string, std::string>& sections);

// A valid current control document offering update.
launchercontrol210::Document updatePolicyDocument(const launchercontrol210::Update& update);
// Its canonical payload in an envelope signed by signer.
std::string signedUpdatePolicy(const TestSigner& signer, const launchercontrol210::Update& update);

// A program started with args and this process's environment plus vars
// ("NAME=value" in front), known by pid and start time; killed and reaped
// when the object goes.
class StandInProcess {
 public:
  StandInProcess(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& vars = {});
  ~StandInProcess();
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  int pid() const { return pid_; }
  uint64_t startTicks() const { return ticks_; }
  // Waits for the exit: the code, 128 + s for signal s, -1 when not started.
  int wait();

 private:
  int pid_ = -1;
  uint64_t ticks_ = 0;
  platform::Fd pidfd_;
  bool reaped_ = false;
  int code_ = -1;
};

// Polls pred every 10 ms until it holds or limit passes; its last answer.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether a process of this user runs the executable at path.
bool runningFrom(const std::string& path);

}  // namespace testsupport
