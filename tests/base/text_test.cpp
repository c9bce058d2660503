/*
 * Checks the text helpers against tables of raw UTF-8 bytes: validation, counting, conversion to
 * and from UTF-16, one-to-one case mapping, comparison without regard to case, and quoting. One
 * rule runs through the tables: bytes that form no valid sequence are handled one at a time. Each
 * becomes its own U+FFFD in UTF-16, stays unchanged in case mapping, and appears as a \x escape in
 * quoted text.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// One input with the results of three functions. An invalid byte counts as one code point, so
// "\xe2\x82z" has 3: E2, 82 and z. The utf16 field holds code units instead, so a four-byte
// character counts once but fills two of them.
struct Utf8Case {
  std::string name;
  std::string in;
  bool valid;
  size_t codePoints;
  std::u16string utf16;
};

const std::vector<Utf8Case>& utf8Cases() {
  // The entries with a NUL inside pass an explicit length, because building a string from a bare
  // literal would stop at the first NUL.
  static const std::vector<Utf8Case> cases = {
      {"empty", "", true, 0, u""},
      {"ascii", "abc", true, 3, u"abc"},
      {"two byte", "\xc3\xa9", true, 1, u"\u00e9"},
      {"three byte", "\xe2\x82\xac", true, 1, u"\u20ac"},
      {"four byte", "\xf0\x9f\x98\x80", true, 1, u"\U0001F600"},
      {"max code point", "\xf4\x8f\xbf\xbf", true, 1, u"\U0010FFFF"},
      {"last before surrogates", "\xed\x9f\xbf", true, 1, u"\ud7ff"},
      {"first after surrogates", "\xee\x80\x80", true, 1, u"\ue000"},
      {"nul byte", std::string("a\0b", 3), true, 3, std::u16string(u"a\0b", 3)},
      {"lone continuation", "a\x80z", false, 3, u"a\ufffdz"},
      {"truncated three byte", "\xe2\x82z", false, 3, u"\ufffd\ufffdz"},
      {"truncated at end", "\xf0\x9f\x98", false, 3, u"\ufffd\ufffd\ufffd"},
      {"overlong slash", "\xc0\xaf", false, 2, u"\ufffd\ufffd"},
      {"overlong three byte", "\xe0\x80\xaf", false, 3, u"\ufffd\ufffd\ufffd"},
      {"overlong four byte", "\xf0\x8f\xbf\xbf", false, 4, u"\ufffd\ufffd\ufffd\ufffd"},
      {"surrogate D800", "\xed\xa0\x80", false, 3, u"\ufffd\ufffd\ufffd"},
      {"surrogate DFFF", "\xed\xbf\xbf", false, 3, u"\ufffd\ufffd\ufffd"},
      {"above 10FFFF", "\xf4\x90\x80\x80", false, 4, u"\ufffd\ufffd\ufffd\ufffd"},
      {"F5 lead", "\xf5\x80\x80\x80", false, 4, u"\ufffd\ufffd\ufffd\ufffd"},
      {"FF byte", "\xff", false, 1, u"\ufffd"},
      {"valid after invalid", "\xff\xc3\xa9", false, 2, u"\ufffd\u00e9"},
  };
  return cases;
}

TEST(TextUtf8Test, ValidateCountAndConvert) {
  for (const auto& c : utf8Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validUTF8(c.in), c.valid);
    EXPECT_EQ(codePointCount(c.in), c.codePoints);
    EXPECT_EQ(toUTF16(c.in), c.utf16);
    // Only valid input can make the round trip: once a bad byte has turned into U+FFFD, its value
    // is gone.
    if (c.valid) {
      EXPECT_EQ(fromUTF16(c.utf16), c.in);
    }
  }
}

TEST(TextUtf8Test, FromUtf16ReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  // A high surrogate pairs only with a low one directly after it. In D83D D83D DE00 the first unit
  // is replaced and the second joins DE00 to give U+1F600; in DE00 D83D the order is wrong, so
  // both are replaced.
  const std::vector<Case> cases = {
      {u"", ""},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string{0xD83D}, "\xef\xbf\xbd"},
      {std::u16string{0xDE00}, "\xef\xbf\xbd"},
      {std::u16string{0xD83D, u'a'},
       "\xef\xbf\xbd"
       "a"},
      {std::u16string{0xDE00, 0xD83D}, "\xef\xbf\xbd\xef\xbf\xbd"},
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xef\xbf\xbd\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fromUTF16(c.in), c.out) << quote(c.out);
  }
}

// One input with its upper-case and folded forms. The byte length may change: the Kelvin sign
// takes three bytes and folds to the single byte k.
struct CaseMapCase {
  std::string in;
  std::string upper;
  std::string fold;
};

TEST(TextCaseTest, SimpleUpperAndFold) {
  // Some literals are split because a \x escape takes in every hex digit that follows: written as
  // one piece, "\x9f" and "e" would be read as a single, too large escape. The last entry checks
  // that letters around invalid bytes are still mapped.
  const std::vector<CaseMapCase> cases = {
      {"", "", ""},
      {"Hello/World_09.txt", "HELLO/WORLD_09.TXT", "hello/world_09.txt"},
      {"stra\xc3\x9f"
       "e",
       "STRA\xc3\x9f"
       "E",
       "stra\xc3\x9f"
       "e"},                                                         // ß has no one-to-one upper
      {"\xc7\x85", "\xc7\x84", "\xc7\x86"},                          // ǅ -> Ǆ, ǆ
      {"\xc3\xbf", "\xc5\xb8", "\xc3\xbf"},                          // ÿ -> Ÿ
      {"\xe2\x84\xaa", "\xe2\x84\xaa", "k"},                         // Kelvin sign
      {"\xc5\xbf", "S", "s"},                                        // long s
      {"\xce\xa3\xcf\x82", "\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},  // Σς
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret, 4 bytes
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"a\xff"
       "b\xe2\x82",
       "A\xff"
       "B\xe2\x82",
       "a\xff"
       "b\xe2\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(simpleUpper(c.in), c.upper);
    EXPECT_EQ(simpleFold(c.in), c.fold);
  }
}

// Kept invalid bytes must not make different inputs collide.
TEST(TextCaseTest, InvalidBytesStayDistinct) {
  EXPECT_NE(simpleFold("\xff"), simpleFold("\xfe"));
  // The first input is a lone lead byte, the second the complete character that starts with it.
  EXPECT_NE(simpleFold("\xc3"), simpleFold("\xc3\xa9"));
  EXPECT_NE(simpleUpper("\xe2\x82"), simpleUpper("\xe2"));
}

TEST(TextCaseTest, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "a", false},
      {"Data/Pak01.BIN", "data/pak01.bin", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"k", "\xe2\x84\xaa", true},     // Kelvin sign
      {"S", "\xc5\xbf", true},         // long s
      {"\xc7\x84", "\xc7\x85", true},  // Ǆ, ǅ
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},
      {"stra\xc3\x9f"
       "e",
       "STRASSE", false},  // only one-to-one folding
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"\xc3", "\xc3\xa9", false},
      {"a\xe2\x82", "A\xe2\x82", true},
      {"\xef\xbf\xbd", "\xff", false},  // U+FFFD itself is not an invalid byte
      {"@", "`", false},                // neighbours of the ASCII letter ranges
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.a) + " vs " + quote(c.b));
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    // The comparison must be symmetric and must agree with comparing the folded strings, so that a
    // lookup by folded key and a direct equalFold call give the same answer.
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
    EXPECT_EQ(simpleFold(c.a) == simpleFold(c.b), c.equal);
  }
}

TEST(TextQuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ 'x')", R"("say \"hi\" \\ 'x'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01", R"("\x01")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1f\x7f", R"("\x1f\x7f")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},  // no-break space is not ASCII space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag, Cf
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // an encoded U+FFFD is printable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace base
