// Small pieces the tests that run the stand-in game and the relays share:
// where the stand-in game is, loopback ports, and reading what it reported.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The stand-in game built beside the test programs; empty when this
// program's own path cannot be read.
std::string fakeGameBinary();

// "127.0.0.1:<port>" of n ports free just now, all different.
std::vector<std::string> freeLoopbackPorts(size_t n);

// Whether "127.0.0.1:<port>" can be listened on now.
bool portFree(const std::string& address);

// The whole file, or empty when it cannot be read.
std::string readAll(const std::string& path);

// The lines of text, each without its line feed; an unterminated last line
// is left out.
std::vector<std::string> linesOf(const std::string& text);

}  // namespace testsupport
