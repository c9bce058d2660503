// Text helpers: UTF-8 validation and UTF-16 conversion, code points, Unicode
// simple case mapping (ICU), and Go-style %q quoting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Decodes the well-formed UTF-8 sequence at s[i] (i < s.size()), advancing i
// past it; false, with i unchanged, when none starts there.
bool nextCodePoint(std::string_view s, size_t& i, uint32_t& cp);

// True when s is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool validUTF8(std::string_view s);

// Number of code points; each invalid byte counts as one.
size_t codePointCount(std::string_view s);

// UTF-8 to UTF-16; each byte that is not part of a well-formed sequence
// becomes one U+FFFD.
std::u16string toUTF16(std::string_view s);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string fromUTF16(std::u16string_view s);

// s with every code point replaced by its Unicode simple upper-case mapping
// (one code point to one, no length-changing special casing: "ß" stays "ß").
// Invalid bytes are kept as they are, so distinct inputs stay distinct.
std::string simpleUpper(std::string_view s);
// s with every code point replaced by its simple case folding (the folding
// used to match names without regard to letter case). Invalid bytes kept.
std::string simpleFold(std::string_view s);
// True when a and b are equal under simple case folding, i.e. exactly when
// simpleFold(a) == simpleFold(b); allocates nothing.
bool equalFold(std::string_view a, std::string_view b);

// ASCII-only helpers for protocol tokens (header names, media types, schemes),
// where Unicode folding would be wrong.
char asciiLower(char c);
std::string asciiLower(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
// s without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trimSpace(std::string_view s);

// The Unicode White_Space property.
bool isUnicodeSpace(uint32_t cp);
// s (valid UTF-8) without Unicode white space at either end.
std::string_view trimUnicodeSpace(std::string_view s);
// Whether s (valid UTF-8) starts or ends with Unicode white space.
bool hasSpaceAtEnds(std::string_view s);

// s between double quotes, with `"` and `\` escaped and non-printable code
// points written as \a \b \f \n \r \t \v, \xNN (invalid bytes), \uNNNN or
// \UNNNNNNNN, as %q prints them.
std::string quote(std::string_view s);

}  // namespace base
