/*
 * Turns one script line into a Step, or into none when the line holds nothing to run. The first
 * character picks the decoder: a line opening with "[" fills the step's items directly, and
 * anything else is decoded into a Directive, whose optional fields record which keys were given so
 * that their combinations can be checked before the Step is filled.
 */
#include "fakeshell/script.h"

#include <optional>

#include "base/json.h"

namespace fakeshell {
namespace {

struct Directive {
  std::optional<std::string> await;
  std::optional<int64_t> item;
  std::optional<std::string> is;
  std::optional<int64_t> sleep;
  static constexpr auto jsonFields() {
    return std::tuple{
        base::json::field("await", &Directive::await), base::json::field("item", &Directive::item),
        base::json::field("is", &Directive::is), base::json::field("sleep", &Directive::sleep)};
  }
};

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

base::Result<std::optional<Step>> parseStep(std::string_view line) {
  line = trimmed(line);
  if (line.empty() || line.front() == '#') return std::optional<Step>();
  Step step;
  if (line.front() == '[') {
    if (base::Error err = base::json::decodeInto(line, step.items)) return err;
    if (step.items.empty()) return base::newError("a command needs at least one item");
    return std::optional<Step>(std::move(step));
  }
  Directive d;
  if (base::Error err = base::json::decodeInto(line, d)) return err;
  // Equal means both or neither was given, so exactly one of await and sleep passes.
  if (d.await.has_value() == d.sleep.has_value())
    return base::newError("a directive is {\"await\":\"<kind>\"} or {\"sleep\":<ms>}");
  // With item and is tied together, testing item alone covers both: {"sleep":5,"item":1,"is":"x"}
  // fails here for want of an await.
  if (d.item.has_value() != d.is.has_value() || (d.item && !d.await))
    return base::newError("\"item\" and \"is\" go together, in an await");
  if (d.await) {
    if (d.item && *d.item < 1) return base::newError("an await's item is 1 or more");
    step.kind = Step::Kind::await;
    step.frameKind = *d.await;
    if (d.item) {
      step.item = size_t(*d.item);
      step.is = *d.is;
    }
  } else {
    if (*d.sleep < 0) return base::newError("sleep needs a duration of 0 or more milliseconds");
    step.kind = Step::Kind::sleep;
    step.milliseconds = *d.sleep;
  }
  return std::optional<Step>(std::move(step));
}

}  // namespace fakeshell
