// The stand-in shell carrying the launcher program as its engine, for the
// bridge's end-to-end tests, and the frames it logs. Header-only: it needs
// the binaries' paths (DG_FAKESHELL_BINARY, DG_BRIDGE_ENGINE_BINARY) that
// only those tests are compiled with.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/fakeshell_process.h"
#include "support/temp_dir.h"

namespace testsupport {

using BridgeFrame = std::vector<std::string>;
using BridgeFrames = std::vector<BridgeFrame>;

// The frames of a shell's log, one JSON array a line.
inline BridgeFrames parseBridgeFrames(const std::string& text) {
  BridgeFrames out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    BridgeFrame f;
    base::Error err = base::json::decodeInto(text.substr(start, nl - start), f);
    EXPECT_FALSE(err) << err.message();
    out.push_back(f);
  }
  return out;
}

inline BridgeFrames framesOfKind(const BridgeFrames& frames, const std::string& kind) {
  BridgeFrames out;
  for (const BridgeFrame& f : frames)
    if (!f.empty() && f[0] == kind) out.push_back(f);
  return out;
}

// The shell built once, carrying the launcher program without its window
// and its symbols, to keep the copy small.
inline const std::string& bridgeShell() {
  static TempDir dir("dg-bridge-shell");
  static const std::string path = [] {
    const std::string engine = dir.join("engine");
    PipedProcess strip("objcopy", {"--strip-all", DG_BRIDGE_ENGINE_BINARY, engine},
                       environmentWith({}), dir.join("objcopy-errors"));
    strip.closeInput();
    strip.readRest();
    EXPECT_EQ(strip.wait(), 0) << dir.readFile("objcopy-errors");
    const std::string p = dir.join("Veyrholm Shell.exe");
    makeFakeShell(DG_FAKESHELL_BINARY, p, engine);
    return p;
  }();
  return path;
}

}  // namespace testsupport
