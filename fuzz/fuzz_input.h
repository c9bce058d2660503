// Helpers shared by the targets that read more than one kind of input or
// read their input from files.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace fuzzing {

// The first byte picks one of n readers; the rest is that reader's input.
struct Pick {
  unsigned which = 0;
  std::string_view rest;
};

inline Pick pick(const uint8_t* bytes, size_t size, unsigned n) {
  if (size == 0) return {0, {}};
  return {unsigned(bytes[0]) % n,
          std::string_view(reinterpret_cast<const char*>(bytes) + 1, size - 1)};
}

// Splits s at its first NUL byte: two inputs from one.
inline std::pair<std::string_view, std::string_view> splitAtNul(std::string_view s) {
  size_t nul = s.find('\0');
  if (nul == std::string_view::npos) return {s, {}};
  return {s.substr(0, nul), s.substr(nul + 1)};
}

// A private folder for targets whose readers take files, made once per
// process and removed at exit. On /dev/shm when it is there, so the syncs
// of the atomic writers cost nothing.
inline const std::string& scratchFolder() {
  // Kept in static storage that outlives every destructor, for the removal
  // at exit.
  static char made[256];
  static const std::string folder = [] {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "";
    if (base.empty()) base = std::filesystem::temp_directory_path(ec).string();
    std::string pattern = base + "/dg-fuzz-XXXXXX";
    if (pattern.size() >= sizeof made || !mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    pattern.copy(made, pattern.size());
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return pattern;
  }();
  return folder;
}

// Replaces the file at path with bytes.
inline void putFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "fuzz setup: cannot write %s\n", path.c_str());
    std::abort();
  }
}

// Makes the readers of the user's folders look inside the scratch folder
// only, never at the real home.
inline void confineHome() {
  const std::string& s = scratchFolder();
  std::filesystem::create_directories(s + "/home");
  std::filesystem::create_directories(s + "/appdata");
  setenv("HOME", (s + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (s + "/appdata").c_str(), 1);
}

}  // namespace fuzzing

namespace fuzzing {

// Notes a stage an input got to, when DG_FUZZ_TRACE is set: shows which
// seeds get past which checks.
inline void reached(const char* stage) {
  static const bool on = std::getenv("DG_FUZZ_TRACE") != nullptr;
  if (on) std::fprintf(stderr, "reached: %s\n", stage);
}

}  // namespace fuzzing
