/*
 * Decides whether an executable may be replaced by walking this user's processes, and opens single
 * processes to learn their identity. gameOrOtherLauncher210 takes the listing and hands it to
 * gameOrOtherLauncherAmong210, which compares file names first and opens a process through
 * processIdentity210 only when its name matches the target's. The walk ends at the first process
 * that refuses the update.
 */
#include "duskgate179/selfupdate/process_guard210.h"

#include "base/text.h"
#include "platform/process_list.h"

namespace duskgate {

std::string executableFileName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

base::Result<ProcessIdentity> processIdentity210(int pid) {
  auto h = platform::openProcess(pid);
  if (!h) return h.error();
  return ProcessIdentity{std::move(h->pidfd), std::move(h->executable), h->startTicks};
}

base::Error gameOrOtherLauncher210(std::string_view target, int parentPid) {
  auto processes = platform::userProcesses();
  if (!processes) return processes.error();
  return gameOrOtherLauncherAmong210(*processes, target, parentPid);
}

base::Error gameOrOtherLauncherAmong210(const std::vector<platform::ProcessEntry>& processes,
                                        std::string_view target, int parentPid) {
  const int self = platform::currentProcessId();
  const std::string targetName = executableFileName(target);
  for (const platform::ProcessEntry& p : processes) {
    if (p.executable.empty()) continue;
    std::string name = executableFileName(p.executable);
    if (base::equalFold(name, kGameClientFileName)) return errCloseGameFirst;
    if (p.pid == parentPid || p.pid == self || !base::equalFold(name, targetName)) continue;
    // The listed name only selects candidates. The refusal rests on the path read from the opened
    // process, so a launcher of the same name in another folder does not block.
    auto id = processIdentity210(p.pid);
    // Ended since the listing: it runs nothing any more.
    if (!id && base::is(id.error(), platform::ErrProcessGone)) continue;
    if (!id) return errOtherLauncherUnknown;
    if (base::equalFold(id->image, target)) return errCloseOtherLauncher;
  }
  return {};
}

}  // namespace duskgate
