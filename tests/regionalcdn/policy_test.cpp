/*
 * Checks the URL rules, the object storage host list and the verification of signed regional CDN
 * policies. The first two are tables of inputs run straight through validHTTPS and
 * rawObjectStorage. The Verify tests start from goodPolicy, encode it as JSON, sign it with the
 * fixture's key and judge it at a fixed time. A refusal case spoils one thing before or after
 * signing, depending on whether the signature itself should fail, and the refusal table compares
 * the exact message to show which rule spoke.
 */
#include "regionalcdn/policy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "base/encoding.h"
#include "support/regional_policy.h"
#include "support/test_signer.h"

namespace regionalcdn {
namespace {

base::Time at(std::string_view text) { return base::parseRFC3339(text).value(); }

// The baseline that passes every rule at the fixture's time. The refusal cases change one thing in
// it, so the message they get belongs to that one change.
Policy goodPolicy() {
  Policy p;
  p.Schema = 1;
  p.ExpiresAt = at("2030-01-01T00:00:00Z");
  p.RegionURL = "https://region.example.com/";
  p.Mainland = "https://cn.example.com/cdn/game";
  p.Overseas = "https://hk.example.net";
  return p;
}

TEST(ValidHTTPSTest, AcceptsOnlyThePlainFormOfAnOperatorHost) {
  struct Case {
    std::string url;
    bool mirror;  // root path not allowed
    bool region;  // root path allowed
  } cases[] = {
      {"https://cdn.example.com", true, true},
      {"https://cdn.example.com/cdn/game", true, true},
      {"https://cdn.example.com/a-b_c~d.e/1", true, true},
      {"https://cdn.example.com/", false, true},
      {"https://cdn.example.com/cdn/game/", false, false},
      {"https://cdn.example.com//game", false, false},
      {"https://cdn.example.com/cdn/./game", false, false},
      {"https://cdn.example.com/cdn/..", false, false},
      {"https://cdn.example.com/.", false, false},
      {"https://cdn.example.com/a%20b", false, false},
      {"https://cdn.example.com/%41", false, false},
      {"https://cdn.example.com/game?", false, false},
      {"https://cdn.example.com/game?v=1", false, false},
      {"https://cdn.example.com/game#", false, false},
      {"https://user@cdn.example.com/game", false, false},
      {"https://cdn.example.com:443/game", false, false},
      {"https://cdn.example.com:/game", false, false},
      {"https://CDN.example.com/game", false, false},
      {"HTTPS://cdn.example.com/game", false, false},
      {"http://cdn.example.com/game", false, false},
      {"https:cdn.example.com/game", false, false},
      {"https://192.0.2.7/game", false, false},
      {"https://[2001:db8::1]/game", false, false},
      {"https://localhost/game", false, false},
      {"https://cdn.example.123/game", false, false},
      {"https://-cdn.example.com/game", false, false},
      {"https://cdn-.example.com/game", false, false},
      {"https://cdn..example.com/game", false, false},
      {"https://cdn.example.com./game", false, false},
      {"https://" + std::string(64, 'a') + ".example.com", false, false},
      {"https://" + std::string(63, 'a') + ".example.com", true, true},
      {"https://bucket.storage.googleapis.com/game", false, false},
      {"https://cdn.example.com/" + std::string(2030, 'a'), false, false},
      {"", false, false},
      {"https://203.0.113.5.sslip.io/game", true, true},
      {"https://cdn.example.com:8443abc", false, false},
      {"https://cdn.example.com:1:2/game", false, false},
      {"https://cdn.example.com:abc", false, false},
  };
  // Each URL is judged twice, with the second argument telling whether a bare root path is
  // allowed.
  for (const auto& c : cases) {
    EXPECT_EQ(validHTTPS(c.url, false), c.mirror) << c.url;
    EXPECT_EQ(validHTTPS(c.url, true), c.region) << c.url;
  }
}

// The near misses matter as much as the hits. A suffix must begin at a dot, so
// bucket.storage.googleapis.com matches and xstorage.googleapis.com does not. For shared domains
// the service label decides as well: cdn.aliyuncs.com and ec2.us-east-1.amazonaws.com are not
// storage. Letter case makes no difference.
TEST(RawObjectStorageTest, KnowsThePublicStorageEndpoints) {
  struct Case {
    std::string host;
    bool storage;
  } cases[] = {
      {"storage.googleapis.com", true},
      {"bucket.storage.googleapis.com", true},
      {"xstorage.googleapis.com", false},
      {"acct.blob.core.windows.net", true},
      {"acct.r2.cloudflarestorage.com", true},
      {"f002.backblazeb2.com", true},
      {"bucket-1250000000.cos.ap-guangzhou.myqcloud.com", true},
      {"bucket.cos-internal.ap-shanghai.myqcloud.com", true},
      {"bucket.cosx.ap-shanghai.myqcloud.com", false},
      {"cos.example.com", false},
      {"bucket.oss-cn-hangzhou.aliyuncs.com", true},
      {"oss.aliyuncs.com", true},
      {"cdn.aliyuncs.com", false},
      {"oss-cn-hangzhou.example.com", false},
      {"bucket.s3.amazonaws.com", true},
      {"bucket.s3-us-west-2.amazonaws.com", true},
      {"bucket.s3.cn-north-1.amazonaws.com.cn", true},
      {"ec2.us-east-1.amazonaws.com", false},
      {"s3.example.com", false},
      {"BUCKET.S3.AMAZONAWS.COM", true},
  };
  for (const auto& c : cases) EXPECT_EQ(rawObjectStorage(c.host), c.storage) << c.host;
}

class VerifyTest : public ::testing::Test {
 protected:
  // Signs the text exactly as given, which lets a test sign JSON the encoder would not write and
  // so get past the signature check to the rules behind it.
  std::string sign(std::string_view payload) const {
    return testsupport::signedRegionalEnvelope(signer_, payload);
  }
  // Encoding first yields the canonical form, so a policy signed through this overload is judged
  // by its values and not by its spelling.
  std::string sign(const Policy& p) const { return sign(base::json::encode(p)); }
  base::Result<Policy> verify(std::string_view data) const {
    return Verify(data, signer_.publicKey(), now_);
  }

  testsupport::TestSigner signer_;
  // A fixed clock keeps the expiry cases from changing their outcome as real time passes.
  base::Time now_ = at("2026-06-01T12:00:00Z");
};

TEST_F(VerifyTest, ReturnsTheSignedPolicy) {
  auto got = verify(sign(goodPolicy()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->RegionURL, "https://region.example.com/");
  EXPECT_EQ(got->Mainland, "https://cn.example.com/cdn/game");
  EXPECT_EQ(got->Overseas, "https://hk.example.net");
  EXPECT_TRUE(got->ExpiresAt.sameInstant(at("2030-01-01T00:00:00Z")));
}

// Blanks, the order of the members and even the capital in "Signature" are free in the envelope.
// The payload inside is held to its canonical form, as the refusal table shows.
TEST_F(VerifyTest, TheEnvelopeMayBeFormattedFreely) {
  std::string payload = base::json::encode(goodPolicy());
  std::string sig = base::hexEncode(signer_.sign(payload));
  std::string data = "\n{ \"Signature\" : \"" + sig + "\",\n  \"payload\": " + payload + " }\n";
  // Blanks fill the envelope to exactly the largest accepted size. The data must still be shorter
  // than the limit here, since the unsigned subtraction would wrap around.
  data += std::string(kMaxPolicyBytes - data.size(), ' ');
  ASSERT_EQ(data.size(), kMaxPolicyBytes);
  auto got = verify(data);
  EXPECT_TRUE(got.has_value()) << got.error().message();
  // One byte more is refused for its size, although the added blank would be harmless JSON.
  EXPECT_EQ(verify(data + " ").error().message(),
            "invalid regional CDN policy size or verification key");
}

TEST_F(VerifyTest, RefusesWithTheFirstFailingRule) {
  std::string payload = base::json::encode(goodPolicy());
  std::string sig = base::hexEncode(signer_.sign(payload));
  // The edit comes before signing, so the signature is valid and the refusal must come from the
  // rule the edit breaks.
  auto withPolicy = [&](std::function<void(Policy&)> edit) {
    Policy p = goodPolicy();
    edit(p);
    return sign(p);
  };
  std::string upperSig = sig;
  // toupper is undefined for negative values, hence the cast to unsigned char first. Digits stay
  // as they are, so the signature keeps its value and differs just in the case of its letters.
  for (char& c : upperSig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  testsupport::TestSigner other;
  // This policy is well formed and would pass if signed. Sent with the signature of the original
  // payload, it must fail on the signature.
  Policy changed = goodPolicy();
  changed.Overseas = "https://tw.example.net";
  std::string spaced = payload;
  // Adds a blank after the first colon. The changed text is signed as it stands, so the refusal
  // comes from comparing the form and not from the signature.
  spaced.insert(spaced.find(':') + 1, " ");

  // The order of the rules shows in the messages: size and key, JSON, signature, canonical form,
  // schema and expiry, region endpoint, mirrors. The short signature lacks two hex digits, which
  // is one byte. The zero fraction case turns 00:00:00Z into 00:00:00.50Z, the same kind of time
  // with a needless last zero. An expiry equal to the current time already counts as expired.
  struct Case {
    std::string name, data, message;
  } cases[] = {
      {"empty", "", "invalid regional CDN policy size or verification key"},
      {"trailing", sign(payload) + " {}", "trailing JSON in regional CDN policy"},
      {"upper-case signature", "{\"payload\":" + payload + ",\"signature\":\"" + upperSig + "\"}",
       "invalid regional CDN policy signature"},
      {"short signature", "{\"payload\":" + payload + ",\"signature\":\"" + sig.substr(2) + "\"}",
       "invalid regional CDN policy signature"},
      {"other key", testsupport::signedRegionalEnvelope(other, payload),
       "invalid regional CDN policy signature"},
      {"payload changed after signing",
       "{\"payload\":" + base::json::encode(changed) + ",\"signature\":\"" + sig + "\"}",
       "invalid regional CDN policy signature"},
      {"space after a colon", sign(spaced), "noncanonical regional CDN policy"},
      {"members reordered",
       sign("{\"expiresAt\":\"2030-01-01T00:00:00Z\",\"schema\":1,"
            "\"regionURL\":\"https://region.example.com/\","
            "\"mainland\":\"https://cn.example.com\",\"overseas\":\"https://hk.example.net\"}"),
       "noncanonical regional CDN policy"},
      {"time with a zero fraction",
       sign(payload.substr(0, payload.find("Z\"")) + ".50Z" +
            payload.substr(payload.find("Z\"") + 1)),
       "noncanonical regional CDN policy"},
      {"schema 2", withPolicy([](Policy& p) { p.Schema = 2; }),
       "invalid regional CDN policy schema or expiration"},
      {"expires now", withPolicy([&](Policy& p) { p.ExpiresAt = now_; }),
       "invalid regional CDN policy schema or expiration"},
      {"region endpoint with a query",
       withPolicy([](Policy& p) { p.RegionURL = "https://region.example.com/?x"; }),
       "invalid HTTPS region endpoint"},
      {"same mirrors", withPolicy([](Policy& p) { p.Overseas = p.Mainland; }),
       "invalid or duplicate regional CDN mirrors"},
      {"mirror at root", withPolicy([](Policy& p) { p.Overseas = "https://hk.example.net/"; }),
       "invalid or duplicate regional CDN mirrors"},
      {"mirror on object storage",
       withPolicy([](Policy& p) { p.Mainland = "https://game.oss-cn-beijing.aliyuncs.com/cdn"; }),
       "invalid or duplicate regional CDN mirrors"},
  };
  for (const auto& c : cases) {
    auto got = verify(c.data);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }

  // A key one byte short is refused with the same message as a bad size, even though the envelope
  // is sound.
  EXPECT_EQ(Verify(sign(payload), signer_.publicKey().substr(1), now_).error().message(),
            "invalid regional CDN policy size or verification key");
}

// Expiry times anywhere in years 0000..9999 are read and judged by the
// expiration rule alone.
TEST_F(VerifyTest, ReadsEveryFourDigitYear) {
  // The second row falls in year 10000 once its offset of -23:59 is taken into account, yet it is
  // accepted because the written year has four digits. The third expires at the very moment of the
  // check and is refused. The last one outlives its clock by half a second and passes.
  struct Case {
    const char *expires, *now;
    bool ok;
  } cases[] = {
      {"2263-01-01T00:00:00Z", "2026-06-01T12:00:00Z", true},
      {"9999-12-31T23:59:59.999999999-23:59", "2026-06-01T12:00:00Z", true},
      {"3000-01-01T00:00:00Z", "3000-01-01T00:00:00Z", false},
      {"0001-01-01T00:00:00Z", "2026-06-01T12:00:00Z", false},
      {"0000-06-01T00:00:00.5Z", "0000-06-01T00:00:00Z", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires);
    std::string payload = base::json::encode(goodPolicy());
    const std::string from = "2030-01-01T00:00:00Z";
    // The expiry is swapped in the encoded text, so Verify sees the exact spelling of the row,
    // untouched by the encoder.
    payload.replace(payload.find(from), from.size(), c.expires);
    auto got = Verify(sign(payload), signer_.publicKey(), at(c.now));
    if (c.ok)
      EXPECT_TRUE(got.has_value()) << got.error().message();
    else
      EXPECT_EQ(got.error().message(), "invalid regional CDN policy schema or expiration");
  }
}

// Unknown members are refused at both levels: keyId in the envelope, where the signature still
// fits the payload, and revision inside the payload.
TEST_F(VerifyTest, RefusesMembersTheRecordsLack) {
  std::string payload = base::json::encode(goodPolicy());
  std::string sig = base::hexEncode(signer_.sign(payload));
  EXPECT_FALSE(verify("{\"payload\":" + payload + ",\"signature\":\"" + sig + "\",\"keyId\":1}")
                   .has_value());
  std::string extra = payload;
  // Inserts before the closing brace, the last character of the encoded payload. The result is
  // signed again, so a stale signature cannot be the cause of the refusal.
  extra.insert(extra.size() - 1, ",\"revision\":1");
  EXPECT_FALSE(verify(sign(extra)).has_value());
}

// The offset must survive as well as the fraction. Were the time rewritten as 00:00:00.5Z, the
// same instant, the canonical form would no longer match what was signed.
TEST_F(VerifyTest, AFractionOfASecondIsWrittenWithoutTrailingZeros) {
  Policy p = goodPolicy();
  p.ExpiresAt = at("2030-01-01T08:00:00.5+08:00");
  std::string payload = base::json::encode(p);
  EXPECT_NE(payload.find("\"2030-01-01T08:00:00.5+08:00\""), std::string::npos) << payload;
  auto got = verify(sign(payload));
  EXPECT_TRUE(got.has_value()) << got.error().message();
}

}  // namespace
}  // namespace regionalcdn
