/*
 * Checks Time, its RFC 3339 parser and formatters, and its conversion to and from the system
 * clock. A Time is whole seconds since 1970 in UTC, a nanosecond part that counts forward even
 * before 1970, and an offset that changes the printed local time but not the instant. Expected
 * values are built with parts, so they don't depend on the code under test. Many cases sit on a
 * boundary: year 0, year 10000, the range of int64 nanoseconds and that of int64 seconds.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace base {
namespace {

// A Time from its three parts, without the folding fromUnix does.
Time parts(int64_t seconds, int32_t nanos, int32_t offset = 0) {
  // The fields are stored as given, so the caller must keep nanos within 0 to 999'999'999 for a
  // value meant to equal a parsed one.
  Time t;
  t.unixSeconds = seconds;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

// The offset 23:59 in seconds, 86340. It is the largest the parser takes, as +24:00 and +01:60 are
// both refused.
constexpr int32_t kWidest = 23 * 3600 + 59 * 60;
// These bounds apply to the local year in the text. The instant itself may lie up to kWidest
// outside them: midnight of 0000-01-01 at +23:59 is kYear0 - kWidest.
constexpr int64_t kYear0 = -62'167'219'200;      // 0000-01-01T00:00:00Z
constexpr int64_t kYear10000 = 253'402'300'800;  // 10000-01-01T00:00:00Z

TEST(ParseRFC3339Test, ValidForms) {
  struct Case {
    std::string text;
    int64_t unixSeconds;
    int32_t nanos;
    int32_t offset;
  };
  // The instant is the local time minus the offset: 01:00:00+01:00 gives 0 and keeps 3600 as its
  // offset. A fraction before 1970 still counts upward, so 23:59:59.999999999 on the last day of
  // 1969 is second -1 plus 999'999'999 ns. February 29 of year 0 comes 31 + 28 = 59 days after
  // January 1, hence 59 * 86400.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999, 0},
      {"1969-07-20T20:17:40Z", -14182940, 0, 0},
      {"1970-01-01T01:00:00+01:00", 0, 0, 3600},
      {"1969-12-31T23:00:00-01:00", 0, 0, -3600},
      {"1970-01-01T00:00:00-00:00", 0, 0, 0},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0},
      {"2000-02-29T23:59:59Z", 951868799, 0, 0},
      {"1900-03-01T00:00:00Z", -2203891200, 0, 0},
      {"2026-12-21T19:54:35.5+08:00", 1797854075, 500'000'000, 8 * 3600},
      {"1985-04-12T23:20:50.52Z", 482196050, 520'000'000, 0},
      {"1996-12-19T16:39:57-08:00", 851042397, 0, -8 * 3600},
      {"2001-02-03t04:05:06.123456789z", 981173106, 123'456'789, 0},
      {"2001-02-03T04:05:06.000000000Z", 981173106, 0, 0},
      {"2001-02-03T04:05:06.1+23:59", 981173106 - kWidest, 100'000'000, kWidest},
      // Past the ends of int64 nanoseconds (1677-09-21 .. 2262-04-11).
      {"2262-04-11T23:47:16.854775808Z", 9223372036, 854'775'808, 0},
      {"1677-09-21T00:12:43.145224191Z", -9223372037, 145'224'191, 0},
      {"2263-01-01T00:00:00Z", 9246182400, 0, 0},
      // The zero time, and the ends of the four-digit years in the widest
      // offsets (year 0 is a leap year).
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0},
      {"0000-01-01T00:00:00Z", kYear0, 0, 0},
      {"0000-01-01T00:00:00+23:59", kYear0 - kWidest, 0, kWidest},
      {"0000-02-29T00:00:00Z", kYear0 + 59 * 86400, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", kYear10000 - 1, 999'999'999, 0},
      {"9999-12-31T23:59:59.999999999-23:59", kYear10000 - 1 + kWidest, 999'999'999, -kWidest},
  };
  for (const auto& c : cases) {
    const auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().message();
    // Equality covers the offset as well as the instant, so this also checks that the offset in
    // the text was kept.
    EXPECT_EQ(*t, parts(c.unixSeconds, c.nanos, c.offset)) << c.text;
  }
}

TEST(ParseRFC3339Test, InvalidForms) {
  // The parser takes no shortcuts: every field has a fixed width, the day must exist in its month,
  // a fraction has one to nine digits after a dot, and nothing may stand before or after the time.
  const std::vector<std::string> cases = {
      "",
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century, not a leap year
      "2024-04-31T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-13-10T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:60Z",  // leap second
      "2024-01-01T00:00:00.1234567890Z",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+01:60",
      "2024-01-01T00:00:00+0100",
      "2024-01-01T00:00:00+01",
      "2024-01-01T00:00:00+01:00:00",
      "2024-01-01T00:00:00ZZ",
      "2024-1-01T00:00:00Z",
      "2024-01-1T00:00:00Z",
      "2024-01-01T0:00:00Z",
      "2024-01-01T00:0:00Z",
      "2024-01-01T00:00:0Z",
      "02024-01-01T00:00:00Z",
      "2024-01-01T00:00:00Z ",
      " 2024-01-01T00:00:00Z",
      "2024-01-01 00:00:00Z",
      "2024-01-01x00:00:00Z",
      "+024-01-01T00:00:00Z",
      "2024-01-01T00:00:00,5Z",
      "2024-01-01",
      "0000-02-30T00:00:00Z",
      "0100-02-29T00:00:00Z",  // century, not a leap year
      "10000-01-01T00:00:00Z",
      "-0001-01-01T00:00:00Z",
  };
  for (const auto& c : cases) {
    const auto t = parseRFC3339(c);
    // The message dereferences t, which is fine because it is evaluated only when the assertion
    // fails, that is, when t holds a value.
    ASSERT_FALSE(t) << c << " parsed as " << formatRFC3339Nano(*t);
    // None of these texts needs escaping, so bare quotes around them give the expected message.
    EXPECT_EQ(t.error().message(), "invalid RFC 3339 time \"" + c + "\"");
  }
}

TEST(ParseRFC3339Test, ErrorQuotesTextLikePercentQ) {
  struct Case {
    std::string text, quoted;
  };
  // The third text carries its length, since it begins with a NUL. Invalid sequences must come out
  // byte by byte, so the error still shows exactly what was passed in.
  const std::vector<Case> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\xa0\xe2\x80\x8b", R"("\u00a0\u200b")"},  // no-break space, zero-width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // a format character
      {"\xff\xc0\x80", R"("\xff\xc0\x80")"},          // stray and overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"x\xe2\x82", R"("x\xe2\x82")"},                // cut short
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    const auto t = parseRFC3339(c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "invalid RFC 3339 time " + c.quoted);
  }
}

TEST(FormatRFC3339Test, CanonicalTextRoundTrips) {
  // Only canonical texts come back unchanged: an upper-case T and Z, no trailing zeros in the
  // fraction, and Z rather than a zero offset.
  for (const char* s : {
           "1970-01-01T00:00:00Z",
           "2026-12-21T19:54:35.5+08:00",
           "1969-12-31T23:59:59.999999999Z",
           "1985-04-12T23:20:50.52Z",
           "1996-12-19T16:39:57-08:00",
           "2024-02-29T00:00:00.000000001-00:30",
           "2000-02-29T12:34:56.1234+05:45",
           "2262-04-11T23:47:16.854775807Z",
           "1677-09-20T00:13:43.145224192-23:59",
           "2263-01-01T00:00:00Z",
           "0001-01-01T00:00:00Z",
           "0000-01-01T00:00:00+23:59",
           "9999-12-31T23:59:59.999999999-23:59",
       }) {
    const auto t = parseRFC3339(s);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(formatRFC3339Nano(*t), s);
  }
}

TEST(FormatRFC3339Test, Fields) {
  struct Case {
    Time t;
    std::string nano, plain;
  };
  // The nano form drops trailing zeros of the fraction, and the plain form cuts the fraction off
  // without rounding, so 23:59:59.999999999 does not become midnight. The offset can move the
  // date: second 86399 at +00:01 is 86459 in local time, which is 00:00:59 on January 2.
  const std::vector<Case> cases = {
      {parts(-1, 999'999'999), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59Z"},  // truncated
      {parts(1, 500'000'000), "1970-01-01T00:00:01.5Z", "1970-01-01T00:00:01Z"},
      {parts(0, 0, -3600), "1969-12-31T23:00:00-01:00", "1969-12-31T23:00:00-01:00"},
      {parts(86399, 0, 60), "1970-01-02T00:00:59+00:01", "1970-01-02T00:00:59+00:01"},
      // "-00:00" is not kept: offset 0 prints as Z.
      {*parseRFC3339("2024-01-01T00:00:00.250-00:00"), "2024-01-01T00:00:00.25Z",
       "2024-01-01T00:00:00Z"},
      // Seconds of an offset show in the local time but not in the offset.
      {parts(0, 0, 3661), "1970-01-01T01:01:01+01:01", "1970-01-01T01:01:01+01:01"},
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {parts(kYear0 - 1, 0), "-001-12-31T23:59:59Z", "-001-12-31T23:59:59Z"},
      {parts(kYear10000, 1), "10000-01-01T00:00:00.000000001Z", "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(formatRFC3339(c.t), c.plain);
  }
}

// Years without an RFC 3339 form still format, at the very ends of int64
// seconds too, and never read back.
TEST(FormatRFC3339Test, OutsideFourDigitYearsNeverReadBack) {
  // In the last two values, seconds plus offset lies outside int64, so the local time can't be had
  // by a plain 64-bit addition.
  for (const Time& t : {parts(kYear0 - 1, 0), parts(kYear10000, 0),
                        parts(std::numeric_limits<int64_t>::max(), 999'999'999, kWidest),
                        parts(std::numeric_limits<int64_t>::min(), 0, -kWidest)}) {
    const std::string text = formatRFC3339Nano(t);
    EXPECT_FALSE(parseRFC3339(text)) << text;
  }
}

TEST(TimeTest, ZeroTimeIsNotSetAndTheEpochIs) {
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_EQ(Time{}, Time::zero());
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
  // The offset plays no part in isZero: 08:00 at +08:00 is midnight UTC, the same instant as
  // Time{}.
  EXPECT_TRUE(parseRFC3339("0001-01-01T08:00:00+08:00")->isZero());
  EXPECT_FALSE(parseRFC3339("0001-01-01T00:00:00.000000001Z")->isZero());
  EXPECT_FALSE(parseRFC3339("1970-01-01T00:00:00Z")->isZero());
  EXPECT_FALSE(Time::fromUnix(0).isZero());
}

TEST(TimeTest, OrdersInstantsWhateverTheOffsets) {
  struct Case {
    const char *a, *b;
    int order;  // sign of a - b
  };
  // The last pair needs both offset and fraction: 12:00:00.5-00:30 is 12:30:00.5Z, which is later
  // than 12:30:00.4Z although its text sorts earlier.
  const Case cases[] = {
      {"2026-03-01T20:00:00+08:00", "2026-03-01T12:00:00Z", 0},
      {"1969-12-31T23:59:59.1Z", "1969-12-31T23:59:59.9Z", -1},
      {"1969-12-31T23:59:59.999999999Z", "1970-01-01T00:00:00Z", -1},
      {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", -1},
      {"0001-01-01T00:00:00Z", "0000-12-31T23:59:59.999999999Z", 1},
      {"2263-01-01T00:00:00Z", "2262-04-11T23:47:16.854775807Z", 1},
      {"2026-03-01T12:00:00.5-00:30", "2026-03-01T12:30:00.4Z", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Time a = *parseRFC3339(c.a), b = *parseRFC3339(c.b);
    EXPECT_EQ(a.sameInstant(b), c.order == 0);
    EXPECT_EQ(a.before(b), c.order < 0);
    EXPECT_EQ(a.after(b), c.order > 0);
    EXPECT_EQ(b.after(a), c.order < 0);
  }
  // The same instant in another offset is equivalent, not equal.
  EXPECT_NE(*parseRFC3339(cases[0].a), *parseRFC3339(cases[0].b));
}

TEST(TimeTest, Arithmetic) {
  // In UTC this is 22:59:59.25, or second -3601 plus 250'000'000 ns.
  const Time t = *parseRFC3339("1969-12-31T23:59:59.25+01:00");
  EXPECT_EQ(formatRFC3339Nano(t.addSeconds(-86400)), "1969-12-30T23:59:59.25+01:00");
  // Year 0 is a leap year, so its first day lies 366 days before the zero time.
  EXPECT_EQ(formatRFC3339Nano(Time{}.addSeconds(-366 * 86400)), "0000-01-01T00:00:00Z");
  // addSeconds stops at the int64 limits instead of overflowing: the maximum less 1, plus 5, stays
  // at the maximum.
  EXPECT_EQ(parts(std::numeric_limits<int64_t>::max() - 1, 0).addSeconds(5).unixSeconds,
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parts(std::numeric_limits<int64_t>::min() + 1, 0).addSeconds(-5).unixSeconds,
            std::numeric_limits<int64_t>::min());

  // The .25 fractions cancel out, which leaves 1772359290 - (-3601) = 1772362891.
  EXPECT_DOUBLE_EQ(parseRFC3339("2026-03-01T10:01:30.25Z")->secondsSince(t), 1772362891);
  EXPECT_DOUBLE_EQ(t.secondsSince(*parseRFC3339("1969-12-31T22:59:59.75Z")), -0.5);

  EXPECT_EQ(Time::fromUnix(-1, 999'999'999), parts(-1, 999'999'999));
  // fromUnix folds any nanosecond count into range, borrowing or carrying whole seconds: -1 ns
  // borrows one second and leaves 999'999'999, while 3'500'000'000 ns carries three and leaves
  // half a second.
  EXPECT_EQ(Time::fromUnix(0, -1), parts(-1, 999'999'999));
  EXPECT_EQ(Time::fromUnix(2, 3'500'000'000), parts(5, 500'000'000));
  EXPECT_EQ(Time::fromUnix(0, std::numeric_limits<int64_t>::min()),
            parts(-9223372037, 145'224'192));
}

TEST(TimeSystemTest, ConvertsExactlyAndSaturatesOutsideTheClock) {
  using namespace std::chrono;
  EXPECT_EQ(Time::fromSystem(system_clock::time_point{}), Time::fromUnix(0));
  // Rounding is toward the past: -1.234567891 s becomes second -2 plus 765'432'109 ns. Truncating
  // toward zero would give second -1 and a negative remainder.
  const auto tp = system_clock::time_point{} + nanoseconds(-1'234'567'891);
  EXPECT_EQ(Time::fromSystem(tp), parts(-2, 765'432'109));
  EXPECT_EQ(Time::fromSystem(tp).toSystem(), tp);

  const auto now = system_clock::now();
  EXPECT_EQ(Time::fromSystem(now).toSystem(), now);
  // Only the instant reaches the clock; the offset of 3600 is dropped.
  EXPECT_EQ(parts(0, 5, 3600).toSystem(), system_clock::time_point{} + nanoseconds(5));

  // The clock's own ends convert both ways; beyond them it saturates.
  for (const auto end : {system_clock::time_point::min(), system_clock::time_point::max()})
    EXPECT_EQ(Time::fromSystem(end).toSystem(), end);
  EXPECT_EQ(formatRFC3339Nano(Time::fromSystem(system_clock::time_point::max())),
            "2262-04-11T23:47:16.854775807Z");
  // The zero time is centuries before the earliest time the clock can hold, which lies in 1677.
  EXPECT_EQ(Time{}.toSystem(), system_clock::time_point::min());
  // This is one nanosecond before the clock's minimum, and the next case is one nanosecond after
  // its maximum, so they catch a range check that looks at whole seconds alone.
  EXPECT_EQ(parseRFC3339("1677-09-21T00:12:43.145224191Z")->toSystem(),
            system_clock::time_point::min());
  EXPECT_EQ(parseRFC3339("2262-04-11T23:47:16.854775808Z")->toSystem(),
            system_clock::time_point::max());
  EXPECT_EQ(parseRFC3339("9999-12-31T23:59:59Z")->toSystem(), system_clock::time_point::max());
}

}  // namespace
}  // namespace base
