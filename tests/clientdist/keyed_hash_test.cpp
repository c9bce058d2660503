#include "clientdist/keyed_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace clientdist {
namespace {

// The reference key 00 01 .. 0f and messages 00 01 .. (n-1).
constexpr HashKey kReferenceKey = {0x0706050403020100u, 0x0f0e0d0c0b0a0908u};

std::string counting(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += char(i);
  return s;
}

// The published SipHash-2-4 outputs pin the rounds and the final block that
// the cheaper 1-3 variant shares.
TEST(PrefixHashTest, MatchesSipHash24ReferenceOutputs) {
  struct Case {
    size_t length;
    uint64_t want;
  };
  for (Case c :
       {Case{0, 0x726fdb47dd0e0e31u}, Case{1, 0x74f839c593dc67fdu}, Case{7, 0xab0200f58b01d137u},
        Case{8, 0x93f5f5799a932462u}, Case{15, 0xa129ca6149be45e5u}}) {
    std::string m = counting(c.length);
    EXPECT_EQ((PrefixHash<2, 4>(m, kReferenceKey).of(m.size())), c.want) << c.length;
  }
}

// Hashing prefixes one after another of a text gives what hashing each
// prefix on its own gives, across block boundaries.
TEST(PrefixHashTest, GrowingPrefixesHashAsWholeTexts) {
  std::string text = counting(40);
  PrefixHash<> growing(text, kReferenceKey);
  for (size_t n : {0, 1, 7, 8, 9, 16, 17, 31, 40}) {
    std::string prefix = text.substr(0, n);
    EXPECT_EQ(growing.of(n), PrefixHash<>(prefix, kReferenceKey).of(n)) << n;
  }
}

TEST(PrefixHashTest, ProcessKeyIsDrawnOnceAndChangesTheHash) {
  const HashKey& key = processHashKey();
  EXPECT_EQ(&key, &processHashKey());
  EXPECT_NE(key, HashKey{});
  std::string text = "Content/Paks/pak00000";
  EXPECT_NE(keyedHash(text), PrefixHash<>(text, kReferenceKey).of(text.size()));
  EXPECT_EQ(keyedHash(text), PrefixHash<>(text, key).of(text.size()));
}

}  // namespace
}  // namespace clientdist
