#include "clientdist/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "clientdist/manifest.h"

namespace clientdist {
namespace {

const std::string kHex = base::sha256Hex("chunk");

// Whatever text a digest is given, it gives the same text back, in hex(),
// in JSON and in comparisons; only a digest's text is held as bytes.
TEST(DigestTest, KeepsEveryTextItIsGiven) {
  std::string upper = kHex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const std::string& text :
       {kHex, upper, kHex.substr(1), kHex + "0", std::string(64, 'g'), std::string(),
        std::string("x"), kHex.substr(0, 63) + "\xc3", std::string(200, 'a')}) {
    SCOPED_TRACE(text);
    Digest d(text);
    EXPECT_EQ(d.valid(), IsDigest(text));
    EXPECT_EQ(d.hex(), text);
    EXPECT_TRUE(d == text);
    EXPECT_EQ(base::json::encode(d), base::json::encode(text));
    // Read back as a string would be (invalid UTF-8 is written as U+FFFD).
    auto back = base::json::decode<Digest>(base::json::encode(text));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *base::json::decode<std::string>(base::json::encode(text)));
    Digest copy = d;
    d = Digest(kHex);
    EXPECT_EQ(copy.hex(), text);  // copies share nothing
  }
}

TEST(DigestTest, BytesAreTheHashSpelled) {
  Digest d(kHex);
  EXPECT_EQ(d.bytes(), base::sha256("chunk"));
  EXPECT_EQ(Digest(base::sha256("chunk")), d);
  EXPECT_EQ(Digest("nope").bytes(), base::Digest256{});
  EXPECT_EQ(fmt::format("{}", d), kHex);
}

TEST(DigestTest, OrderAndEqualityFollowTheTexts) {
  std::vector<std::string> texts = {kHex,
                                    base::sha256Hex("a"),
                                    base::sha256Hex("b"),
                                    "",
                                    "ABC",
                                    std::string(64, 'f'),
                                    "0123",
                                    std::string(64, '0'),
                                    kHex + "!"};
  std::vector<Digest> digests(texts.begin(), texts.end());
  std::sort(texts.begin(), texts.end());
  std::sort(digests.begin(), digests.end());
  for (size_t i = 0; i < texts.size(); i++) {
    EXPECT_EQ(digests[i].hex(), texts[i]);
    if (i > 0) {
      EXPECT_NE(digests[i], digests[i - 1]);
    }
  }
  EXPECT_EQ(Digest(kHex), Digest(kHex));
  EXPECT_NE(Digest(""), Digest(std::string(64, '0')));
}

// A reader error for a digest names its member as a string's would.
TEST(DigestTest, NonStringIsRefusedLikeText) {
  struct Holder {
    Digest D;
    std::string S;
    static constexpr auto jsonFields() {
      return std::tuple{base::json::field("d", &Holder::D), base::json::field("s", &Holder::S)};
    }
  };
  auto asDigest = base::json::decode<Holder>(R"({"d":5})");
  auto asText = base::json::decode<Holder>(R"({"s":5})");
  ASSERT_FALSE(asDigest);
  ASSERT_FALSE(asText);
  std::string want = asText.error().message();
  want.replace(want.rfind("\"s\""), 3, "\"d\"");
  EXPECT_EQ(asDigest.error().message(), want);
  auto null = base::json::decode<Holder>(R"({"d":null})");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->D, Digest());
}

}  // namespace
}  // namespace clientdist
