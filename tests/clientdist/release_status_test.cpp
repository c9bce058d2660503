/*
 * Checks how a small JSON status document is parsed and how the result turns into HTTP codes for
 * login and admission. The parsing tests build documents around one valid digest and change a
 * single aspect at a time: size, key case, notice length, digest form or JSON syntax. The last
 * test skips parsing and fills Status by position: release, pre-download, login, admission,
 * notice.
 */
#include "clientdist/release_status.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/crypto.h"
#include "base/json.h"

namespace clientdist {
namespace {

using base::Result;

// A real digest, because ParseStatus refuses a release that is not 64 lower-case hex digits.
const std::string kRelease = base::sha256Hex("release");

std::string upperHex(std::string s) {
  for (char& c : s) c = char(std::toupper(c));
  return s;
}

// Members must be empty or start with a comma, since they follow directly after the release value.
// Doubled braces are how fmt writes a literal brace.
std::string statusWith(std::string_view members) {
  return fmt::format(R"({{"release":"{}"{}}})", kRelease, members);
}

TEST(ParseStatus, ReadsAllFields) {
  Result<Status> got = ParseStatus(fmt::format(
      R"({{"release":"{}","preDownload":true,"login":true,"admission":false,"notice":"維護中"}})",
      kRelease));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Status{kRelease, true, true, false, "維護中"}));
}

TEST(ParseStatus, MissingKeysKeepZeroValues) {
  Result<Status> got = ParseStatus(statusWith(""));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Status{kRelease, false, false, false, ""}));
}

TEST(ParseStatus, KeysMatchWithoutCase) {
  Result<Status> got = ParseStatus(fmt::format(
      R"({{"RELEASE":"{}","PreDownload":true,"LOGIN":true,"Admission":true}})", kRelease));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->PreDownload && got->Login && got->Admission);
}

TEST(ParseStatus, SizeLimit) {
  std::string doc = statusWith("");
  // The bare document is 78 bytes (12 before the digest, 64 for it, 2 after), so 4018 spaces fill
  // it up to 4096.
  std::string exact = doc + std::string(kMaxStatusSize - doc.size(), ' ');
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_TRUE(ParseStatus(exact));
  EXPECT_EQ(ParseStatus(exact + " ").error().message(), "release status exceeds size limit");
  // Checked before parsing: not even valid JSON gets that far.
  EXPECT_EQ(ParseStatus(std::string(4097, '{')).error().message(),
            "release status exceeds size limit");
}

TEST(ParseStatus, NoticeLimit) {
  std::string notice512(512, 'n');
  EXPECT_TRUE(ParseStatus(statusWith(R"(,"notice":")" + notice512 + "\"")));
  // The extra "n" makes 513 bytes. An over-long notice and a bad digest share one message.
  EXPECT_EQ(ParseStatus(statusWith(R"(,"notice":")" + notice512 + "n\"")).error().message(),
            "invalid release identity or notice");
  // Bytes, not characters: 171 three-byte characters are 513 bytes.
  std::string wide;
  for (int i = 0; i < 171; i++) wide += "公";
  EXPECT_EQ(ParseStatus(statusWith(R"(,"notice":")" + wide + "\"")).error().message(),
            "invalid release identity or notice");
}

TEST(ParseStatus, ReleaseMustBeDigest) {
  // Upper case, 63 digits, empty, and 65 digits. A missing key, tested below, leaves the release
  // empty and fails in the same way.
  for (const std::string& release :
       {upperHex(kRelease), kRelease.substr(1), std::string(), kRelease + "0"}) {
    std::string doc = fmt::format(R"({{"release":"{}","login":true}})", release);
    EXPECT_EQ(ParseStatus(doc).error().message(), "invalid release identity or notice") << doc;
  }
  EXPECT_EQ(ParseStatus(R"({"login":true})").error().message(),
            "invalid release identity or notice");
}

// Reader failures come back exactly as the reader words them.
TEST(ParseStatus, ReaderErrorsUnprefixed) {
  // The \xff byte, which is not valid UTF-8, needs an ordinary literal between the raw ones,
  // because raw literals do not process escapes.
  const std::string docs[] = {
      statusWith(R"(,"identity":"x")"),
      statusWith(R"(,"notice":"bad)"
                 "\xff"
                 R"(")"),
      statusWith(R"(,"login":"yes")"),
      statusWith(R"(,"login":1)"),
      "[]",
      "",
  };
  for (const std::string& doc : docs) {
    Result<Status> got = ParseStatus(doc);
    ASSERT_FALSE(got) << doc;
    // The expected text comes from the decoder itself, so rewording its messages does not break
    // this loop.
    Result<Status> reader = base::json::decode<Status>(doc);
    ASSERT_FALSE(reader) << doc;
    EXPECT_EQ(got.error().message(), reader.error().message()) << doc;
  }
  EXPECT_EQ(ParseStatus(statusWith("") + " x").error().message(), "unexpected trailing JSON data");
  EXPECT_EQ(ParseStatus(statusWith(R"(,"identity":"x")")).error().message(),
            base::json::unknownFieldError("identity").message());
}

struct CodeCase {
  bool open;
  std::string release;
  int want;
};

TEST(StatusCodes, LoginAndAdmission) {
  // A closed gate gives 503 whatever the release is. Only an open gate compares releases, and it
  // does so exactly: the same digest in upper case gets 426.
  const CodeCase cases[] = {
      {false, kRelease, 503},          {false, base::sha256Hex("other"), 503}, {false, "", 503},
      {true, kRelease, 200},           {true, base::sha256Hex("other"), 426},  {true, "", 426},
      {true, upperHex(kRelease), 426},
  };
  for (const CodeCase& c : cases) {
    // The other flag is set to the opposite value, so a method that read the wrong one would
    // return the wrong code.
    Status login{kRelease, false, c.open, !c.open, ""};
    Status admission{kRelease, false, !c.open, c.open, ""};
    EXPECT_EQ(login.LoginCode(c.release), c.want) << c.open << " " << c.release;
    EXPECT_EQ(admission.AdmissionCode(c.release), c.want) << c.open << " " << c.release;
  }
}

}  // namespace
}  // namespace clientdist
