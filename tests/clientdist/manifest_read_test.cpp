/*
 * Checks the quick readers for manifests and signed envelopes against the general JSON binder.
 * Each case is a JSON text with a flag saying whether the quick reader should take it. If it
 * should, both readers get the same text and their results must be equal; if not, the quick reader
 * must return nothing. The helpers at the top build texts that differ in one token, so a case
 * shows which form decides.
 */
#include "clientdist/manifest_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "support/manifest_builder.h"

namespace clientdist {
namespace {

// Both suites give the binder these options, so it reads strictly and refuses text after the
// value.
const base::json::ReadOptions kStrict{base::json::Mode::strict, "unexpected trailing JSON data"};

const std::string kDigest = base::sha256Hex("g");

// A one-file manifest from the JSON text of the file's path and digest and
// of its one chunk's members.
std::string oneFile(std::string_view path, std::string_view digest, std::string_view chunk) {
  // Doubled braces come out as single ones. path and digest are put in as raw JSON tokens with
  // their own quotes, and chunk as bare members, so a case can pass malformed text.
  return fmt::format(R"({{"version":"1","entry":"g.exe","files":[{{"path":{},"size":1,"sha256":{},)"
                     R"("chunks":[{{{}}}]}}]}})",
                     path, digest, chunk);
}
// Constants in one file are initialized from top to bottom, so kDigest must stay above this line
// and kChunk below it.
const std::string kDigestToken = "\"" + kDigest + "\"";
const std::string kChunk = R"("size":1,"sha256":)" + kDigestToken;
std::string withPath(std::string_view path) { return oneFile(path, kDigestToken, kChunk); }
std::string withDigest(std::string_view digest) { return oneFile("\"g.exe\"", digest, kChunk); }
std::string withChunk(std::string_view chunk) { return oneFile("\"g.exe\"", kDigestToken, chunk); }
// The size goes in without quotes, so any spelling of a number can be tried, and a string by
// passing the quotes along.
std::string withSize(std::string_view size) {
  return withChunk(fmt::format(R"("size":{},"sha256":{})", size, kDigestToken));
}

// The name becomes part of the test's name, so it must be unique in its suite and made of letters
// and digits.
struct QuickCase {
  std::string name;
  std::string json;
  bool quick;  // false: left to the binder
};

// GoogleTest finds this by argument type and prints the name in place of the whole struct with its
// JSON.
void PrintTo(const QuickCase& c, std::ostream* os) { *os << c.name; }

class QuickManifestTest : public testing::TestWithParam<QuickCase> {};

// What the quick reader reads is what the binder reads; what it leaves, the
// binder reads or refuses with its own words.
TEST_P(QuickManifestTest, AgreesWithBinder) {
  const QuickCase& c = GetParam();
  std::optional<Manifest> quick = quickManifest(c.json);
  // Checked in both directions: taking a form meant for the binder fails the test just like
  // leaving one it should read.
  ASSERT_EQ(quick.has_value(), c.quick);
  if (!quick) return;
  // The binder must accept the text as well, so the quick reader can't be more lenient on these
  // cases.
  base::Result<Manifest> binder = base::json::decode<Manifest>(c.json, kStrict);
  ASSERT_TRUE(binder) << binder.error().message();
  EXPECT_EQ(*quick, *binder);
}

// Besides ordinary content this holds an empty file, a path with non-ASCII letters and a chunk
// that occurs twice in one file.
testsupport::ManifestBuilder release() {
  testsupport::ManifestBuilder b;
  b.version("0.9.1-test")
      .entry("Bin/Game.exe")
      .addFile("Bin/Game.exe", std::string(10000, 'g'))
      .addFile("數據/檔案 & more.pak", "x")
      .addFile("Data/empty.txt", "")
      .addFileChunks("Data/repeat.bin", {"ab", "cd", "ab"});
  return b;
}

// Digests are kept as text, so short and upper-case ones pass. Eighteen digits always fit in 64
// bits; nineteen may not, so even 1000000000000000000, which would fit, is left to the binder.
// Keys match in any case, and a repeat in another case still counts as a duplicate.
// Digest66WithQuote has 62 digits and an escaped quote: 64 bytes between the outer quotes but 63
// characters once decoded, so counting bytes alone would misread it. In raw strings the escapes
// reach the reader undecoded, while "\xff" is a real byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuickManifestTest,
    testing::Values(
        QuickCase{"Compact", release().payload(), true},
        QuickCase{"Indented", base::json::encodeIndented(release().manifest()), true},
        QuickCase{"SpaceEverywhere",
                  " \t\r\n{ \"version\" : \"1\" , \"files\" : [ { \"chunks\" : [ ] } , { } ] "
                  "}\n ",
                  true},
        QuickCase{"EmptyObject", "{}", true},
        QuickCase{"KeysInOtherCase",
                  R"({"VERSION":"1","Entry":"g.exe","FILES":[{"Path":"g.exe","SHA256":")" +
                      kDigest + R"(","CHUNKS":[{"SiZe":1}]}]})",
                  true},
        QuickCase{"MembersInOtherOrder",
                  R"({"files":[{"chunks":[],"sha256":"x","size":0,"path":"a"}],"entry":"a",)"
                  R"("version":"2"})",
                  true},
        QuickCase{"EscapesInPath",
                  withPath(R"("a\/b\u0026c\u00e9\u4e2d\t\"\\\b\f\n\r\u0000\u007F")"), true},
        QuickCase{"EscapedHexInDigest", withDigest(R"("\u0061)" + kDigest.substr(1) + "\""), true},
        QuickCase{"RawNonASCIIPath", withPath(R"("數據/é.pak")"), true},
        QuickCase{
            "UpperCaseDigestKeptAsText",
            withDigest(R"("ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD")"),
            true},
        QuickCase{"ShortDigestKeptAsText", withDigest(R"("abc")"), true},
        QuickCase{"Digest66WithQuote", withDigest("\"" + kDigest.substr(2) + R"(\"")"), true},
        QuickCase{"NegativeSize", withSize("-12"), true},
        QuickCase{"MinusZeroSize", withSize("-0"), true},
        QuickCase{"ZeroSize", withSize("0"), true},
        QuickCase{"EighteenDigits", withSize("999999999999999999"), true},
        // Forms left to the binder.
        QuickCase{"NineteenDigits", withSize("1000000000000000000"), false},
        QuickCase{"Fraction", withSize("1.0"), false},
        QuickCase{"Exponent", withSize("1e3"), false},
        QuickCase{"LeadingZero", withSize("01"), false}, QuickCase{"Plus", withSize("+1"), false},
        QuickCase{"BareMinus", withSize("-"), false},
        QuickCase{"SizeAsString", withSize(R"("1")"), false},
        QuickCase{"NullMember", R"({"version":null})", false},
        QuickCase{"NullChunk", R"({"files":[{"chunks":[null]}]})", false},
        QuickCase{"NullRoot", "null", false},
        QuickCase{"DuplicateKey", withChunk(R"("size":1,"size":2)"), false},
        QuickCase{"DuplicateKeyInOtherCase", R"({"version":"1","VERSION":"2"})", false},
        QuickCase{"EscapedKey", R"({"\u0076ersion":"1"})", false},
        QuickCase{"FoldedNonASCIIKey", withChunk(R"("size":1,"ſha256":)" + kDigestToken), false},
        QuickCase{"SurrogatePair", withPath(R"("\ud83d\ude00")"), false},
        QuickCase{"LoneSurrogate", withPath(R"("\ud83d")"), false},
        QuickCase{"UnknownKey", R"({"identity":"x"})", false},
        QuickCase{"KeyOfAnotherRecord", R"({"size":1})", false},
        QuickCase{"TrailingData", "{} {}", false},
        QuickCase{"TrailingComma", R"({"files":[{},]})", false},
        QuickCase{"ControlCharInString", withPath("\"a\tb\""), false},
        QuickCase{"InvalidUTF8", withPath("\"a\xff\""), false},
        QuickCase{"InvalidUTF8AfterEscape", withPath("\"\\n\xc3\""), false},
        QuickCase{"InvalidUTF8BeforeEscape", withPath("\"\xc3\\n\""), false},
        QuickCase{"BadEscape", withPath(R"("\a")"), false},
        QuickCase{"ShortUnicodeEscape", withPath(R"("\u12")"), false},
        QuickCase{"UnclosedString", R"({"version":"1)", false},
        QuickCase{"Truncated", release().payload().substr(0, 200), false},
        QuickCase{"ByteOrderMark", "\xef\xbb\xbf{}", false},
        QuickCase{"FormFeedAsSpace", "{\f}", false}, QuickCase{"Empty", "", false}),
    [](const testing::TestParamInfo<QuickCase>& info) { return info.param.name; });

class QuickEnvelopeTest : public testing::TestWithParam<QuickCase> {};

TEST_P(QuickEnvelopeTest, AgreesWithBinder) {
  const QuickCase& c = GetParam();
  std::optional<SignedBytes> quick = quickEnvelope(c.json);
  ASSERT_EQ(quick.has_value(), c.quick);
  if (!quick) return;
  base::Result<envelope> binder = base::json::decode<envelope>(c.json, kStrict);
  ASSERT_TRUE(binder) << binder.error().message();
  // The quick reader returns decoded bytes, whereas the binder keeps the base64 text, so that is
  // decoded before comparing. A member left out must come back empty on both sides.
  EXPECT_EQ(quick->payload, base::base64Decode(binder->Payload).value());
  EXPECT_EQ(quick->signature, base::base64Decode(binder->Signature).value());
}

const std::string kPayload = base::base64Encode("{\"version\":\"1\"}?>");  // holds '+' and '/'
// No signature is verified in these tests, so any bytes will do.
const std::string kSignature = base::base64Encode(std::string(64, '\x07'));

// The outer pairs of braces become the object's own and the inner one takes the members: "a":1
// gives {"a":1}.
std::string envelopeText(std::string_view members) { return fmt::format("{{{}}}", members); }

// Escapes are handled differently from the manifest: a path may hold \/ and still be read quickly,
// but here an escape in a value leaves the text to the binder. Base64 must be padded exactly: YWI
// lacks its one =, and YWI=== has two too many. Absent members and empty strings are accepted,
// null is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuickEnvelopeTest,
    testing::Values(
        QuickCase{"Plain", testsupport::envelopeOf("{}", std::string(64, 's')), true},
        QuickCase{"Spaced",
                  fmt::format(" {{ \"payload\" :\n\"{}\" ,\t\"signature\" : \"{}\" }} \r\n",
                              kPayload, kSignature),
                  true},
        QuickCase{
            "OtherCaseAndOrder",
            envelopeText(fmt::format(R"("SIGNATURE":"{}","PayLoad":"{}")", kSignature, kPayload)),
            true},
        QuickCase{"SignatureMissing", envelopeText(fmt::format(R"("payload":"{}")", kPayload)),
                  true},
        QuickCase{"EmptyObject", "{}", true},
        QuickCase{"EmptyStrings", R"({"payload":"","signature":""})", true},
        // Forms left to the binder.
        QuickCase{"EscapedSlash",
                  envelopeText(fmt::format(R"("payload":"{}\/","signature":"{}")",
                                           kPayload.substr(0, kPayload.size() - 1), kSignature)),
                  false},
        QuickCase{"EscapedQuoteInside", R"({"payload":"ab\"cd","signature":""})", false},
        QuickCase{"DuplicateKey",
                  envelopeText(fmt::format(R"("payload":"","payload":"{}")", kPayload)), false},
        QuickCase{"EscapedKey", envelopeText(fmt::format(R"("\u0070ayload":"{}")", kPayload)),
                  false},
        QuickCase{"NullPayload", R"({"payload":null})", false},
        QuickCase{"UnknownKey", R"({"identity":""})", false},
        QuickCase{"BadBase64", R"({"payload":"e30*"})", false},
        QuickCase{"Unpadded", R"({"payload":"YWI"})", false},
        QuickCase{"PaddedTwice", R"({"payload":"YWI==="})", false},
        QuickCase{"NewlineInBase64",
                  R"({"signature":"AA)"
                  "\n"
                  R"(AA"})",
                  false},
        QuickCase{"Unclosed", R"({"payload":"YWJj)", false},
        QuickCase{"TrailingData", R"({"payload":""} x)", false}, QuickCase{"Array", "[]", false}),
    [](const testing::TestParamInfo<QuickCase>& info) { return info.param.name; });

}  // namespace
}  // namespace clientdist
