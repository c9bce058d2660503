#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace base {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ParseRFC3339Test, ValidForms) {
  struct Case {
    std::string text;
    int64_t unixNanos;
    int32_t offset;
  };
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59Z", -1'000'000'000, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 0},
      {"1969-07-20T20:17:40Z", -14182940000000000, 0},
      {"1970-01-01T01:00:00+01:00", 0, 3600},
      {"1969-12-31T23:00:00-01:00", 0, -3600},
      {"1970-01-01T00:00:00-00:00", 0, 0},
      {"2024-02-29T12:00:00Z", 1709208000000000000, 0},
      {"2000-02-29T23:59:59Z", 951868799000000000, 0},
      {"1900-03-01T00:00:00Z", -2203891200000000000, 0},
      {"2026-12-21T19:54:35.5+08:00", 1797854075500000000, 8 * 3600},
      {"1985-04-12T23:20:50.52Z", 482196050520000000, 0},
      {"1996-12-19T16:39:57-08:00", 851042397000000000, -8 * 3600},
      {"2001-02-03t04:05:06.123456789z", 981173106123456789, 0},
      {"2001-02-03T04:05:06.000000000Z", 981173106000000000, 0},
      {"2001-02-03T04:05:06.1+23:59", 981173106100000000 - (23 * 3600 + 59 * 60) * 1'000'000'000LL,
       23 * 3600 + 59 * 60},
      // The ends of what int64 nanoseconds hold, reached directly and through
      // the widest offsets.
      {"2262-04-11T23:47:16.854775807Z", kMax, 0},
      {"2262-04-12T23:46:16.854775807+23:59", kMax, 23 * 3600 + 59 * 60},
      {"1677-09-21T00:12:43.145224192Z", kMin, 0},
      {"1677-09-20T00:13:43.145224192-23:59", kMin, -(23 * 3600 + 59 * 60)},
  };
  for (const auto& c : cases) {
    const auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->unixNanos, c.unixNanos) << c.text;
    EXPECT_EQ(t->offsetSeconds, c.offset) << c.text;
  }
}

TEST(ParseRFC3339Test, InvalidForms) {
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
      // Valid text whose instant lies outside int64 nanoseconds.
      "2262-04-11T23:47:16.854775808Z",
      "1677-09-21T00:12:43.145224191Z",
      "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999-23:59",
  };
  for (const auto& c : cases) {
    const auto t = parseRFC3339(c);
    ASSERT_FALSE(t) << c << " parsed as " << t->unixNanos;
    EXPECT_EQ(t.error().message(), "invalid RFC 3339 time \"" + c + "\"");
  }
}

TEST(ParseRFC3339Test, ErrorQuotesTextLikePercentQ) {
  struct Case {
    std::string text, quoted;
  };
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
  const int64_t sec = 1'000'000'000;
  const std::vector<Case> cases = {
      {{-1, 0}, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},  // truncated
      {{1'500'000'000, 0}, "1970-01-01T00:00:01.5Z", "1970-01-01T00:00:01Z"},
      {{0, -3600}, "1969-12-31T23:00:00-01:00", "1969-12-31T23:00:00-01:00"},
      {{86399 * sec, 60}, "1970-01-02T00:00:59+00:01", "1970-01-02T00:00:59+00:01"},
      // "-00:00" is not kept: offset 0 prints as Z.
      {*parseRFC3339("2024-01-01T00:00:00.250-00:00"), "2024-01-01T00:00:00.25Z",
       "2024-01-01T00:00:00Z"},
      // Seconds of an offset show in the local time but not in the offset.
      {{0, 3661}, "1970-01-01T01:01:01+01:01", "1970-01-01T01:01:01+01:01"},
      {{kMax, 23 * 3600 + 59 * 60},
       "2262-04-12T23:46:16.854775807+23:59",
       "2262-04-12T23:46:16+23:59"},
      {{kMin, -(23 * 3600 + 59 * 60)},
       "1677-09-20T00:13:43.145224192-23:59",
       "1677-09-20T00:13:43-23:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(formatRFC3339(c.t), c.plain);
  }
}

TEST(TimeSystemTest, ConvertsExactly) {
  using namespace std::chrono;
  EXPECT_EQ(Time::fromSystem(system_clock::time_point{}), (Time{0, 0}));
  const auto tp = system_clock::time_point{} + nanoseconds(-1'234'567'891);
  EXPECT_EQ(Time::fromSystem(tp).unixNanos, -1'234'567'891);
  EXPECT_EQ(Time::fromSystem(tp).toSystem(), tp);

  const auto now = system_clock::now();
  EXPECT_EQ(Time::fromSystem(now).toSystem(), now);
  EXPECT_EQ((Time{5, 3600}).toSystem(), system_clock::time_point{} + nanoseconds(5));
}

}  // namespace
}  // namespace base
