/*
 * Exercises the signed launcher policy from envelope text down to single fields. A valid document
 * is encoded, signed and wrapped, then ParseAndVerify must accept it or refuse it with an exact
 * message. Cases spoil one aspect of that document, and usually sign the spoiled payload afresh,
 * so the signature cannot be what refuses it. Content rules are tested by calling Validate
 * directly, and URL syntax by calling validURL. The clock is a fixed instant, and several tests
 * replace literal pieces of the encoded text, so changing the sample values means changing those
 * literals too.
 */
#include "launchercontrol210/control210.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "launchercontrol210/signed_fixtures.h"
#include "support/test_signer.h"

namespace launchercontrol210 {
namespace {

using testing::at;
using testing::envelopeJSON;
using testing::plusSeconds;
using testing::replaced;

// Passed in as the current time, so results do not depend on the day the tests run.
const base::Time kNow = at("2026-03-01T12:00:00Z");
const std::string kDigest(64, 'a');

// Satisfies the limits on an update; LimitsTheLauncherUpdate changes one field at a time from
// here.
Update goodUpdate() {
  Update u;
  u.Version = "2.5.0";
  u.Sequence = 255;
  u.URL = "https://cdn.example.com/launcher/DuskGate.exe";
  u.SHA256 = kDigest;
  u.Size = 1024;
  u.Required = true;
  return u;
}

// The valid starting point of the cases. The notice mixes non-ASCII text, angle brackets, an
// ampersand and quotes, so an ordinary round trip already passes through the encoder's escaping.
Document goodDocument() {
  Document d;
  d.Schema = 1;
  d.Revision = 42;
  // Against kNow these become 2026-03-01T11:00:00Z and 2026-03-31T12:00:00Z in the encoded text.
  // Later tests search for those exact strings.
  d.IssuedAt = plusSeconds(kNow, -3600);
  d.ExpiresAt = plusSeconds(kNow, 30 * 86400);
  d.Website = "https://www.example.com/news";
  d.Notice = "維護 <21:00> & \"更新\"";
  d.Mirrors =
      std::vector<std::string>{"https://m1.example.com/root", "https://m2.example.com/root"};
  d.Launcher = std::make_shared<const Update>(goodUpdate());
  return d;
}

// Signs and verifies with one key pair, so a refusal comes from the data unless a test brings in
// another signer.
class ControlDocumentTest : public ::testing::Test {
 protected:
  // Signs the payload bytes exactly as given, canonical or not. That lets a test reach the checks
  // that a bad signature would otherwise hide.
  std::string signedEnvelope(std::string_view payload) const {
    return envelopeJSON(payload, signer_.sign(payload));
  }
  base::Result<Document> verify(std::string_view data) const {
    return ParseAndVerify(data, signer_.publicKey(), kNow);
  }
  // Turns both outcomes into one string, so a table can compare acceptance and refusal the same
  // way.
  static std::string errorOf(const base::Result<Document>& r) {
    return r ? std::string("(accepted)") : r.error().message();
  }
  testsupport::TestSigner signer_;
};

// The envelope may vary in white space, member order and letter case of its keys, because the
// signature covers the payload text and not the wrapping around it. The payload itself is inserted
// unchanged in all three forms.
TEST_F(ControlDocumentTest, VerifiesACanonicalPayloadInAFreelyWrittenEnvelope) {
  std::string payload = base::json::encode(goodDocument());
  std::string sig = base::base64Encode(signer_.sign(payload));
  const std::string envelopes[] = {
      signedEnvelope(payload),
      "\n { \"signature\" : \"" + sig + "\",\n  \"payload\" : " + payload + " }\n",
      "{\"PayLoad\":" + payload + ",\"SIGNATURE\":\"" + sig + "\"}",
  };
  for (const std::string& data : envelopes) {
    SCOPED_TRACE(data);
    auto d = verify(data);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Revision, 42u);
    EXPECT_EQ(d->Notice, goodDocument().Notice);
    // Mirrors is a list type of its own that also carries a null flag, so it is converted to a
    // plain vector for the comparison.
    EXPECT_EQ(std::vector<std::string>(d->Mirrors), goodDocument().Mirrors);
    ASSERT_TRUE(d->Launcher);
    EXPECT_EQ(*d->Launcher, goodUpdate());
  }
}

TEST_F(ControlDocumentTest, CanonicalTextIsExact) {
  Document d = goodDocument();
  // The offset is kept and not turned into UTC, and the trailing zero of the fraction goes: .120
  // is written as .12.
  d.IssuedAt = at("2026-03-01T19:30:00.120+07:30");
  // The explicit length of 10 counts bytes, with U+2028 taking three. Slash and 0x7f stay raw in
  // the expected text, while U+2028, the less-than sign and 0x01 become unicode escapes and the
  // tab its short form.
  d.Notice = std::string("a/b\x7f\xe2\x80\xa8<\x01\t", 10);
  EXPECT_EQ(base::json::encode(d),
            R"({"schema":1,"revision":42,"issuedAt":"2026-03-01T19:30:00.12+07:30",)"
            R"("expiresAt":"2026-03-31T12:00:00Z","website":"https://www.example.com/news",)"
            "\"notice\":\"a/b\x7f\\u2028\\u003c\\u0001\\t\","
            R"("mirrors":["https://m1.example.com/root","https://m2.example.com/root"],)"
            R"("launcher":{"version":"2.5.0","sequence":255,)"
            R"("url":"https://cdn.example.com/launcher/DuskGate.exe","sha256":")" +
                kDigest + R"(","size":1024,"required":true}})");
}

// Each payload is signed, so only the canonical-form rule can refuse it.
TEST_F(ControlDocumentTest, RefusesSignedPayloadsThatAreNotCanonical) {
  // Two bases are needed. The text without an update holds a single closing brace, so a member can
  // be appended there, and its mirrors and notice can be edited without an update following them.
  Document noUpdate = goodDocument();
  noUpdate.Launcher = nullptr;
  const std::string canonical = base::json::encode(goodDocument());
  const std::string bare = base::json::encode(noUpdate);
  // Proves the second base is accepted as it stands, so the cases built on it are refused for
  // their edit alone.
  ASSERT_TRUE(verify(signedEnvelope(bare))) << "a document without an update is canonical";

  // These payloads still read as valid JSON with known members; what differs is the spelling. For
  // example, -0 reads as the number 0, but the canonical text of that number is 0, so the signed
  // text and the canonical text disagree.
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"space after colon", replaced(canonical, "\"revision\":42", "\"revision\": 42")},
      {"trailing newline inside an array", replaced(canonical, "root\"]", "root\"\n]")},
      {"member order",
       replaced(canonical, R"({"schema":1,"revision":42,)", R"({"revision":42,"schema":1,)")},
      {"key letter case", replaced(canonical, "\"website\"", "\"WebSite\"")},
      {"duplicate member",
       replaced(canonical, "\"revision\":42,", "\"revision\":42,\"revision\":42,")},
      {"launcher null", replaced(bare, "}", ",\"launcher\":null}")},
      {"mirrors absent",
       replaced(bare, R"(,"mirrors":["https://m1.example.com/root","https://m2.example.com/root"])",
                "")},
      {"needless escape", replaced(canonical, "2.5.0", "\\u0032.5.0")},
      {"escaped slash", replaced(canonical, "https://www", "https:\\/\\/www")},
      {"raw less-than", replaced(canonical, "\\u003c", "<")},
      {"raw U+2028", replaced(bare, "\"notice\":\"", "\"notice\":\"\xe2\x80\xa8")},
      {"upper-case unicode escape", replaced(canonical, "\\u003c", "\\u003C")},
      {"zero fraction", replaced(canonical, "T12:00:00Z", "T12:00:00.000Z")},
      {"trailing fraction zero", replaced(canonical, "T11:00:00Z", "T11:00:00.50Z")},
      {"zero offset spelled out", replaced(canonical, "T12:00:00Z", "T12:00:00+00:00")},
      {"lower-case separator", replaced(canonical, "-31T12", "-31t12")},
      {"website null", replaced(canonical, "\"https://www.example.com/news\"", "null")},
      {"negative zero", replaced(canonical, "\"schema\":1", "\"schema\":-0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A payload without any brace would not be an object, and its refusal would say nothing about
    // canonical form.
    ASSERT_NE(c.payload.find('{'), std::string::npos) << c.payload;
    EXPECT_EQ(errorOf(verify(signedEnvelope(c.payload))), "noncanonical policy payload")
        << c.payload;
  }
}

// 19:00 at +08:00 is the same instant as 11:00Z. Acceptance shows that canonical form keeps the
// written offset; normalizing to UTC would make this payload noncanonical.
TEST_F(ControlDocumentTest, KeepsTheOffsetATimeWasWrittenWith) {
  std::string payload = replaced(base::json::encode(goodDocument()), "\"2026-03-01T11:00:00Z\"",
                                 "\"2026-03-01T19:00:00+08:00\"");
  auto d = verify(signedEnvelope(payload));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->IssuedAt.sameInstant(plusSeconds(kNow, -3600)));
}

// Covers input the reader itself must refuse. Payload edits are signed again, so neither a stale
// signature nor the canonical-form rule should be the one to answer.
TEST_F(ControlDocumentTest, ReadsStrictly) {
  const std::string payload = base::json::encode(goodDocument());
  const std::string good = signedEnvelope(payload);
  // Trailing data and unknown members have fixed messages. For malformed numbers and truncated
  // text the wording is left open.
  struct Case {
    const char* name;
    std::string data;
    std::string want;  // empty: any reader error
  } cases[] = {
      {"text after the envelope", good + " x", "trailing JSON"},
      {"second value", good + good, "trailing JSON"},
      {"extra envelope member", replaced(good, "{\"payload\"", "{\"note\":1,\"payload\""),
       "json: unknown field \"note\""},
      {"extra payload member", signedEnvelope(replaced(payload, "{", "{\"extra\":true,")),
       "json: unknown field \"extra\""},
      {"fraction in an integer",
       signedEnvelope(replaced(payload, "\"schema\":1", "\"schema\":1.0")), ""},
      {"leading zero", signedEnvelope(replaced(payload, "\"size\":1024", "\"size\":01024")), ""},
      {"negative unsigned",
       signedEnvelope(replaced(payload, "\"revision\":42", "\"revision\":-42")), ""},
      {"string for a number",
       signedEnvelope(replaced(payload, "\"size\":1024", "\"size\":\"1024\"")), ""},
      {"malformed", good.substr(0, good.size() - 1), ""},
  };
  // The verdicts of the later checks, plus acceptance. A case with no fixed message passes if it
  // is refused with none of these, which shows that reading stopped it first.
  const std::string ours[] = {"noncanonical policy payload", "invalid policy signature",
                              "invalid policy identity or lifetime", "(accepted)"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = errorOf(verify(c.data));
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    } else {
      for (const std::string& o : ours) EXPECT_NE(got, o);
    }
  }
}

// The size and key checks come first: 32769 opening braces must give the size message and not a
// JSON error.
TEST_F(ControlDocumentTest, ChecksSizeAndKeyBeforeReading) {
  const std::string good = signedEnvelope(base::json::encode(goodDocument()));
  // Trailing white space is allowed after an envelope, so spaces bring it to the exact limit
  // without altering what is signed.
  std::string padded = good + std::string(kMaxPolicyBytes - good.size(), ' ');
  // Pins the limit as a number, so a changed constant does not pass unnoticed.
  ASSERT_EQ(padded.size(), 32768u);
  EXPECT_TRUE(verify(padded)) << "the largest input is read";
  struct Case {
    const char* name;
    std::string data;
    std::string key;
  } cases[] = {
      {"one byte over", padded + " ", signer_.publicKey()},
      {"over and not JSON", std::string(32769, '{'), signer_.publicKey()},
      {"empty", "", signer_.publicKey()},
      {"short key", good, signer_.publicKey().substr(1)},
      {"long key", good, signer_.publicKey() + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseAndVerify(c.data, c.key, kNow);
    EXPECT_EQ(errorOf(r), "invalid policy size or key");
  }
}

// A signature that is badly encoded, of the wrong length or simply wrong gives the same message in
// all cases.
TEST_F(ControlDocumentTest, RefusesBadSignatures) {
  const std::string payload = base::json::encode(goodDocument());
  const std::string sig = signer_.sign(payload);
  std::string b64 = base::base64Encode(sig);
  // 64 bytes are 21 groups of three and one byte over, so the text is 86 symbols and two padding
  // signs. The edits below rely on that shape.
  ASSERT_TRUE(b64.ends_with("=="));
  // The symbol before "==" carries four unused bits; set the lowest one.
  std::string padBit = b64;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char& last = padBit[padBit.size() - 3];
  // XOR with 1 moves to the neighbouring symbol, for example Q at index 16 to R at 17. A lenient
  // decoder drops the unused bits and gets the same 64 bytes, so only strict decoding refuses this
  // text.
  last = alphabet[alphabet.find(last) ^ 1];
  std::string flipped = sig;
  flipped[10] ^= 1;
  // Stands for a well-formed signature over the right payload by a key the verifier was not given.
  testsupport::TestSigner other;

  // The last case keeps the old signature while revision 42 becomes 43, so the payload is still
  // canonical and only the signature disagrees.
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"padding bit set", "{\"payload\":" + payload + ",\"signature\":\"" + padBit + "\"}"},
      {"no padding", "{\"payload\":" + payload + ",\"signature\":\"" + b64.substr(0, 86) + "\"}"},
      {"63 bytes", envelopeJSON(payload, sig.substr(0, 63))},
      {"empty", envelopeJSON(payload, "")},
      {"altered", envelopeJSON(payload, flipped)},
      {"other key", envelopeJSON(payload, other.sign(payload))},
      {"payload changed after signing",
       envelopeJSON(replaced(payload, "\"revision\":42", "\"revision\":43"), sig)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(verify(c.data)), "invalid policy signature");
  }
}

// The lifetime rule and the update limits at their edges, through a signed
// document so that the whole path is covered.
TEST_F(ControlDocumentTest, JudgesLifetimeAtItsLimits) {
  // Lifetime is expiry minus issue, so with issue at -3600 the longest expiry is 366 * 86400 -
  // 3600. In the last case both times are within reach of now, so only their order is wrong.
  struct Case {
    const char* name;
    int64_t issued;   // seconds from now
    int64_t expires;  // seconds from now
    bool ok;
  } cases[] = {
      {"expires now", -3600, 0, false},
      {"expires a second later", -3600, 1, true},
      {"issued 300 s ahead", 300, 3600, true},
      {"issued 301 s ahead", 301, 3600, false},
      {"lifetime 366 days", -3600, 366 * 86400 - 3600, true},
      {"lifetime 366 days and 1 s", -3600, 366 * 86400 - 3599, false},
      {"expires before issue", 10, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = goodDocument();
    d.IssuedAt = plusSeconds(kNow, c.issued);
    d.ExpiresAt = plusSeconds(kNow, c.expires);
    std::string got = errorOf(verify(signedEnvelope(base::json::encode(d))));
    EXPECT_EQ(got, c.ok ? "(accepted)" : "invalid policy identity or lifetime");
  }
}

// Times anywhere in years 0000..9999 are read; the zero time is "not set"
// and falls to the lifetime rule, while the epoch is an ordinary instant.
TEST_F(ControlDocumentTest, ReadsEveryFourDigitYearAndTakesTheZeroTimeAsUnset) {
  // The zero time is 0001-01-01T00:00:00Z as an instant, so 08:00 at +08:00 counts as unset too.
  // The third case is refused because its expiry is that instant, while one nanosecond after it is
  // an ordinary issue time.
  struct Case {
    const char *issued, *expires, *now;
    bool ok;
  } cases[] = {
      {"0001-01-01T00:00:00Z", "2026-03-02T00:00:00Z", "2026-03-01T12:00:00Z", false},
      {"0001-01-01T08:00:00+08:00", "0001-01-02T00:00:00Z", "0001-01-01T12:00:00Z", false},
      {"0000-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "0000-12-31T23:59:59.5Z", false},
      {"0001-01-01T00:00:00.000000001Z", "0001-01-02T00:00:00Z", "0001-01-01T12:00:00Z", true},
      {"1970-01-01T00:00:00Z", "1970-01-02T00:00:00Z", "1970-01-01T00:00:00Z", true},
      {"2263-01-01T00:00:00Z", "2263-06-01T00:00:00Z", "2263-02-01T00:00:00Z", true},
      {"9999-12-01T00:00:00-23:59", "9999-12-31T23:59:59.999999999-23:59", "9999-12-15T00:00:00Z",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.issued) + " .. " + c.expires);
    // Written into the canonical text, so the reader itself must take them.
    std::string payload = base::json::encode(goodDocument());
    // The searched strings are the issue and expiry times that goodDocument encodes to, and both
    // must occur for the case to take effect.
    payload = replaced(payload, "2026-03-01T11:00:00Z", c.issued);
    payload = replaced(payload, "2026-03-31T12:00:00Z", c.expires);
    auto got = ParseAndVerify(signedEnvelope(payload), signer_.publicKey(), at(c.now));
    EXPECT_EQ(errorOf(got), c.ok ? "(accepted)" : "invalid policy identity or lifetime");
  }
}

// Calls Validate on a document in memory, so values can be tried without an envelope or signature.
// Each edit starts from a fresh good document and breaks or stretches one rule.
TEST(ValidateTest, AppliesEachContentRuleWithItsMessage) {
  using Edit = void (*)(Document&);
  // The limits are tried on both sides: 4096 and 4097 bytes of notice, eight and nine mirrors.
  // Mirrors are compared without their trailing slashes, so an address and the same address with
  // two slashes added are duplicates. A query is refused, while a bare question mark passes.
  struct Case {
    const char* name;
    Edit edit;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"schema 2", [](Document& d) { d.Schema = 2; }, "invalid policy identity or lifetime"},
      {"revision 0", [](Document& d) { d.Revision = 0; }, "invalid policy identity or lifetime"},
      {"issue time unset", [](Document& d) { d.IssuedAt = base::Time{}; },
       "invalid policy identity or lifetime"},
      {"empty website", [](Document& d) { d.Website.clear(); }, nullptr},
      {"http website", [](Document& d) { d.Website = "http://www.example.com/"; },
       "invalid website URL"},
      {"notice of 4096 bytes", [](Document& d) { d.Notice.assign(4096, 'n'); }, nullptr},
      {"notice of 4097 bytes", [](Document& d) { d.Notice.assign(4097, 'n'); }, "invalid notice"},
      {"notice with NUL", [](Document& d) { d.Notice = std::string("a\0b", 3); }, "invalid notice"},
      {"notice not UTF-8", [](Document& d) { d.Notice = "\xc3("; }, "invalid notice"},
      {"no mirror", [](Document& d) { d.Mirrors.clear(); }, "invalid mirror count"},
      {"null mirrors",
       [](Document& d) {
         d.Mirrors.clear();
         // A null list is told apart from an empty one by this flag, yet both fail the same count
         // rule.
         d.Mirrors.null = true;
       },
       "invalid mirror count"},
      {"one mirror", [](Document& d) { d.Mirrors.resize(1); }, nullptr},
      {"eight mirrors",
       [](Document& d) {
         // The addresses differ by number, so the duplicate rule stays out of the way and the
         // count alone is tested.
         d.Mirrors.clear();
         for (int i = 0; i < 8; i++)
           d.Mirrors.push_back("https://m" + std::to_string(i) + ".example.com/");
       },
       nullptr},
      {"nine mirrors",
       [](Document& d) {
         d.Mirrors.clear();
         for (int i = 0; i < 9; i++)
           d.Mirrors.push_back("https://m" + std::to_string(i) + ".example.com/");
       },
       "invalid mirror count"},
      {"mirrors differing by trailing slashes",
       [](Document& d) { d.Mirrors[1] = d.Mirrors[0] + "//"; }, "invalid or duplicate mirror"},
      {"mirror with query", [](Document& d) { d.Mirrors[1] += "?region=tw"; },
       "invalid or duplicate mirror"},
      {"mirror with bare question mark", [](Document& d) { d.Mirrors[1] += "?"; }, nullptr},
      {"mirror with query after a non-ASCII path",
       [](Document& d) { d.Mirrors[1] = "https://m2.example.com/更新?region=tw"; },
       "invalid or duplicate mirror"},
      {"mirror with a non-ASCII path",
       [](Document& d) { d.Mirrors[1] = "https://m2.example.com/更新"; }, nullptr},
      {"mirror not https", [](Document& d) { d.Mirrors[0] = "ftp://m1.example.com/"; },
       "invalid or duplicate mirror"},
      {"no update", [](Document& d) { d.Launcher = nullptr; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = goodDocument();
    c.edit(d);
    // An Error that tests false means acceptance, so accepted cases check the flag and refused
    // ones the message.
    base::Error err = Validate(kNow, d);
    if (c.want)
      EXPECT_EQ(err.message(), c.want);
    else
      EXPECT_FALSE(err) << err.message();
  }
}

// A broken limit on the update gives one shared message, whichever field is at fault. Required is
// not a limit: false is accepted.
TEST(ValidateTest, LimitsTheLauncherUpdate) {
  using Edit = void (*)(Update&);
  // The size limit is inclusive: 128 * 1024 * 1024 is 134217728, and one byte more is refused. The
  // digest must be 64 lower-case hex digits.
  struct Case {
    const char* name;
    Edit edit;
    bool ok;
  } cases[] = {
      {"size 128 MiB", [](Update& u) { u.Size = 134217728; }, true},
      {"size 128 MiB + 1", [](Update& u) { u.Size = 134217729; }, false},
      {"size 0", [](Update& u) { u.Size = 0; }, false},
      {"size negative", [](Update& u) { u.Size = -1; }, false},
      {"sequence 0", [](Update& u) { u.Sequence = 0; }, false},
      {"version of 64 bytes", [](Update& u) { u.Version.assign(64, '9'); }, true},
      {"version of 65 bytes", [](Update& u) { u.Version.assign(65, '9'); }, false},
      {"empty version", [](Update& u) { u.Version.clear(); }, false},
      {"version with tab", [](Update& u) { u.Version = "2.5\t1"; }, false},
      {"version with line feed", [](Update& u) { u.Version = "2.5\n"; }, false},
      {"upper-case digest", [](Update& u) { u.SHA256 = std::string(64, 'A'); }, false},
      {"short digest", [](Update& u) { u.SHA256 = std::string(62, 'a'); }, false},
      {"digest not hex", [](Update& u) { u.SHA256 = std::string(64, 'g'); }, false},
      {"http URL", [](Update& u) { u.URL = "http://cdn.example.com/a.exe"; }, false},
      {"not required", [](Update& u) { u.Required = false; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Update u = goodUpdate();
    c.edit(u);
    Document d = goodDocument();
    // The document holds a pointer to a const Update, so the edit is made on a local copy before
    // it is wrapped.
    d.Launcher = std::make_shared<const Update>(u);
    base::Error err = Validate(kNow, d);
    if (c.ok)
      EXPECT_FALSE(err) << err.message();
    else
      EXPECT_EQ(err.message(), "invalid launcher update");
  }
}

// The scheme may be in either letter case, but a host is required, and user information and
// fragments are refused. Ports must be plain digits, as 8443abc shows.
TEST(ValidURLTest, AcceptsOnlyPlainHttpsURLs) {
  // The length limit counts bytes: the prefix is 20 bytes, so 2028 more reach 2048 and pass, and
  // 2029 more do not. Spaces are refused at the ends, including the ideographic one, but accepted
  // inside the path or query.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://example.com", true},
      {"HTTPS://example.com:8443/a/b?x=1", true},
      {"https://[2001:db8::1]:443/", true},
      {"https://example.com/更新/", true},
      {"https://example.com/" + std::string(2028, 'a'), true},  // 2048 bytes
      {"https://example.com/" + std::string(2029, 'a'), false},
      {"", false},
      {" https://example.com", false},
      {"https://example.com/\xe3\x80\x80", false},  // ideographic space at the end
      {"https://example.com/a\tb", false},
      {"https://example.com/a\\b", false},
      {"https://example.com/a\nb", false},
      {"http://example.com/", false},
      {"https:example.com", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://user@example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://example.com/#top", false},
      {"https://example.com/\xff", false},
      {"//example.com/", false},
      // Only the characters named above are refused inside a URL.
      {"https://example.com/a b|{}?q=x y", true},
      {"https://example.com/a\x01b", false},
      // The authority ends at "/", "?" or "#".
      {"https://example.com:8443abc", false},
      {"https://example.com:abc", false},
      {"https://example.com:1:2/", false},
      {"https://203.0.113.5.example.net/a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validURL(c.url), c.ok) << c.url;
  }
}

}  // namespace
}  // namespace launchercontrol210
