/*
 * Checks reading and writing of JSON through small record types whose jsonFields tuples bind JSON
 * names to members. One tuple serves both directions: the reader looks incoming names up in it,
 * and the writer emits members in its order. Reading goes through a DOM or an on-demand parser,
 * depending on whether the record keeps raw JSON, so some tests send the same input through both
 * and expect the same result. Writing is compared byte for byte, and refusals by their message.
 */
#include "base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace base::json {
namespace {

struct Inner {
  int64_t Size = 0;
  std::string SHA256;
  static constexpr auto jsonFields() {
    return std::tuple{field("size", &Inner::Size), field("sha256", &Inner::SHA256)};
  }
};

// Holds one member of each kind the tests need. The Raw member also puts this record on the
// on-demand reader. Tags is optional so that an absent list can be told from an empty one.
struct Outer {
  std::string Name;
  bool Flag = false;
  std::vector<Inner> Items;
  std::optional<std::vector<std::string>> Tags;
  Raw Payload;
  uint16_t Port = 0;
  static constexpr auto jsonFields() {
    return std::tuple{field("name", &Outer::Name),
                      field("flag", &Outer::Flag),
                      field("items", &Outer::Items),
                      field("tags", &Outer::Tags),
                      field("payload", &Outer::Payload, omitEmpty),
                      field("port", &Outer::Port)};
  }
};

TEST(JsonRead, BindsFieldsWithoutRegardToCase) {
  auto r = decode<Outer>(
      R"({"NAME":"a","Flag":true,"items":[{"Size":5,"ſha256":"x"}],"\u0070ort":443})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "a");
  EXPECT_TRUE(r->Flag);
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(r->Items[0].Size, 5);
  EXPECT_EQ(r->Items[0].SHA256, "x");
  EXPECT_EQ(r->Port, 443);
}

// A field path names the members from the root down, without the array index. The numbers sit just
// past their limits: 9223372036854775808 is the int64_t maximum plus one, and 65536 is one too
// many for uint16_t. A -1 for the port already fails as an unsigned number, before the range of
// the narrower type matters, hence its different message.
TEST(JsonRead, RefusesWithMessage) {
  struct Case {
    const char* doc;
    Mode mode;
    const char* want;
  } cases[] = {
      {R"({"identity":"x"})", Mode::strict, R"(json: unknown field "identity")"},
      {"", Mode::strict, "unexpected end of JSON input"},
      {"  \n", Mode::strict, "unexpected end of JSON input"},
      {R"({"name":"a"} x)", Mode::strict, "trailing!"},
      {R"({"name":"a"}{})", Mode::strict, "trailing!"},
      {R"({"name":"a"}})", Mode::strict, "trailing!"},
      {"{\"name\":\"\xff\"}", Mode::strict, "invalid UTF-8 in JSON"},
      {R"({"items":[{"size":1.0}]})", Mode::strict,
       R"(json: number is not a 64-bit integer for field "items.size")"},
      {R"({"items":[{"size":1e3}]})", Mode::strict,
       R"(json: number is not a 64-bit integer for field "items.size")"},
      {R"({"items":[{"size":9223372036854775808}]})", Mode::strict,
       R"(json: number is not a 64-bit integer for field "items.size")"},
      {R"({"items":[{"size":"1"}]})", Mode::strict,
       R"(json: cannot read string as integer for field "items.size")"},
      {R"({"port":65536})", Mode::strict, R"(json: integer out of range for field "port")"},
      {R"({"port":-1})", Mode::strict,
       R"(json: number is not an unsigned 64-bit integer for field "port")"},
      {R"({"name":1})", Mode::strict, R"(json: cannot read number as string for field "name")"},
      {R"({"items":{}})", Mode::strict, R"(json: cannot read object as array for field "items")"},
      {R"([1])", Mode::strict, "json: expected an object"},
  };
  for (const Case& c : cases) {
    // The second option is the whole message for content after the root value, which is why some
    // rows expect it word for word.
    ReadOptions opts{c.mode, "trailing!"};
    auto r = decode<Outer>(c.doc, opts);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().message(), c.want) << c.doc;
  }
}

// The same numeric members read by both readers: the DOM one (no raw
// member) and the on-demand one (a raw member anywhere in the record).
struct Numbers {
  // Starting from 7 rather than 0 shows whether the reader wrote a member: absent and null must
  // both leave the 7.
  uint64_t U = 7;
  uint16_t Small = 7;
  int64_t S = 7;
  double D = 7;
  static constexpr auto jsonFields() {
    return std::tuple{field("u", &Numbers::U), field("small", &Numbers::Small),
                      field("s", &Numbers::S), field("d", &Numbers::D)};
  }
};
// Inherits the same members and bindings and adds one Raw member that no document below fills, so
// the choice of reader is the sole difference.
struct NumbersWithRaw : Numbers {
  Raw Extra;
  static constexpr auto jsonFields() {
    return std::tuple_cat(Numbers::jsonFields(),
                          std::tuple{field("extra", &NumbersWithRaw::Extra)});
  }
};
// Without this the comparison below could end up testing one reader against itself.
static_assert(!KeepsRaw<Numbers>::value && KeepsRaw<NumbersWithRaw>::value);

TEST(JsonRead, NumbersReadAlikeOnBothReaders) {
  // An integer is judged by how it is written as well as by its value: -0 is accepted even for
  // unsigned members, while -0.0 and 0e0 are refused because of the fraction or exponent.
  struct Case {
    const char* doc;
    std::string want;  // the members after reading, or the error
  } cases[] = {
      {R"({"u":-0,"small":-0,"s":-0,"d":-0})", "0 0 0 0"},
      {R"({"u":18446744073709551615,"small":65535,"s":-9223372036854775808})",
       "18446744073709551615 65535 -9223372036854775808 7"},
      {R"({"d":1.5e3})", "7 7 7 1500"},
      {R"({"d":-0.0})", "7 7 7 0"},
      {R"({"d":12})", "7 7 7 12"},
      {R"({"u":null,"d":null})", "7 7 7 7"},
      {R"({"u":-1})", R"(json: number is not an unsigned 64-bit integer for field "u")"},
      {R"({"u":-0.0})", R"(json: number is not an unsigned 64-bit integer for field "u")"},
      {R"({"u":0e0})", R"(json: number is not an unsigned 64-bit integer for field "u")"},
      {R"({"small":-0.0})", R"(json: number is not an unsigned 64-bit integer for field "small")"},
      {R"({"s":-0.0})", R"(json: number is not a 64-bit integer for field "s")"},
      {R"({"s":9223372036854775808})", R"(json: number is not a 64-bit integer for field "s")"},
      {R"({"small":65536})", R"(json: integer out of range for field "small")"},
      {R"({"d":"1"})", R"(json: cannot read string as number for field "d")"},
  };
  // Turns success and failure into one string, so a single expected column serves for both. It is
  // generic because the two records give different result types.
  auto show = [](const auto& r) -> std::string {
    if (!r) return r.error().message();
    // Rows with a negative zero for d expect "0"; fmt would print the sign, so the reader has to
    // return a positive zero.
    return fmt::format("{} {} {} {}", r->U, r->Small, r->S, r->D);
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(decode<Numbers>(c.doc)), c.want) << c.doc;
    EXPECT_EQ(show(decode<NumbersWithRaw>(c.doc)), c.want) << c.doc;
  }
}

TEST(JsonRead, SyntaxErrorsEvenInSkippedValues) {
  // Lenient mode ignores what an unknown member says, not whether it is well formed. The last
  // document is an ordinary literal, so its \n is a real line break inside a JSON string, which
  // JSON forbids.
  for (const char* doc : {R"({"other": tru})", R"({"other": [1,]})", R"({"other": "\x"})",
                          R"({"other": 01})", R"({"name":"a",})", "{\"other\":\"a\nb\"}"}) {
    auto r = decode<Outer>(doc, {Mode::lenient});
    ASSERT_FALSE(r) << doc;
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << r.error().message();
  }
}

TEST(JsonRead, LenientSkipsUnknownMembers) {
  auto r = decode<Outer>(R"({"other":{"deep":[1,2,{"x":null}]},"name":"n","more":1.5e10})",
                         {Mode::lenient});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "n");
}

TEST(JsonRead, DuplicatesNullAndAbsence) {
  auto r = decode<Outer>(R"({"name":"first","name":"last","flag":true,"flag":null,"tags":[]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "last");
  EXPECT_TRUE(r->Flag);  // null keeps what an earlier duplicate set
  ASSERT_TRUE(r->Tags.has_value());
  // An empty list sets the optional, unlike the null further down, which leaves it unset.
  EXPECT_TRUE(r->Tags->empty());

  auto absent = decode<Outer>(R"({"tags":null,"items":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Tags.has_value());
  EXPECT_TRUE(absent->Items.empty());

  auto dupList = decode<Outer>(R"({"items":[{"size":1}],"items":[{"size":2},{"size":3}]})");
  ASSERT_TRUE(dupList);
  // The second list replaces the first; appending would have given three items, starting with size
  // 1.
  ASSERT_EQ(dupList->Items.size(), 2u);
  EXPECT_EQ(dupList->Items[0].Size, 2);
}

TEST(JsonRead, RawKeepsExactBytes) {
  auto r = decode<Outer>(R"({"payload": {"b" : 1,  "a":[true]} ,"name":"x"})");
  ASSERT_TRUE(r) << r.error().message();
  // The bytes run from the first to the last character of the value: blanks inside stay, blanks
  // around it go.
  EXPECT_EQ(r->Payload.bytes, R"({"b" : 1,  "a":[true]})");
  auto s = decode<Outer>(R"({"payload":"str\u0041" })");
  ASSERT_TRUE(s);
  // The quotes stay and the escape is not turned into A, since a raw value is copied and not
  // interpreted.
  EXPECT_EQ(s->Payload.bytes, R"("str\u0041")");
  auto root = decode<Raw>("  [1, 2]  ");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->bytes, "[1, 2]");
}

TEST(JsonRead, ScalarRootsAndErrorsLeaveTargetUntouched) {
  auto s = decode<std::string>(R"("a\u00e9\n")");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\xc3\xa9\n");
  auto n = decode<int64_t>("-42 ");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, -42);

  Outer out;
  out.Name = "kept";
  // decodeInto returns an Error, so true means that it failed, here on the unknown member. The
  // name comes before it in the document, so a reader that wrote straight into out would already
  // have changed it.
  EXPECT_TRUE(decodeInto(R"({"name":"changed","bad":1})", out));
  EXPECT_EQ(out.Name, "kept");
}

// A root scalar reads alike on both paths, whatever white space follows it.
TEST(JsonRead, RootScalarsReadAlikeOnBothReaders) {
  struct Case {
    std::string_view doc;
    std::string want;
  } cases[] = {
      {"true\t\t\t", "true"}, {" false \n\n\n ", "false"}, {"7\r\n\r\n", "7"}, {"-0   ", "0"}};
  for (const Case& c : cases) {
    for (bool onDemand : {false, true}) {
      std::string seen;
      // Calling parseDocument directly lets the test pick the reader by flag, where decode would
      // choose by type. The callback passes a codec's error on, so a failed read shows up in err.
      Error err = parseDocument(c.doc, {}, onDemand, [&](Value& v) {
        if (c.want == "true" || c.want == "false") {
          bool b = false;
          if (Error e = Codec<bool>::read(v, b)) return e;
          seen = b ? "true" : "false";
        } else {
          int64_t n = 0;
          if (Error e = Codec<int64_t>::read(v, n)) return e;
          seen = std::to_string(n);
        }
        return Error{};
      });
      EXPECT_FALSE(err) << c.doc << (onDemand ? " on demand: " : " dom: ") << err.message();
      EXPECT_EQ(seen, c.want) << c.doc << (onDemand ? " on demand" : " dom");
    }
  }
}

// There is nothing to expect here beyond returning: an edited document may be valid or not. The
// fixed seed repeats the same edits on every run.
TEST(JsonRead, HostileInputNeverCrashes) {
  std::mt19937 rng(7);
  // The 5000 open brackets try nesting depth, the other two documents ordinary records and raw
  // values.
  const std::string seeds[] = {R"({"name":"a","items":[{"size":1,"sha256":"x"}],"tags":["t"]})",
                               std::string(5000, '['), R"({"payload":{"a":[{"b":{}}]}})"};
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 2000; i++) {
      std::string doc = seed;
      int edits = 1 + rng() % 4;
      // Overwrites one to four bytes in place, so the length never changes.
      for (int e = 0; e < edits && !doc.empty(); e++) doc[rng() % doc.size()] = char(rng());
      (void)decode<Outer>(doc, {i % 2 ? Mode::lenient : Mode::strict});
    }
  }
}

TEST(JsonWrite, CanonicalCompactForm) {
  Outer v;
  v.Name = "a\"\\\b\f\n\r\t\x01<>&\xe2\x80\xa8\xe2\x80\xa9\xe6\xb8\xac\xff\x7f";
  v.Items = {{7, "d"}};
  v.Port = 8;
  EXPECT_EQ(encode(v), R"({"name":"a\"\\\b\f\n\r\t\u0001\u003c\u003e\u0026\u2028\u2029測\ufffd)"
                       "\x7f"
                       R"(","flag":false,"items":[{"size":7,"sha256":"d"}],"port":8})");
  // Unset, Tags was left out above; set but empty, it must be written as []. Payload has omitEmpty
  // and appears once it holds bytes, copied as they are.
  v.Tags = std::vector<std::string>{};
  v.Payload.bytes = R"({"x":1})";
  // Cuts off everything before the items, so the long escaped name need not be repeated.
  EXPECT_EQ(encode(v).substr(encode(v).find("\"items\"")),
            R"("items":[{"size":7,"sha256":"d"}],"tags":[],"payload":{"x":1},"port":8})");
}

TEST(JsonWrite, RoundTripsThroughReader) {
  Outer v;
  v.Name = "x\xe2\x80\xa8<";
  // The smallest int64_t has to be computed, because its digits without the minus sign do not fit
  // the type.
  v.Items = {{1, "a"}, {-9223372036854775807 - 1, "b"}};
  v.Tags = std::vector<std::string>{"t1", ""};
  auto back = decode<Outer>(encode(v));
  ASSERT_TRUE(back) << back.error().message();
  // Outer defines no equality, so the two values are compared through their encoded text.
  EXPECT_EQ(encode(*back), encode(v));
}

TEST(JsonWrite, Indented) {
  Outer v;
  v.Name = "n";
  v.Items = {{1, "a"}};
  v.Tags = std::vector<std::string>{};
  // The indent is two spaces, an empty list stays on one line, and no newline follows the last
  // brace. The raw literal keeps its line breaks and blanks, so its lines must not be indented
  // with the code.
  EXPECT_EQ(encodeIndented(v), R"({
  "name": "n",
  "flag": false,
  "items": [
    {
      "size": 1,
      "sha256": "a"
    }
  ],
  "tags": [],
  "port": 0
})");
}

struct Stamped {
  Time At;
  static constexpr auto jsonFields() { return std::tuple{field("at", &Stamped::At)}; }
};

TEST(JsonTime, ReadsAnyValidFormWritesNano) {
  auto r = decode<Stamped>(R"({"at":"2026-12-21T19:54:35.500000000+08:00"})");
  ASSERT_TRUE(r) << r.error().message();
  // Trailing zeros of the fraction are dropped, but the offset is kept and not converted to UTC.
  EXPECT_EQ(encode(*r), R"({"at":"2026-12-21T19:54:35.5+08:00"})");
  // Absent and null both leave the zero time, which is not the epoch.
  for (const char* doc : {"{}", R"({"at":null})"}) {
    auto unset = decode<Stamped>(doc);
    ASSERT_TRUE(unset) << unset.error().message();
    EXPECT_TRUE(unset->At.isZero()) << doc;
    EXPECT_EQ(encode(*unset), R"({"at":"0001-01-01T00:00:00Z"})");
  }
  // Taken to UTC, the first falls before year 0 and the second in year 10000. Both must still come
  // back as written, so the offset cannot push a valid local time out of range.
  for (const char* text : {"0000-01-01T00:00:00+23:59", "9999-12-31T23:59:59.999999999-23:59"}) {
    const std::string doc = std::string(R"({"at":")") + text + R"("})";
    auto far = decode<Stamped>(doc);
    ASSERT_TRUE(far) << far.error().message();
    EXPECT_EQ(encode(*far), doc);
  }
  // The form is right, but February has no 30th day, so the calendar has to be checked too.
  auto bad = decode<Stamped>(R"({"at":"2026-02-30T00:00:00Z"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid RFC 3339 time"), std::string::npos);
}

}  // namespace
}  // namespace base::json
