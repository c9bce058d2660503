/*
 * Reads JSON documents through simdjson and writes JSON text straight into a string.
 * parseDocument() validates the input with the DOM parser, then bind() wraps the root in a Value,
 * backed either by that DOM or, when raw bytes are wanted, by a second on-demand pass. Callers
 * descend through eachMember() and eachElement(), whose Values live on the stack and point to
 * their parents, so they are valid only inside the callback. The getters check kind() first and
 * report failures with the path of the field. The Writer half keeps one counter for each open
 * container and places commas and indentation from it.
 */
#include "base/json.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "base/text.h"

namespace base::json {

namespace od = simdjson::ondemand;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End offset of the first JSON value in s (after leading white space), found
// by bracket depth outside strings. The value's bytes are validated later;
// this only decides where trailing data begins.
size_t firstValueEnd(std::string_view s) {
  // For {"a":"}"} x the brace inside the string is skipped and the result is 9, just past the
  // closing brace.
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) i++;
  if (i == s.size()) return i;
  auto skipString = [&](size_t j) {  // j at the opening quote; returns past the closing one
    for (j++; j < s.size(); j++) {
      // Together with the loop's own step this jumps over the escaped character, so \" does not
      // end the string.
      if (s[j] == '\\')
        j++;
      else if (s[j] == '"')
        return j + 1;
    }
    return s.size();
  };
  char c = s[i];
  if (c == '"') return skipString(i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = skipString(i);
        continue;
      }
      if (d == '{' || d == '[') depth++;
      if (d == '}' || d == ']') {
        // Both bracket kinds share one counter, so [} also ends here; the parser rejects such a
        // value afterwards.
        if (--depth == 0) return i + 1;
      }
      i++;
    }
    // An unclosed container takes the whole input, which leaves no trailing data, so
    // parseDocument() reports the parser's own error.
    return s.size();
  }
  // A scalar runs to white space or a structural character: 12,3 ends at offset 2.
  while (i < s.size() && !isSpace(s[i]) &&
         std::string_view("{}[],:\"").find(s[i]) == std::string_view::npos)
    i++;
  return i;
}

Error syntaxError(simdjson::error_code code) {
  switch (code) {
    case simdjson::UTF8_ERROR:
      return newError("invalid UTF-8 in JSON");
    case simdjson::EMPTY:
      return newError("unexpected end of JSON input");
    default:
      return errorf("invalid JSON: {}", simdjson::error_message(code));
  }
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::object:
      return "object";
    case Kind::array:
      return "array";
    case Kind::string:
      return "string";
    case Kind::number:
      return "number";
    case Kind::boolean:
      return "boolean";
    case Kind::null:
      return "null";
  }
  return "value";
}

}  // namespace

// A value inside a parsed document. Documents are read from simdjson's
// validated DOM; those whose records keep raw bytes are read on demand
// instead (only that API gives the source bytes of a value), after the same
// DOM validation.
struct Value::Impl {
  Mode mode = Mode::strict;
  bool onDemand = false;
  // Set only while onDemand is false; doc, val and rootBytes serve the other case.
  simdjson::dom::element dom;
  od::document* doc = nullptr;  // on-demand root (scalars there aren't values)
  // Read only when doc is null, that is for values below the root.
  od::value val;
  std::string_view rootBytes;  // the root value's own bytes, for getRaw

  // The on-demand document and value are unrelated types with like-named methods, so f has to be a
  // generic lambda that returns the same type for both.
  template <class F>
  auto withOnDemand(F&& f) {
    return doc ? f(*doc) : f(val);
  }
};

namespace {

Kind domKind(simdjson::dom::element_type t) {
  using T = simdjson::dom::element_type;
  switch (t) {
    case T::OBJECT:
      return Kind::object;
    case T::ARRAY:
      return Kind::array;
    case T::STRING:
      return Kind::string;
    case T::INT64:
    case T::UINT64:
    case T::DOUBLE:
      return Kind::number;
    case T::BOOL:
      return Kind::boolean;
    case T::NULL_VALUE:
      return Kind::null;
  }
  return Kind::null;
}

Kind onDemandKind(od::json_type t) {
  switch (t) {
    case od::json_type::object:
      return Kind::object;
    case od::json_type::array:
      return Kind::array;
    case od::json_type::string:
      return Kind::string;
    case od::json_type::number:
      return Kind::number;
    case od::json_type::boolean:
      return Kind::boolean;
    case od::json_type::null:
      return Kind::null;
  }
  return Kind::null;
}

}  // namespace

Kind Value::kind() {
  if (!impl_->onDemand) return domKind(impl_->dom.type());
  od::json_type t;
  // A failed type lookup counts as null, so the getters answer with a type error. Asking for the
  // type does not consume the value, which lets them call kind() before reading.
  if (impl_->withOnDemand([&](auto& x) { return x.type().get(t); })) return Kind::null;
  return onDemandKind(t);
}

Mode Value::mode() const { return impl_->mode; }

std::string Value::path() const {
  std::vector<std::string_view> parts;
  // Collects keys from the leaf up to the root, then joins them in reverse. Array elements have an
  // empty key and leave no trace: member b of an element of a is reported as a.b.
  for (const Value* v = this; v; v = v->parent_)
    if (!v->key_.empty()) parts.push_back(v->key_);
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

Error Value::typeError(std::string_view what) const {
  std::string p = path();
  if (p.empty()) return errorf("json: {}", what);
  return errorf("json: {} for field {}", what, quote(p));
}

Error Value::getBool(bool& out) {
  Kind k = kind();
  if (k != Kind::boolean) return typeError(fmt::format("cannot read {} as boolean", kindName(k)));
  if (!impl_->onDemand) {
    // The unchecked access relies on the kind test above.
    out = impl_->dom.get_bool().value_unsafe();
    return {};
  }
  if (impl_->withOnDemand([&](auto& x) { return x.get_bool().get(out); }))
    return typeError("invalid boolean");
  return {};
}

namespace {

// The number as it was written, or how the DOM classified it.
struct NumberToken {
  bool isInteger = false;
  bool negative = false;
  int64_t i = 0;   // when isInteger and it fits
  uint64_t u = 0;  // when isInteger and non-negative
  bool fitsSigned = false, fitsUnsigned = false;
};

NumberToken domNumber(simdjson::dom::element e) {
  NumberToken n;
  switch (e.type()) {
    case simdjson::dom::element_type::INT64:
      n.isInteger = true;
      n.i = e.get_int64().value_unsafe();
      n.negative = n.i < 0;
      n.fitsSigned = true;
      n.fitsUnsigned = !n.negative;
      n.u = n.fitsUnsigned ? uint64_t(n.i) : 0;
      break;
    // The DOM uses this type just for integers above the signed 64-bit maximum, so fitsSigned
    // stays false.
    case simdjson::dom::element_type::UINT64:
      n.isInteger = true;
      n.u = e.get_uint64().value_unsafe();
      n.fitsUnsigned = true;
      break;
    default:
      break;
  }
  return n;
}

// Only integer tokens ("-12", never "1.0" or "1e3") are integers.
NumberToken tokenNumber(std::string_view token) {
  NumberToken n;
  // A fraction or exponent leaves isInteger false even when the value is whole, as the DOM does by
  // classing 1.0 as a double.
  if (token.find_first_of(".eE") != std::string_view::npos) return n;
  n.isInteger = true;
  n.negative = token.starts_with('-');
  const char* end = token.data() + token.size();
  // Both ranges are tried on the same token: 18446744073709551615 overflows the signed read but
  // fits the unsigned one, and -5 the reverse. The end pointer must reach the end of the token, or
  // a partly read number would pass.
  auto r1 = std::from_chars(token.data(), end, n.i);
  n.fitsSigned = r1.ec == std::errc() && r1.ptr == end;
  auto r2 = std::from_chars(token.data(), end, n.u);
  n.fitsUnsigned = !n.negative && r2.ec == std::errc() && r2.ptr == end;
  // "-0" is an integer token of value 0, in range for unsigned members as
  // the DOM (which sees only the value) has it.
  if (n.fitsSigned && n.i == 0) n.fitsUnsigned = true, n.u = 0;
  return n;
}

}  // namespace

static Error readNumber(Value& v, Value::Impl* impl, NumberToken& out) {
  Kind k = v.kind();
  if (k != Kind::number) return v.typeError(fmt::format("cannot read {} as integer", kindName(k)));
  if (!impl->onDemand) {
    out = domNumber(impl->dom);
    return {};
  }
  std::string_view token;
  // The root token comes with an error code to check, while a nested value returns its token
  // directly.
  if (impl->doc) {
    if (impl->doc->raw_json_token().get(token)) return v.typeError("invalid number");
  } else {
    token = impl->val.raw_json_token();
  }
  // A raw token can carry the white space that follows it, which would fail the end-pointer checks
  // in tokenNumber().
  out = tokenNumber(trimRight(token));
  return {};
}

Error Value::getInt64(int64_t& out) {
  NumberToken n;
  if (Error err = readNumber(*this, impl_, n)) return err;
  // Two separate reasons to fail: 1.0 is no integer token, and 9223372036854775808 is one past the
  // signed range.
  if (!n.isInteger || !n.fitsSigned) return typeError("number is not a 64-bit integer");
  out = n.i;
  return {};
}

Error Value::getUint64(uint64_t& out) {
  NumberToken n;
  if (Error err = readNumber(*this, impl_, n)) return err;
  if (!n.isInteger || !n.fitsUnsigned) return typeError("number is not an unsigned 64-bit integer");
  out = n.u;
  return {};
}

Error Value::getDouble(double& out) {
  Kind k = kind();
  if (k != Kind::number) return typeError(fmt::format("cannot read {} as number", kindName(k)));
  if (!impl_->onDemand) {
    // The DOM converts integers here too, so 3 reads as 3.0.
    if (impl_->dom.get_double().get(out)) return typeError("invalid number");
  } else {
    std::string_view token;
    if (impl_->doc) {
      if (impl_->doc->raw_json_token().get(token)) return typeError("invalid number");
    } else {
      token = impl_->val.raw_json_token();
    }
    token = trimRight(token);
    const char* end = token.data() + token.size();
    auto r = std::from_chars(token.data(), end, out);
    if (r.ec != std::errc() || r.ptr != end) return typeError("number out of range");
  }
  // The DOM keeps "-0" as the integer 0: both readers give +0.
  if (out == 0) out = 0;
  return {};
}

Error Value::getString(std::string& out) {
  Kind k = kind();
  if (k != Kind::string) return typeError(fmt::format("cannot read {} as string", kindName(k)));
  std::string_view s;
  if (!impl_->onDemand) {
    s = impl_->dom.get_string().value_unsafe();
  } else if (impl_->withOnDemand([&](auto& x) { return x.get_string().get(s); })) {
    return typeError("invalid string");
  }
  // Copied because the view points into the parser's string buffer, which the next document parsed
  // on this thread may overwrite.
  out.assign(s);
  return {};
}

Error Value::getRaw(std::string& out) {
  if (!impl_->onDemand) return typeError("raw bytes are not kept for this document");
  // The root's bytes were trimmed by parseDocument() and are returned without touching the
  // on-demand cursor.
  if (impl_->doc) {
    out.assign(impl_->rootBytes);
    return {};
  }
  std::string_view raw;
  simdjson::error_code code;
  switch (kind()) {
    case Kind::object: {
      od::object o;
      // A container has to be opened before its text can be taken, and taking it moves the cursor
      // past it. A caller wanting both the raw text and the members must parse the copied text
      // again.
      code = impl_->val.get_object().get(o);
      if (!code) code = o.raw_json().get(raw);
      break;
    }
    case Kind::array: {
      od::array a;
      code = impl_->val.get_array().get(a);
      if (!code) code = a.raw_json().get(raw);
      break;
    }
    default:
      code = simdjson::SUCCESS;
      raw = impl_->val.raw_json_token();
  }
  if (code) return syntaxError(code);
  out.assign(trimRight(raw));
  return {};
}

Error Value::eachMember(FnRef<Error(std::string_view key, Value& v)> fn) {
  Kind k = kind();
  if (k != Kind::object) return typeError(fmt::format("cannot read {} as object", kindName(k)));
  // One Impl serves all members in turn, so a Value kept after fn returns would refer to a dead or
  // changed child. Its doc stays null, which sends the getters to val.
  Impl child;
  child.mode = impl_->mode;
  child.onDemand = impl_->onDemand;
  if (!impl_->onDemand) {
    simdjson::dom::object obj = impl_->dom.get_object().value_unsafe();
    for (auto [key, value] : obj) {
      child.dom = value;
      Value cv(&child, this, key);
      // The first error from fn ends the walk and is returned unchanged. Repeated keys are not
      // merged: fn sees each occurrence in source order.
      if (Error err = fn(key, cv)) return err;
    }
    return {};
  }
  od::object obj;
  if (auto code = impl_->withOnDemand([&](auto& x) { return x.get_object().get(obj); }))
    return syntaxError(code);
  for (auto field : obj) {
    std::string_view key;
    // The cursor only moves forward, so the key must be taken before the value.
    if (auto code = field.unescaped_key().get(key)) return syntaxError(code);
    if (auto code = field.value().get(child.val)) return syntaxError(code);
    Value cv(&child, this, key);
    if (Error err = fn(key, cv)) return err;
  }
  return {};
}

Error Value::eachElement(FnRef<Error(Value& v)> fn) {
  Kind k = kind();
  if (k != Kind::array) return typeError(fmt::format("cannot read {} as array", kindName(k)));
  Impl child;
  child.mode = impl_->mode;
  child.onDemand = impl_->onDemand;
  if (!impl_->onDemand) {
    simdjson::dom::array arr = impl_->dom.get_array().value_unsafe();
    for (simdjson::dom::element e : arr) {
      child.dom = e;
      // Elements get an empty key, so path() names the enclosing member without an index.
      Value cv(&child, this, {});
      if (Error err = fn(cv)) return err;
    }
    return {};
  }
  od::array arr;
  if (auto code = impl_->withOnDemand([&](auto& x) { return x.get_array().get(arr); }))
    return syntaxError(code);
  for (auto element : arr) {
    if (auto code = element.get(child.val)) return syntaxError(code);
    Value cv(&child, this, {});
    if (Error err = fn(cv)) return err;
  }
  return {};
}

// Both readers step over anything left unread.
Error Value::skip() { return {}; }

bool keyMatches(std::string_view key, std::string_view fieldName) {
  return key == fieldName || equalFold(key, fieldName);
}

Error unknownFieldError(std::string_view key) {
  return errorf("json: unknown field {}", quote(key));
}

namespace {

// Parsers keep their buffers between documents of a thread: a fresh parser
// for a large manifest costs more in page faults than the parse itself. The
// memory goes with the thread (release work runs on short-lived tasks); only
// inputs beyond every document cap the system reads get parsers of their own.
constexpr size_t kReusedParserLimit = size_t(64) << 20;

Error bind(const simdjson::padded_string& padded, simdjson::dom::element root,
           std::string_view rootBytes, const ReadOptions& opts, bool keepsRaw,
           FnRef<Error(Value&)> fn) {
  // Lives on this stack frame, so the root Value and everything reached from it end when fn
  // returns.
  Value::Impl impl;
  impl.mode = opts.mode;
  if (!keepsRaw) {
    impl.dom = root;
    Value v(&impl, nullptr, {});
    return fn(v);
  }
  thread_local od::parser reused;
  od::parser own;
  od::parser& reader = padded.size() > kReusedParserLimit ? own : reused;
  // The on-demand reader refuses a root scalar followed by several white-space
  // bytes, which the validator took; a scalar is read from its own bytes.
  std::optional<simdjson::padded_string> scalar;
  if (!rootBytes.empty() && rootBytes.front() != '{' && rootBytes.front() != '[')
    scalar.emplace(rootBytes);
  // Declared after scalar and the parser, as it reads from both and must be destroyed first.
  od::document doc;
  if (auto code = reader.iterate(scalar ? *scalar : padded).get(doc)) return syntaxError(code);
  impl.onDemand = true;
  impl.doc = &doc;
  impl.rootBytes = rootBytes;
  Value v(&impl, nullptr, {});
  return fn(v);
}

std::string_view trimBoth(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return trimRight(s);
}

}  // namespace

// The Values given to fn read from this thread's reused parsers, so fn must be done with them
// before it parses another document on the same thread.
Error parseDocument(std::string_view bytes, const ReadOptions& opts, bool keepsRaw,
                    FnRef<Error(Value&)> fn) {
  if (trimBoth(bytes).empty()) return newError("unexpected end of JSON input");
  thread_local simdjson::dom::parser reused;
  simdjson::dom::parser own;
  simdjson::dom::parser& validator = bytes.size() > kReusedParserLimit ? own : reused;

  // The common case: the whole input is one value.
  simdjson::padded_string padded(bytes);
  simdjson::dom::element root;
  // Runs even when the on-demand reader will serve the values, because that reader checks only
  // what it visits.
  simdjson::error_code code = validator.parse(padded).get(root);
  if (!code) return bind(padded, root, trimBoth(bytes), opts, keepsRaw, fn);

  // Otherwise tell trailing data after a valid first value from a bad value:
  // the value is read first, so its own errors come before the trailing one.
  size_t end = firstValueEnd(bytes);
  // Nothing follows the first value, so the failure lies in the value itself.
  if (trimBoth(bytes.substr(end)).empty()) return syntaxError(code);
  std::string_view first = bytes.substr(0, end);
  simdjson::padded_string firstPadded(first);
  // For {"a":1} x the end is 7: the first seven bytes parse, fn runs on them, and the
  // trailing-data error comes last. The caller's output may therefore be filled in although an
  // error is returned.
  if (auto c = validator.parse(firstPadded).get(root)) return syntaxError(c);
  if (Error err = bind(firstPadded, root, trimBoth(first), opts, keepsRaw, fn)) return err;
  return newError(opts.trailingText);
}

Error Codec<Time>::read(Value& v, Time& out) {
  std::string text;
  if (Error err = v.getString(text)) return err;
  Result<Time> t = parseRFC3339(text);
  // Rebuilt as a type error so that the message names the field; out keeps its old value.
  if (!t) return v.typeError(t.error().message());
  out = *t;
  return {};
}

void Codec<Time>::write(Writer& w, const Time& v) { w.string(formatRFC3339Nano(v)); }

// ---- writing ---------------------------------------------------------------

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s, size_t i, uint32_t& cp) {
  // nextCodePoint() advances end past the sequence, so the difference is its length in bytes; i
  // itself stays put.
  size_t end = i;
  return nextCodePoint(s, end, cp) ? end - i : 0;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += char(c);
          }
      }
      i++;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8SequenceLength(s, i, cp);
    // Each byte that starts no well-formed sequence becomes one replacement character, and
    // scanning resumes at the very next byte, so valid text after it survives.
    if (n == 0) {
      out += "\\ufffd";
      i++;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // These two separators count as line ends in JavaScript source, though JSON allows them
      // unescaped.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void Writer::newline() {
  out_ += '\n';
  // Two spaces for each container still open, which is why the end methods pop their counter
  // before calling this.
  out_.append(2 * counts_.size(), ' ');
}

void Writer::beforeValue() {
  // A value after a key belongs to a member already counted by key(), so it gets no comma or line
  // break. In {"a":1,"b":2} the key b finds a count of 1 and writes the comma, while the 2 only
  // clears the flag.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // The root value has no container, hence no separator.
  if (counts_.empty()) return;
  if (counts_.back() > 0) out_ += ',';
  if (indented_) newline();
  counts_.back()++;
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  counts_.push_back(0);
}

void Writer::key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k);
  out_ += indented_ ? ": " : ":";
  // Set after beforeValue(), which would otherwise take the key itself for a member's value. The
  // next call must write exactly one value.
  afterKey_ = true;
}

void Writer::endObject() {
  // Needs a matching beginObject(), since back() on an empty stack is undefined. An empty object
  // stays on one line as {}.
  int n = counts_.back();
  counts_.pop_back();
  if (indented_ && n > 0) newline();
  out_ += '}';
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  counts_.push_back(0);
}

void Writer::endArray() {
  int n = counts_.back();
  counts_.pop_back();
  if (indented_ && n > 0) newline();
  out_ += ']';
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::integer(int64_t v) {
  beforeValue();
  out_ += fmt::format("{}", v);
}

void Writer::unsignedInteger(uint64_t v) {
  beforeValue();
  out_ += fmt::format("{}", v);
}

void Writer::number(double v) {
  beforeValue();
  // JSON has no token for infinities or NaN, so such a value does not survive being written and
  // read back.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  char buf[64];
  // Gives the shortest digits that read back to the same double, at most 24 characters, so buf
  // cannot run out. A whole value such as 1.0 is written as 1, which getInt64() then accepts.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::raw(std::string_view bytes) {
  beforeValue();
  // Copied without checks or re-indentation, so bytes must hold exactly one well-formed JSON
  // value.
  out_ += bytes;
}

}  // namespace base::json
