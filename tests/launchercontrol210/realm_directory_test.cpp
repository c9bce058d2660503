/*
 * Checks the signed list of realms a launcher reads, from envelope bytes to single addresses. A
 * good directory is encoded, signed behind a fixed label and wrapped, then altered so that one
 * rule at a time must answer with its own message. The envelope has one exact form here, apart
 * from white space around it, and its signature covers the label as well as the payload.
 * VerifyRealmDirectory takes no clock, while ParseAndVerifyRealmDirectory also judges the times
 * against the given now. The remaining tests call the validators and the address normalizer
 * directly.
 */
#include "launchercontrol210/realm_directory.h"

#include <gtest/gtest.h>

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

const base::Time kNow = at("2026-03-01T12:00:00Z");

// Results are compared with these texts character for character, so a change of wording in the
// code must be repeated here.
constexpr const char* kBadEnvelope = "區服列表封裝格式不正確";
constexpr const char* kBadSignature = "區服列表簽名無效";
constexpr const char* kBadFormat = "區服列表格式不正確";
constexpr const char* kBadTime = "區服列表版本或有效期不正確";

// Holds one IPv4 and one IPv6 realm, and a name with quotes and a backslash so that encoding has
// something to escape. The times encode as 2026-03-01T11:00:00Z and 2026-03-08T12:00:00Z, which a
// later test searches for.
RealmDirectory goodDirectory() {
  RealmDirectory d;
  d.Schema = 1;
  d.Revision = 9;
  d.IssuedAt = plusSeconds(kNow, -3600);
  d.ExpiresAt = plusSeconds(kNow, 7 * 86400);
  d.Servers = std::vector<Realm>{{"tw-1", "瑟蘭之門 一服", "203.0.113.7", 443},
                                 {"tw_2", "Second \"realm\" \\ 2", "2001:db8::7", 8443}};
  return d;
}

// The text overload of signedEnvelope takes a payload already altered by a test, and the other
// encodes a directory first. Both sign with the same key that verify checks against.
class RealmDirectoryTest : public ::testing::Test {
 protected:
  std::string signedEnvelope(std::string_view payload) const {
    // The label is signed in front of the payload but is not sent, so the verifier has to add it
    // again itself.
    std::string message(realmDirectorySigningLabel());
    message += payload;
    return envelopeJSON(payload, signer_.sign(message));
  }
  std::string signedEnvelope(const RealmDirectory& d) const {
    return signedEnvelope(base::json::encode(d));
  }
  static std::string errorOf(const base::Result<RealmDirectory>& r) {
    return r ? std::string("(accepted)") : r.error().message();
  }
  // Gives acceptance or the error message as one string. No time is passed, so expiry against the
  // present plays no part.
  std::string verify(std::string_view data) const {
    return errorOf(VerifyRealmDirectory(data, signer_.publicKey()));
  }
  testsupport::TestSigner signer_;
};

// Signatures depend on the exact label, so its shape is pinned: 31 printable ASCII characters and
// a final NUL, which is part of the 32 bytes.
TEST_F(RealmDirectoryTest, SigningLabelIsThirtyTwoBytesEndingInNUL) {
  std::string_view label = realmDirectorySigningLabel();
  ASSERT_EQ(label.size(), 32u);
  EXPECT_EQ(label.back(), '\0');
  for (char c : label.substr(0, 31)) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
}

TEST_F(RealmDirectoryTest, VerifiesACanonicalEnvelope) {
  const std::string good = signedEnvelope(goodDirectory());
  // White space before and after the envelope is allowed; inside it there may be none.
  for (const std::string& data : {good, good + "\n", " \r\n\t" + good + "\n\n"}) {
    auto d = VerifyRealmDirectory(data, signer_.publicKey());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(std::vector<Realm>(d->Servers), std::vector<Realm>(goodDirectory().Servers));
    EXPECT_EQ(d->Revision, 9u);
  }
}

// Two refusals are kept apart. Text whose compact, escaped form would differ fails as an envelope,
// while a payload that passes this but is not the directory's canonical text fails on format.
TEST_F(RealmDirectoryTest, RefusesEnvelopesAndPayloadsNotInTheirOneForm) {
  const std::string payload = base::json::encode(goodDirectory());
  const std::string good = signedEnvelope(payload);
  // Needed for the case that writes the envelope by hand with its members swapped. The signature
  // is valid, so only the order is wrong.
  std::string sig =
      base::base64Encode(signer_.sign(std::string(realmDirectorySigningLabel()) + payload));
  RealmDirectory empty = goodDirectory();
  empty.Servers.clear();
  const std::string noServers = base::json::encode(empty);
  // Shows that an empty list is valid, so the null and absent variants made from this text are
  // refused for how they are written.
  ASSERT_EQ(verify(signedEnvelope(noServers)), "(accepted)") << "an empty list is a directory";

  // Payload edits are made before signing, so the signature holds. Port 65536 is one past the
  // largest port and is left to the reader, whose wording is not fixed here.
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"space after the first brace", replaced(good, "{", "{ "), kBadEnvelope},
      {"space after a colon", replaced(good, "\"signature\":", "\"signature\": "), kBadEnvelope},
      {"members swapped", "{\"signature\":\"" + sig + "\",\"payload\":" + payload + "}",
       kBadEnvelope},
      {"key letter case", replaced(good, "\"payload\"", "\"Payload\""), kBadEnvelope},
      {"escaped key character", replaced(good, "\"payload\"", "\"\\u0070ayload\""), kBadEnvelope},
      // The compact envelope holds a compact payload; white space in a
      // string is not white space of the layout.
      {"space inside the payload",
       signedEnvelope(replaced(payload, "\"revision\":", "\"revision\": ")), kBadEnvelope},
      {"newline inside a realm", signedEnvelope(replaced(payload, "{\"id\"", "{\n\"id\"")),
       kBadEnvelope},
      // The writer escapes <, > and U+2028 in strings, so a raw one in the
      // payload makes the envelope itself another text.
      {"raw < in a payload string", signedEnvelope(replaced(payload, "tw-1", "tw<1")),
       kBadEnvelope},
      {"raw line separator in a payload string",
       signedEnvelope(replaced(payload, "tw-1",
                               "tw\xE2\x80\xA8"
                               "1")),
       kBadEnvelope},
      {"payload members swapped",
       signedEnvelope(
           replaced(payload, "\"schema\":1,\"revision\":9", "\"revision\":9,\"schema\":1")),
       kBadFormat},
      {"needless escape in the payload", signedEnvelope(replaced(payload, "tw-1", "tw\\u002d1")),
       kBadFormat},
      {"servers null", signedEnvelope(replaced(noServers, "[]", "null")), kBadFormat},
      {"servers absent", signedEnvelope(replaced(noServers, ",\"servers\":[]", "")), kBadFormat},
      {"port with a fraction", signedEnvelope(replaced(payload, "\"port\":443", "\"port\":443.0")),
       ""},
      {"extra realm member",
       signedEnvelope(replaced(payload, "\"port\":443", "\"port\":443,\"x\":1")),
       "json: unknown field \"x\""},
      {"port out of range", signedEnvelope(replaced(payload, "\"port\":443", "\"port\":65536")),
       ""},
      {"text after the envelope", good + "x", "trailing JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = verify(c.data);
    // An empty expectation means refusal by the reader: the result must be neither acceptance nor
    // one of the envelope, signature or format messages.
    if (c.want.empty()) {
      // the reader's own message
      for (const char* ours : {kBadEnvelope, kBadSignature, kBadFormat, "(accepted)"})
        EXPECT_NE(got, ours);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// A signature over the bare payload must fail, so one made without the label cannot pass for a
// realm directory.
TEST_F(RealmDirectoryTest, SignatureCoversTheLabelAndThePayload) {
  const std::string payload = base::json::encode(goodDirectory());
  std::string labelled = std::string(realmDirectorySigningLabel()) + payload;
  // Drops the final NUL, showing that all 32 bytes of the label count and not just the visible 31.
  std::string withoutNUL = std::string(realmDirectorySigningLabel().substr(0, 31)) + payload;
  testsupport::TestSigner other;
  // The envelopes are well formed and the payloads canonical, so the signature is the one thing
  // left to refuse. The last one changes the revision from 9 to 10 after signing.
  const std::string cases[] = {
      envelopeJSON(payload, signer_.sign(payload)),
      envelopeJSON(payload, signer_.sign(withoutNUL)),
      envelopeJSON(payload, other.sign(labelled)),
      envelopeJSON(payload, signer_.sign(labelled).substr(0, 63)),
      envelopeJSON(replaced(payload, "\"revision\":9", "\"revision\":10"), signer_.sign(labelled)),
  };
  for (const std::string& data : cases) EXPECT_EQ(verify(data), kBadSignature) << data;
}

TEST_F(RealmDirectoryTest, ChecksSizeAndKeyFirst) {
  const std::string good = signedEnvelope(goodDirectory());
  // Newlines after the envelope are allowed, so they fill it to the exact limit; one more byte
  // must give the size message.
  std::string largest = good + std::string(kMaxRealmDirectoryBytes - good.size(), '\n');
  EXPECT_EQ(verify(largest), "(accepted)");
  constexpr const char* kSize = "區服列表大小或公鑰不正確";
  EXPECT_EQ(verify(largest + "\n"), kSize);
  EXPECT_EQ(verify(""), kSize);
  // The envelope is good, so the 31-byte key alone causes the refusal, with the same message as a
  // wrong size.
  EXPECT_EQ(errorOf(VerifyRealmDirectory(good, signer_.publicKey().substr(0, 31))), kSize);
}

TEST_F(RealmDirectoryTest, VerifyReadsNoClockButParseAndVerifyDoes) {
  // Issued 30 days ago and expired yesterday: a proper lifetime of 29 days, so only a comparison
  // with the present can refuse it.
  RealmDirectory expired = goodDirectory();
  expired.IssuedAt = plusSeconds(kNow, -30 * 86400);
  expired.ExpiresAt = plusSeconds(kNow, -86400);
  RealmDirectory future = goodDirectory();
  // One second beyond the 300 s by which an issue time may lie ahead; the directory after it sits
  // exactly on that limit.
  future.IssuedAt = plusSeconds(kNow, 301);
  RealmDirectory soon = goodDirectory();
  soon.IssuedAt = plusSeconds(kNow, 300);
  // The same bytes go through both functions, so a difference in result comes from the clock
  // alone.
  struct Case {
    const char* name;
    RealmDirectory d;
    const char* verifyWant;
    const char* parseWant;
  } cases[] = {
      {"expired yesterday", expired, "(accepted)", kBadTime},
      {"issued 301 s ahead", future, "(accepted)", kBadTime},
      {"issued 300 s ahead", soon, "(accepted)", "(accepted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = signedEnvelope(c.d);
    EXPECT_EQ(verify(data), c.verifyWant);
    EXPECT_EQ(errorOf(ParseAndVerifyRealmDirectory(data, signer_.publicKey(), kNow)), c.parseWant);
  }
}

// Verify judges at the directory's own issue time, whatever year that is;
// only the zero time counts as unset.
TEST_F(RealmDirectoryTest, JudgesAtItsOwnIssueTimeInAnyYear) {
  // Half a second after the zero time already counts as set, while the zero time itself is refused
  // even without a clock.
  struct Case {
    const char *issued, *expires;
    const char* verifyWant;
  } cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-08T00:00:00Z", "(accepted)"},
      {"3000-01-01T00:00:00Z", "3000-02-01T00:00:00Z", "(accepted)"},
      {"9999-12-31T00:00:00+08:00", "9999-12-31T23:59:59.999999999-23:59", "(accepted)"},
      {"0001-01-01T00:00:00Z", "0001-02-01T00:00:00Z", kBadTime},
      {"0001-01-01T00:00:00.5Z", "0001-02-01T00:00:00Z", "(accepted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issued);
    std::string payload = base::json::encode(goodDirectory());
    // Edits the encoded text and not the struct, so the reader has to parse these years and
    // reproduce the exact text.
    payload = replaced(payload, "2026-03-01T11:00:00Z", c.issued);
    payload = replaced(payload, "2026-03-08T12:00:00Z", c.expires);
    const std::string data = signedEnvelope(payload);
    EXPECT_EQ(verify(data), c.verifyWant);
    // None of them is in force in 2026.
    EXPECT_EQ(errorOf(ParseAndVerifyRealmDirectory(data, signer_.publicKey(), kNow)), kBadTime);
  }
}

// Tests the identity and time rule by itself, without encoding or signing.
TEST(RealmDirectoryTimeTest, HoldsIdentityAndLifetime) {
  // The 366-day cases count from this instant and not from now, because a lifetime runs from issue
  // to expiry.
  const base::Time issued = plusSeconds(kNow, -60);
  struct Case {
    const char* name;
    int64_t schema;
    uint64_t revision;
    base::Time issuedAt, expiresAt;
    bool ok;
  } cases[] = {
      {"good", 1, 1, issued, plusSeconds(kNow, 60), true},
      {"schema 0", 0, 1, issued, plusSeconds(kNow, 60), false},
      {"revision 0", 1, 0, issued, plusSeconds(kNow, 60), false},
      {"issue time unset", 1, 1, base::Time{}, plusSeconds(kNow, 60), false},
      {"expires now", 1, 1, issued, kNow, false},
      {"lifetime 366 days", 1, 1, issued, plusSeconds(issued, 366 * 86400), true},
      {"lifetime 366 days and 1 s", 1, 1, issued, plusSeconds(issued, 366 * 86400 + 1), false},
  };
  for (const Case& c : cases) {
    base::Error err =
        validateRealmDirectoryTime(kNow, c.schema, c.revision, c.issuedAt, c.expiresAt);
    // An accepted input gives an Error with an empty message, so one comparison serves both
    // outcomes.
    EXPECT_EQ(err.message(), c.ok ? "" : kBadTime) << c.name;
  }
}

// Positions in the messages count from 1, so an edit to s[1] is reported as realm 2 and an
// appended third realm as 3.
TEST(ValidateRealmDirectoryTest, NamesTheFirstFailingRealmByPosition) {
  using Edit = void (*)(std::vector<Realm>&);
  struct Case {
    const char* name;
    Edit edit;
    std::string want;  // empty: accepted
  } cases[] = {
      {"no realms", [](std::vector<Realm>& s) { s.clear(); }, ""},
      {"sixteen realms",
       [](std::vector<Realm>& s) {
         // The realms share one address, but their ports run from 1000 to 1015, so neither the ID
         // rule nor the address rule interferes with the count.
         s.clear();
         for (int i = 0; i < 16; i++)
           s.push_back({"r" + std::to_string(i), "n", "10.0.0.1", uint16_t(1000 + i)});
       },
       ""},
      {"seventeen realms",
       [](std::vector<Realm>& s) {
         s.clear();
         for (int i = 0; i < 17; i++)
           s.push_back({"r" + std::to_string(i), "n", "10.0.0.1", uint16_t(1000 + i)});
       },
       "最多可以發布 16 個區服"},
      {"ID with inner hyphen and underscore", [](std::vector<Realm>& s) { s[1].ID = "a-b_c9"; },
       ""},
      {"ID starting with hyphen", [](std::vector<Realm>& s) { s[1].ID = "-ab"; },
       "第 2 個區服的編號不正確"},
      {"ID starting with underscore", [](std::vector<Realm>& s) { s[0].ID = "_ab"; },
       "第 1 個區服的編號不正確"},
      {"ID of 48 characters", [](std::vector<Realm>& s) { s[1].ID.assign(48, 'x'); }, ""},
      {"ID of 49 characters", [](std::vector<Realm>& s) { s[1].ID.assign(49, 'x'); },
       "第 2 個區服的編號不正確"},
      {"empty ID", [](std::vector<Realm>& s) { s[1].ID.clear(); }, "第 2 個區服的編號不正確"},
      {"ID with a dot", [](std::vector<Realm>& s) { s[1].ID = "a.b"; }, "第 2 個區服的編號不正確"},
      {"empty name", [](std::vector<Realm>& s) { s[1].Name.clear(); }, "第 2 個區服的名稱不正確"},
      {"IP not canonical", [](std::vector<Realm>& s) { s[1].IP = "2001:DB8::7"; },
       "第 2 個區服的 IP 位址不正確或未規範化"},
      {"IP with white space", [](std::vector<Realm>& s) { s[0].IP = " 203.0.113.7"; },
       "第 1 個區服的 IP 位址不正確或未規範化"},
      {"port 0", [](std::vector<Realm>& s) { s[1].Port = 0; },
       "第 2 個區服的連接埠必須在 1 到 65535 之間"},
      {"ID repeated",
       [](std::vector<Realm>& s) {
         // The address is new, so only the repeated ID is at fault. IDs compare by exact letters,
         // and the next case shows TW-1 beside tw-1 being accepted.
         s.push_back({"tw-1", "n", "10.0.0.9", 443});
       },
       "第 3 個區服的編號重複"},
      {"ID differing in letter case",
       [](std::vector<Realm>& s) {
         s.push_back({"TW-1", "n", "10.0.0.9", 443});
       },
       ""},
      {"address and port repeated",
       [](std::vector<Realm>& s) {
         // The ID is new, but address and port together match the second realm. Sharing the
         // address alone is allowed, as the following case with port 8444 shows.
         s.push_back({"tw-3", "n", "2001:db8::7", 8443});
       },
       "第 3 個區服的 IP 和連接埠與其他區服重複"},
      {"same address, other port",
       [](std::vector<Realm>& s) {
         s.push_back({"tw-3", "n", "2001:db8::7", 8444});
       },
       ""},
      {"earlier rule of a realm first",
       [](std::vector<Realm>& s) {
         // Both fields are wrong, which fixes the order of checks: the address is reported before
         // the port.
         s[1].IP = "010.0.0.1";
         s[1].Port = 0;
       },
       "第 2 個區服的 IP 位址不正確或未規範化"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealmDirectory d = goodDirectory();
    // Edits work on a plain vector, so the list is copied out of the directory and assigned back
    // afterwards.
    std::vector<Realm> servers = d.Servers;
    c.edit(servers);
    d.Servers = servers;
    EXPECT_EQ(ValidateRealmDirectory(kNow, d).message(), c.want);
  }
}

// The limit of 64 counts characters, not bytes: 64 CJK characters of three bytes each make 192
// bytes and still pass.
TEST(ValidRealmNameTest, LimitsLengthAndInvisibleCharacters) {
  std::string cjk64, cjk65;
  for (int i = 0; i < 64; i++) cjk64 += "服";
  cjk65 = cjk64 + "服";
  ASSERT_EQ(cjk64.size(), 192u);
  // Some literals are split before the letter b because a hex escape takes in all hex digits that
  // follow it. Unbroken, the b would become part of the escape.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {cjk64, true},
      {cjk65, false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"\xf0\x9f\x8e\xae" + std::string(63, 'a'), true},  // 4-byte character counts once
      {"a b", true},
      {"", false},
      {" a", false},
      {"a\xe3\x80\x80", false},  // ideographic space
      {"a\xc2\xa0", false},      // no-break space
      {"a\xe2\x80\xae"
       "b",
       false},  // right-to-left override
      {"a\xe2\x81\xa6"
       "b",
       false},  // left-to-right isolate
      {"a\xd8\x9c"
       "b",
       false},  // Arabic letter mark
      {"a\xe2\x80\xa8"
       "b",
       false},  // line separator
      {"a\tb", false},
      {"a\x7f"
       "b",
       false},
      {"a\xc2\x85"
       "b",
       false},  // C1 control
      {"a\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validRealmName(c.name), c.ok) << c.name;
}

// Surrounding white space is trimmed here, but ValidateRealmDirectory refuses an address that
// carries it, because a stored address must already be in canonical form.
TEST(NormalizeRealmIPTest, GivesTheCanonicalTextOfUnicastAddresses) {
  constexpr const char* kNotIP = "區服 IP 必須是 IPv4 或 IPv6 位址";
  constexpr const char* kNotUnicast = "區服 IP 必須是可用於單播連線的位址";
  struct Case {
    std::string in;
    std::string want;  // the text, or the error message
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"127.0.0.1", "127.0.0.1"},
      {"169.254.0.1", "169.254.0.1"},
      {" 10.0.0.1\n", "10.0.0.1"},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
      {"2001:DB8::A", "2001:db8::a"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"010.0.0.1", kNotIP},
      {"1.2.3", kNotIP},
      {"1.2.3.4.5", kNotIP},
      {"256.1.1.1", kNotIP},
      {"1.2.3.4 5", kNotIP},
      {"fe80::1%eth0", kNotIP},
      {"1:2:3:4:5:6:7:8:9", kNotIP},
      {"1:2:3:4:5:6:7", kNotIP},
      {"1:2:3:4:5:6:7::8", kNotIP},
      {"1::2::3", kNotIP},
      {"12345::", kNotIP},
      {":1::", kNotIP},
      {"1:", kNotIP},
      {"::ffff:01.2.3.4", kNotIP},
      {"1:2:3:4:5:6:7:1.2.3.4", kNotIP},
      {"example.com", kNotIP},
      {"", kNotIP},
      {"0.0.0.0", kNotUnicast},
      {"::", kNotUnicast},
      {"224.0.0.1", kNotUnicast},
      {"239.255.255.255", kNotUnicast},
      {"255.255.255.255", kNotUnicast},
      {"ff02::1", kNotUnicast},
      {"::ffff:224.0.0.1", kNotUnicast},
      {"240.0.0.1", "240.0.0.1"},
  };
  for (const Case& c : cases) {
    auto r = NormalizeRealmIP(c.in);
    // Accepted addresses and error messages share one column, so a refusal must also name the
    // right reason: not an address, or not a unicast one.
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.in;
  }
}

// The colons of an IPv6 address would run into the port, hence the brackets. The port is written
// even when it is 443, and port 80 does not change the scheme from https.
TEST(RealmURLTest, BracketsIPv6) {
  EXPECT_EQ((Realm{"a", "n", "2001:db8::7", 8443}).URL(), "https://[2001:db8::7]:8443");
  EXPECT_EQ((Realm{"a", "n", "203.0.113.7", 443}).URL(), "https://203.0.113.7:443");
  EXPECT_EQ((Realm{"a", "n", "10.0.0.1", 80}).URL(), "https://10.0.0.1:80");
}

}  // namespace
}  // namespace launchercontrol210
