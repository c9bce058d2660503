// JSON reading (the binder, on simdjson) and writing (the canonical writer).
//
// A record type describes itself once, and that description drives both:
//
//   struct Chunk {
//     int64_t Size = 0;
//     std::string SHA256;
//     static constexpr auto jsonFields() {
//       return std::tuple{base::json::field("size", &Chunk::Size),
//                         base::json::field("sha256", &Chunk::SHA256)};
//     }
//   };
//
// Supported member types: bool, integers (integer tokens only, range
// checked; -0 is 0), double (any number token), std::string, base::Time (RFC 3339 text), json::Raw,
// records, std::vector<T>, NullableList<T> (null stays distinct from []), std::optional<T> (absent
// stays distinct from empty), std::shared_ptr<const T> (left out when empty), std::map<std::string,
// T>, and any type with a json::Codec specialization.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace base::json {

// An embedded JSON value kept as its exact bytes (for example a signed
// payload). A JSON null is kept as the bytes "null".
struct Raw {
  std::string bytes;
  bool operator==(const Raw&) const = default;
};

template <class T>
struct NullableList;

// omitEmpty leaves the member out of written JSON when it holds its zero
// value (false, 0, "", empty list or map, absent optional). Absent optionals
// are always left out.
enum FieldFlags : unsigned { none = 0, omitEmpty = 1 };

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, unsigned flags = none) {
  return {name, member, flags};
}

enum class Mode {
  strict,   // a key the record does not define is refused
  lenient,  // such a key is skipped (its value must still be valid JSON)
};

struct ReadOptions {
  Mode mode = Mode::strict;
  // The error text for anything but white space after the value.
  std::string trailingText = "unexpected trailing JSON data";
};

// ---- reading ---------------------------------------------------------------

class Value;

// A small non-owning callable reference, so the reader can walk values
// without allocating.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
  FnRef(F&& f)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

enum class Kind { object, array, string, number, boolean, null };

// One value of the document being read; consumed by exactly one get*/each*
// call. Errors name the member path ("files.chunks.size").
class Value {
 public:
  Kind kind();
  Mode mode() const;
  Error getBool(bool& out);
  Error getInt64(int64_t& out);
  Error getUint64(uint64_t& out);
  // Any number token (integer, fraction or exponent), nearest double; -0 is
  // read as 0.
  Error getDouble(double& out);
  Error getString(std::string& out);
  // The value's exact bytes (objects, arrays and scalars alike).
  Error getRaw(std::string& out);
  // Calls fn for each member in document order with its unescaped key.
  Error eachMember(FnRef<Error(std::string_view key, Value& v)> fn);
  Error eachElement(FnRef<Error(Value& v)> fn);
  // Consumes the value without reading it.
  Error skip();

  // An error "json: <what> for <path>".
  Error typeError(std::string_view what) const;
  // Path of this value for messages, built only when an error needs it.
  std::string path() const;

  struct Impl;
  Value(Impl* impl, const Value* parent, std::string_view key)
      : impl_(impl), parent_(parent), key_(key) {}

 private:
  Impl* impl_;
  const Value* parent_;
  std::string_view key_;  // member key; empty for the root and for elements
};

// True when a document key names the field: equal under Unicode simple case
// folding (an exact byte match is tried first).
bool keyMatches(std::string_view key, std::string_view fieldName);

template <class T, class Enable = void>
struct Codec;

template <class T>
concept Record = requires {
  T::jsonFields();
};

// Whether reading T needs the source bytes of some value (a Raw member
// anywhere inside). Types with a Codec of their own count as needing them.
template <class T>
struct KeepsRaw : std::true_type {};
template <class T>
requires std::is_integral_v<T>
struct KeepsRaw<T> : std::false_type {
};
template <>
struct KeepsRaw<double> : std::false_type {};
template <>
struct KeepsRaw<std::string> : std::false_type {};
template <>
struct KeepsRaw<Time> : std::false_type {};
template <class T>
struct KeepsRaw<std::vector<T>> : KeepsRaw<T> {};
template <class T>
struct KeepsRaw<std::optional<T>> : KeepsRaw<T> {};
template <class T>
struct KeepsRaw<std::map<std::string, T>> : KeepsRaw<T> {};
template <class T>
struct KeepsRaw<NullableList<T>> : KeepsRaw<T> {};
template <class T>
struct KeepsRaw<std::shared_ptr<const T>> : KeepsRaw<T> {};
template <Record T>
struct KeepsRaw<T> {
  static constexpr bool value = std::apply(
      [](const auto&... f) {
        return (KeepsRaw<std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>>::value ||
                ... || false);
      },
      T::jsonFields());
};

// Reads the whole document: only a document that is exactly one valid JSON
// value (valid UTF-8, then white space only) is read. The value is bound
// before trailing data is looked at, so its own errors come first. Callers
// cap the size before calling.
Error parseDocument(std::string_view bytes, const ReadOptions& opts, bool keepsRaw,
                    FnRef<Error(Value&)> fn);

// out is left untouched on any error.
template <class T>
Error decodeInto(std::string_view bytes, T& out, const ReadOptions& opts = {}) {
  T tmp{};
  if (Error err = parseDocument(bytes, opts, KeepsRaw<T>::value,
                                [&](Value& v) { return Codec<T>::read(v, tmp); }))
    return err;
  out = std::move(tmp);
  return {};
}

template <class T>
Result<T> decode(std::string_view bytes, const ReadOptions& opts = {}) {
  T out{};
  if (Error err = decodeInto(bytes, out, opts)) return err;
  return out;
}

// ---- writing ---------------------------------------------------------------

// Appends JSON to a string: compact by default, or indented ("  " per level,
// one member or element a line, as records written for people are).
class Writer {
 public:
  explicit Writer(std::string& out, bool indented = false) : out_(out), indented_(indented) {}
  void beginObject();
  void key(std::string_view k);
  void endObject();
  void beginArray();
  void endArray();
  void string(std::string_view s);
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  // Shortest text that reads back as v; null for an infinity or NaN, which
  // JSON cannot hold.
  void number(double v);
  void boolean(bool v);
  void null();
  // Writes bytes as they are; the caller vouches they are one JSON value.
  void raw(std::string_view bytes);

 private:
  void beforeValue();
  void newline();
  std::string& out_;
  bool indented_;
  // One entry per open container: members written so far.
  std::vector<int> counts_;
  bool afterKey_ = false;
};

// Appends s as a JSON string: `"` and `\` escaped, control characters as
// \b \f \n \r \t or \u00xx, `<` `>` `&` U+2028 U+2029 as \u escapes, and each
// invalid UTF-8 byte as U+FFFD.
void appendQuoted(std::string& out, std::string_view s);

template <class T>
std::string encode(const T& v) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}

template <class T>
std::string encodeIndented(const T& v) {
  std::string out;
  Writer w(out, true);
  Codec<T>::write(w, v);
  return out;
}

// ---- codecs ----------------------------------------------------------------

template <>
struct Codec<bool> {
  static Error read(Value& v, bool& out) { return v.getBool(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool empty(bool v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Error read(Value& v, T& out) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      if (Error err = v.getInt64(x)) return err;
      if (x < int64_t(std::numeric_limits<T>::min()) || x > int64_t(std::numeric_limits<T>::max()))
        return v.typeError("integer out of range");
      out = T(x);
    } else {
      uint64_t x = 0;
      if (Error err = v.getUint64(x)) return err;
      if (x > uint64_t(std::numeric_limits<T>::max())) return v.typeError("integer out of range");
      out = T(x);
    }
    return {};
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.integer(v);
    else
      w.unsignedInteger(v);
  }
  static bool empty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
  static Error read(Value& v, double& out) { return v.getDouble(out); }
  static void write(Writer& w, double v) { w.number(v); }
  static bool empty(double v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static Error read(Value& v, std::string& out) { return v.getString(out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Raw> {
  static Error read(Value& v, Raw& out) { return v.getRaw(out.bytes); }
  static void write(Writer& w, const Raw& v) { w.raw(v.bytes.empty() ? "null" : v.bytes); }
  static bool empty(const Raw& v) { return v.bytes.empty(); }
};

// Read from any valid RFC 3339 text; written with nanosecond precision and
// its own offset.
template <>
struct Codec<Time> {
  static Error read(Value& v, Time& out);
  static void write(Writer& w, const Time& v);
  static bool empty(const Time&) { return false; }
};

template <class T>
struct Codec<std::vector<T>> {
  static Error read(Value& v, std::vector<T>& out) {
    if (v.kind() == Kind::null) return v.skip();
    out.clear();
    return v.eachElement([&](Value& e) -> Error {
      T item{};
      if (Error err = Codec<T>::read(e, item)) return err;
      out.push_back(std::move(item));
      return {};
    });
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.beginArray();
    for (const T& item : v) Codec<T>::write(w, item);
    w.endArray();
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};

// A list that keeps a JSON null apart from []: null is read and written as
// null, [] as []. Otherwise an ordinary vector.
template <class T>
struct NullableList : std::vector<T> {
  using std::vector<T>::vector;
  NullableList() = default;
  NullableList(std::vector<T> v) : std::vector<T>(std::move(v)) {}
  bool null = false;  // meaningful only while empty
  bool operator==(const NullableList&) const = default;
};

template <class T>
struct Codec<NullableList<T>> {
  static Error read(Value& v, NullableList<T>& out) {
    if (v.kind() == Kind::null) {
      readNull(out);
      return v.skip();
    }
    out.null = false;
    return Codec<std::vector<T>>::read(v, out);
  }
  static void readNull(NullableList<T>& out) {
    out.clear();
    out.null = true;
  }
  static void write(Writer& w, const NullableList<T>& v) {
    if (v.null && v.empty())
      w.null();
    else
      Codec<std::vector<T>>::write(w, v);
  }
  static bool empty(const NullableList<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Error read(Value& v, std::map<std::string, T>& out) {
    if (v.kind() == Kind::null) return v.skip();
    out.clear();
    return v.eachMember([&](std::string_view key, Value& e) -> Error {
      T item{};
      if (Error err = Codec<T>::read(e, item)) return err;
      out.insert_or_assign(std::string(key), std::move(item));
      return {};
    });
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.beginObject();
    for (const auto& [k, item] : v) {
      w.key(k);
      Codec<T>::write(w, item);
    }
    w.endObject();
  }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
};

// null and absence both leave the optional empty.
template <class T>
struct Codec<std::optional<T>> {
  static Error read(Value& v, std::optional<T>& out) {
    if (v.kind() == Kind::null) return v.skip();
    T item{};
    if (Error err = Codec<T>::read(v, item)) return err;
    out = std::move(item);
    return {};
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
};

// A shared read-only record: null and absence both leave it empty, and an
// empty one is left out of a record.
template <class T>
struct Codec<std::shared_ptr<const T>> {
  static Error read(Value& v, std::shared_ptr<const T>& out) {
    if (v.kind() == Kind::null) return v.skip();
    auto item = std::make_shared<T>();
    if (Error err = Codec<T>::read(v, *item)) return err;
    out = std::move(item);
    return {};
  }
  static void write(Writer& w, const std::shared_ptr<const T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
  static bool absent(const std::shared_ptr<const T>& v) { return !v; }
  static bool empty(const std::shared_ptr<const T>& v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<Record<T>>> {
  static Error read(Value& v, T& out) {
    if (v.kind() == Kind::null) return v.skip();
    if (v.kind() != Kind::object) return v.typeError("expected an object");
    constexpr auto fields = T::jsonFields();
    return v.eachMember([&](std::string_view key, Value& member) -> Error {
      Error result;
      bool found = false;
      std::apply(
          [&](const auto&... f) {
            (void)((!found && keyMatches(key, f.name) &&
                    (found = true, result = readMember(member, out.*(f.member)), true)) ||
                   ...);
          },
          fields);
      if (found) return result;
      if (v.mode() == Mode::strict) return unknownField(key);
      return member.skip();
    });
  }

  static void write(Writer& w, const T& v) {
    w.beginObject();
    constexpr auto fields = T::jsonFields();
    std::apply([&](const auto&... f) { (writeMember(w, f, v.*(f.member)), ...); }, fields);
    w.endObject();
  }
  static bool empty(const T&) { return false; }

 private:
  template <class M>
  static Error readMember(Value& member, M& slot) {
    // A later duplicate key replaces what an earlier one set; null keeps it,
    // except for types that record a null of their own.
    if (member.kind() == Kind::null) {
      if constexpr (requires { Codec<M>::readNull(slot); }) Codec<M>::readNull(slot);
      return member.skip();
    }
    M fresh{};
    if (Error err = Codec<M>::read(member, fresh)) return err;
    slot = std::move(fresh);
    return {};
  }
  template <class F, class M>
  static void writeMember(Writer& w, const F& f, const M& value) {
    if constexpr (requires { value.has_value(); }) {
      if (!value.has_value()) return;
    }
    if constexpr (requires { Codec<M>::absent(value); }) {
      if (Codec<M>::absent(value)) return;
    }
    if ((f.flags & omitEmpty) && Codec<M>::empty(value)) return;
    w.key(f.name);
    Codec<M>::write(w, value);
  }
  static Error unknownField(std::string_view key);
};

Error unknownFieldError(std::string_view key);
template <class T>
Error Codec<T, std::enable_if_t<Record<T>>>::unknownField(std::string_view key) {
  return unknownFieldError(key);
}

}  // namespace base::json
