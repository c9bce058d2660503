// The engine the stand-in shell carries: unpacked from resource 300 of the
// shell's own file and run as the shell's child over two pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

namespace fakeshell {

inline constexpr uint32_t kEngineResource = 300;
// The stand-in only unpacks and runs its engine, so it takes more than the
// 128 MiB the launcher allows a shipped engine: sanitizer builds of the
// launcher are larger than that.
inline constexpr size_t kMaxEngineBytes = size_t{512} << 20;

// Where the unpacked engine lies; privateDir is set when the shell made the
// folder and removes it again.
struct EngineFile {
  std::string path;
  std::string privateDir;
};

// Reads resource 300 (1 to 134,217,728 bytes) of the shell's file without
// running it and writes those bytes as an executable file (mode 0700): at
// fixedPath when it is not empty (through a temporary name beside it, so a
// running engine of an earlier shell keeps its own file), else as
// "duskgate179" in a new private folder (0700) under $TMPDIR or /tmp.
// Errors name the shell file and what was wrong.
base::Result<EngineFile> unpackEngine(const std::string& shellPath, const std::string& fixedPath);

// Removes a private folder and its engine; a fixed path stays.
void removeEngine(const EngineFile& file);

// A running engine: input is its standard input, output its standard
// output; its standard error is the shell's.
struct Engine {
  int pid = -1;
  platform::Fd pidfd;  // readable once the engine has ended
  platform::Fd input;
  platform::Fd output;
};

// Starts path with args (argv[0] is path) and this process's environment,
// every signal at its default and none blocked, no descriptor above 2 passed
// on. Fails with the spawn error.
base::Result<Engine> startEngine(const std::string& path, const std::vector<std::string>& args);

// Waits for the engine to end: its exit code, or 128 + s when signal s
// ended it. Blocks.
int waitEngine(Engine& engine);

}  // namespace fakeshell
