/*
 * Walks the first JSON value in a text and reports whether it is complete, cut short or malformed.
 * firstValue is a loop over four states, with helper scans for strings, numbers and words that
 * share one read position. Running out of input inside a value means early, and a byte the grammar
 * does not allow means invalid, whichever comes first.
 */
#include "duskgate179/startup/json_ends_early.h"

#include <string>

#include "base/encoding.h"

namespace duskgate {
namespace {

enum class Scan { complete, early, invalid };

// A scanner for the grammar alone: it never builds values and keeps its
// nesting on the heap, so deep input cannot exhaust the stack.
class PrefixScanner {
 public:
  explicit PrefixScanner(std::string_view s) : s_(s) {}

  // For {"a":1 the states run value, key, colon, value, after; then the input ends with the brace
  // still open, so the result is early. For {"a" 1 the colon state meets "1" and the result is
  // invalid.
  Scan firstValue() {
    enum { value, key, colon, after } state = value;
    for (;;) {
      skipSpace();
      // Tested before the end of input, or a value that ends exactly at the end would count as
      // early. Bytes after the value are not looked at.
      if (state == after && open_.empty()) return Scan::complete;
      if (atEnd()) return Scan::early;
      char c = s_[i_];
      switch (state) {
        case value:
          if (c == '{' || c == '[') {
            open_.push_back(c);
            ++i_;
            skipSpace();
            if (atEnd()) return Scan::early;
            // An empty container is accepted only here, right after its opening bracket. After a
            // comma the state goes straight to key or value, so the "]" in [1,] is invalid.
            if (s_[i_] == (c == '{' ? '}' : ']')) {
              open_.pop_back();
              ++i_;
              state = after;
            } else {
              state = c == '{' ? key : value;
            }
            continue;
          }
          if (Scan r = scalar(); r != Scan::complete) return r;
          state = after;
          continue;
        case key:
          if (c != '"') return Scan::invalid;
          if (Scan r = string(); r != Scan::complete) return r;
          state = colon;
          continue;
        case colon:
          if (c != ':') return Scan::invalid;
          ++i_;
          state = value;
          continue;
        case after:
          // open_ cannot be empty here, because the test at the top of the loop has already
          // returned in that case.
          ++i_;
          if (c == ',') {
            state = open_.back() == '{' ? key : value;
          } else if (c == (open_.back() == '{' ? '}' : ']')) {
            open_.pop_back();
          } else {
            return Scan::invalid;
          }
          continue;
      }
    }
  }

 private:
  bool atEnd() const { return i_ >= s_.size(); }
  void skipSpace() {
    while (!atEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  Scan scalar() {
    char c = s_[i_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (c != word[0]) continue;
      // rest is shorter than the word only at the end of input: "tru" is early, "trx" is invalid.
      std::string_view rest = s_.substr(i_, word.size());
      if (word.substr(0, rest.size()) != rest) return Scan::invalid;
      i_ += rest.size();
      return rest.size() < word.size() ? Scan::early : Scan::complete;
    }
    return Scan::invalid;
  }

  Scan string() {
    for (++i_; !atEnd(); ++i_) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return Scan::complete;
      }
      if (c < 0x20) return Scan::invalid;
      if (c != '\\') continue;
      if (++i_ >= s_.size()) return Scan::early;
      char e = s_[i_];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++i_ >= s_.size()) return Scan::early;
          if (!base::isHexDigit(s_[i_])) return Scan::invalid;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return Scan::invalid;
      }
    }
    return Scan::early;
  }

  bool digit() const { return !atEnd() && s_[i_] >= '0' && s_[i_] <= '9'; }
  // One or more digits; early at the end of input, invalid otherwise.
  Scan digits() {
    if (atEnd()) return Scan::early;
    if (!digit()) return Scan::invalid;
    while (digit()) ++i_;
    return Scan::complete;
  }

  // "-", "1." and "1e+" are early because digits() finds no input left, while "1.x" is invalid.
  // "12" is complete, even though more digits could have followed.
  Scan number() {
    if (s_[i_] == '-') ++i_;
    if (atEnd()) return Scan::early;
    // A leading zero stands alone. In [01] the "1" is then met in the after state, which makes the
    // text invalid.
    if (s_[i_] == '0') {
      ++i_;
    } else if (Scan r = digits(); r != Scan::complete) {
      return r;
    }
    if (!atEnd() && s_[i_] == '.') {
      ++i_;
      if (Scan r = digits(); r != Scan::complete) return r;
    }
    if (!atEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!atEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (Scan r = digits(); r != Scan::complete) return r;
    }
    return Scan::complete;
  }

  std::string_view s_;
  size_t i_ = 0;
  // The brackets still open, innermost last; its back decides whether a comma leads to a key or a
  // value.
  std::string open_;
};

}  // namespace

bool jsonEndsEarly(std::string_view text) {
  return PrefixScanner(text).firstValue() == Scan::early;
}

}  // namespace duskgate
