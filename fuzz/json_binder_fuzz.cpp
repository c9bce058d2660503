// The JSON binder. Documents of records without a raw member are read from
// the DOM, those with one on demand: both readers must give every document
// the same outcome (the same value or the same refusal). Whatever reads must
// encode to a form that reads back to itself, raw members must hold exactly
// one JSON value, and JSON strings must survive the writer.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_input.h"
#include "fuzz_key.h"

namespace {

namespace json = base::json;
using fuzzing::fault;

struct Leaf {
  bool B = false;
  int8_t I8 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint64_t U64 = 0;
  std::string S;
  base::Time T;

  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("b", &Leaf::B, json::omitEmpty),
                      field("i8", &Leaf::I8),
                      field("i32", &Leaf::I32, json::omitEmpty),
                      field("i64", &Leaf::I64),
                      field("u8", &Leaf::U8),
                      field("u16", &Leaf::U16, json::omitEmpty),
                      field("u64", &Leaf::U64),
                      field("s", &Leaf::S, json::omitEmpty),
                      field("t", &Leaf::T)};
  }
};

struct Tree {
  std::string Name;
  Leaf One;
  std::vector<Leaf> Many;
  json::NullableList<int64_t> Nums;
  std::optional<std::string> Maybe;
  std::shared_ptr<const Leaf> Shared;
  std::map<std::string, uint32_t> Counts;
  std::vector<std::vector<std::string>> Grid;
  std::vector<std::map<std::string, Leaf>> Kids;

  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("name", &Tree::Name),
                      field("one", &Tree::One),
                      field("many", &Tree::Many),
                      field("nums", &Tree::Nums),
                      field("maybe", &Tree::Maybe),
                      field("shared", &Tree::Shared),
                      field("counts", &Tree::Counts),
                      field("grid", &Tree::Grid),
                      field("kids", &Tree::Kids, json::omitEmpty)};
  }
};

struct WithRaw {
  json::Raw Payload;
  std::string Signature;
  std::vector<json::Raw> Parts;
  std::map<std::string, json::Raw> Named;

  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("payload", &WithRaw::Payload), field("signature", &WithRaw::Signature),
                      field("parts", &WithRaw::Parts), field("named", &WithRaw::Named)};
  }
};

static_assert(!json::KeepsRaw<Tree>::value && json::KeepsRaw<WithRaw>::value);

// One reading path: keepsRaw false reads the DOM, true reads on demand.
template <class T>
base::Error readWith(std::string_view bytes, const json::ReadOptions& opts, bool onDemand, T& out) {
  return json::parseDocument(bytes, opts, onDemand,
                             [&](json::Value& v) { return json::Codec<T>::read(v, out); });
}

template <class T>
void differential(std::string_view bytes, const json::ReadOptions& opts) {
  T dom{}, onDemand{};
  base::Error a = readWith(bytes, opts, false, dom);
  base::Error b = readWith(bytes, opts, true, onDemand);
  if (bool(a) != bool(b)) {
    std::fprintf(stderr, "DOM: %s\non demand: %s\n", a.message().c_str(), b.message().c_str());
    fault("the two JSON reading paths disagree on whether a document reads");
  }
  if (!a && json::encode(dom) != json::encode(onDemand))
    fault("the two JSON reading paths read different values");
  if (a) return;
  // What reads has a canonical form that reads back to itself on both paths.
  std::string once = json::encode(dom);
  for (bool path : {false, true}) {
    T again{};
    if (base::Error err = readWith(once, opts, path, again)) {
      std::fprintf(stderr, "%s\n%s\n", once.c_str(), err.message().c_str());
      fault("encoded JSON does not read back");
    }
    if (json::encode(again) != once) fault("encoded JSON is not stable");
  }
  std::string indented = json::encodeIndented(dom);
  T fromIndented{};
  if (readWith(indented, opts, false, fromIndented) || json::encode(fromIndented) != once)
    fault("indented JSON does not read back to the same value");
}

// Raw members hold one JSON value exactly as written.
void raws(std::string_view bytes, const json::ReadOptions& opts) {
  WithRaw r;
  if (json::decodeInto(bytes, r, opts)) return;
  auto oneValue = [](const json::Raw& raw) {
    if (raw.bytes.empty()) return;
    base::Error err =
        json::parseDocument(raw.bytes, {}, false, [](json::Value& v) { return v.skip(); });
    if (err) fault("a raw member is not one JSON value");
  };
  oneValue(r.Payload);
  for (const json::Raw& p : r.Parts) oneValue(p);
  for (const auto& [k, p] : r.Named) oneValue(p);
  WithRaw again;
  if (json::decodeInto(json::encode(r), again, opts))
    fault("a record with raw members does not read back");
  if (json::encode(again) != json::encode(r)) fault("raw members changed in a round trip");
}

// A JSON string written by the canonical writer reads back as its text
// with each invalid UTF-8 byte replaced, as the UTF-16 conversion does.
void strings(std::string_view text) {
  std::string written = json::encode(std::string(text));
  auto back = json::decode<std::string>(written);
  if (!back) fault("a written JSON string does not read");
  if (*back != base::fromUTF16(base::toUTF16(text)))
    fault("a written JSON string reads back as other text");
  for (char c : written) {
    if (c == '<' || c == '>' || c == '&' || uint8_t(c) < 0x20)
      fault("the writer left a character unescaped");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  auto [which, rest] = fuzzing::pick(bytes, size, 18);
  json::ReadOptions opts;
  opts.mode = which % 2 ? json::Mode::lenient : json::Mode::strict;
  switch (which / 2) {
    case 0:
    case 1:
      differential<Tree>(rest, opts);
      break;
    case 2:
      differential<std::vector<Leaf>>(rest, opts);
      break;
    case 3:
      differential<std::map<std::string, Tree>>(rest, opts);
      break;
    case 4:
      differential<std::string>(rest, opts);
      differential<base::Time>(rest, opts);
      break;
    case 5:
      differential<int64_t>(rest, opts);
      differential<uint64_t>(rest, opts);
      differential<bool>(rest, opts);
      break;
    case 6:
      differential<json::NullableList<std::optional<int32_t>>>(rest, opts);
      break;
    case 7:
      raws(rest, opts);
      break;
    default:
      strings(rest);
      break;
  }
  return 0;
}
