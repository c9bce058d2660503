// Stands in for the game client in tests: writes its argv, working folder,
// environment, inherited descriptors, session and signal state to the file
// named by FAKEGAME_REPORT (one line each: "arg=", "cwd=", "env=", "openfd=",
// "session=", and "SigIgn:" and "SigBlk:" as /proc/self/status gives them)
// and exits with FAKEGAME_EXIT (default 0).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* report = std::getenv("FAKEGAME_REPORT");
  if (report != nullptr) {
    // Descriptors the launcher should not have passed on, before opening ours.
    std::string inherited;
    for (int fd = 3; fd < 64; ++fd)
      if (fcntl(fd, F_GETFD) != -1) inherited += "openfd=" + std::to_string(fd) + "\n";
    FILE* f = std::fopen(report, "w");
    if (f == nullptr) return 100;
    for (int i = 0; i < argc; ++i) std::fprintf(f, "arg=%s\n", argv[i]);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) std::fprintf(f, "cwd=%s\n", cwd);
    for (char** e = environ; *e != nullptr; ++e) std::fprintf(f, "env=%s\n", *e);
    std::fputs(inherited.c_str(), f);
    std::fprintf(f, "session=%s\n", getsid(0) == getpid() ? "own" : "inherited");
    // The ignored and blocked sets as exec left them.
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, status) != nullptr) {
        std::string l(line);
        if (l.rfind("SigIgn:", 0) == 0 || l.rfind("SigBlk:", 0) == 0) std::fputs(line, f);
      }
      std::fclose(status);
    }
    std::fclose(f);
  }
  const char* code = std::getenv("FAKEGAME_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
