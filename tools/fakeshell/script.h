// The command script the stand-in shell follows, one step a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace fakeshell {

struct Step {
  enum class Kind { frame, await, sleep };
  Kind kind = Kind::frame;
  std::vector<std::string> items;  // frame: the command's items
  std::string frameKind;           // await: item 0 of the frame waited for
  // await: when set, only a frame whose item `item` is exactly `is` meets it
  std::optional<size_t> item;
  std::string is;
  int64_t milliseconds = 0;  // sleep
};

// One line of a script: a JSON array of strings is a command frame,
// {"await":"<kind>"} waits for the next frame of that kind from the engine,
// {"await":"<kind>","item":<n>,"is":"<text>"} for the next one whose item n
// (item 0 is the kind) is exactly that text, {"sleep":<ms>} pauses. Blank lines and lines starting
// with "#" give none. Anything else is an error naming what is wrong.
base::Result<std::optional<Step>> parseStep(std::string_view line);

}  // namespace fakeshell
