/*
 * Checks hashing, Ed25519 signing and random bytes against fixed answers and against each other.
 * Binary values are written as hex literals and turned into raw byte strings by a local helper,
 * since the functions under test take and return raw bytes. The signature tests share one table of
 * vectors: one test replays it whole, others take a single row and damage it. Tests that provoke
 * refusals also look at OpenSSL's error queue, which belongs to the thread and outlives the call
 * that filled it.
 */
#include "base/crypto.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace base {
namespace {

// Takes two digits at a time, so "7f" gives the single byte 0x7f. An odd last digit is dropped
// without notice, and std::stoi throws on a pair that does not start like a number.
std::string unhex(std::string_view h) {
  std::string out;
  // Adding to i rather than subtracting from size() keeps the unsigned comparison from wrapping on
  // an empty string.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hexOf(std::string_view bytes) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from being taken as negative where char is signed,
  // and the width of two keeps 0x0a as "0a".
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Works on its own copy, so the shared vectors stay intact. Bit 10 is byte 1 with mask 1 << 2, or
// 0x04; bit must be below 8 * s.size().
std::string flipBit(std::string s, size_t bit) {
  s[bit / 8] = char(s[bit / 8] ^ (1 << (bit % 8)));
  return s;
}

TEST(Sha256Test, KnownVectors) {
  struct Case {
    std::string in, hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.in), c.hex) << c.in;
    // Given a finished digest, sha256Hex must print it rather than hash it again, so the expected
    // text is the same as for the input itself.
    EXPECT_EQ(sha256Hex(sha256(c.in)), c.hex) << c.in;
    Sha256 h;
    h.update(c.in);
    EXPECT_EQ(sha256Hex(h.finish()), c.hex) << c.in;
  }
}

TEST(Sha256Test, MillionAInOddPieces) {
  const std::string a(1'000'000, 'a');
  Sha256 h;
  // Piece sizes that straddle the 64-byte block edge in every way.
  const size_t pieces[] = {1, 63, 64, 65, 127, 1000, 4097, 0, 7};
  size_t done = 0;
  // One round of the list covers 5424 bytes, so 184 rounds give 998016. The next pieces up to 1000
  // leave 664 bytes, and std::min cuts the 4097 piece down to that. The zero piece makes no
  // progress, but i still moves on, so the loop ends.
  for (size_t i = 0; done < a.size(); ++i) {
    const size_t n = std::min(pieces[i % std::size(pieces)], a.size() - done);
    h.update(a.data() + done, n);
    done += n;
  }
  EXPECT_EQ(sha256Hex(h.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, FinishResetAndMoveStartAfresh) {
  Sha256 h;
  h.update("abc");
  const Digest256 first = h.finish();
  h.update("abc");
  EXPECT_EQ(h.finish(), first);  // finish leaves a fresh state

  // These bytes are never finished, so reset alone has to discard them.
  h.update("garbage");
  h.reset();
  h.update("abc");
  EXPECT_EQ(h.finish(), first);

  h.update("ab");
  // The move happens in the middle of a message: the "ab" already absorbed must travel along for
  // "c" to complete "abc".
  Sha256 moved(std::move(h));
  moved.update("c");
  EXPECT_EQ(moved.finish(), first);

  Sha256 other;
  other.update("xyz");
  // moved was finished just above and is empty again, so the assignment must replace the pending
  // "xyz" with a fresh state.
  other = std::move(moved);
  other.update("abc");
  EXPECT_EQ(other.finish(), first);
}

TEST(Sha512Test, Abc) {
  EXPECT_EQ(hexOf(sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// Apart from name, the strings hold raw bytes, not hex.
struct Rfc8032Vector {
  const char* name;
  std::string seed, publicKey, message, signature;
};

// The function-local static is built on the first call and lives until the program ends, so tests
// may keep references to its rows.
const std::vector<Rfc8032Vector>& rfc8032Vectors() {
  static const std::vector<Rfc8032Vector> v = {
      {"TEST 1", unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
       unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "",
       unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
             "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
      {"TEST 2", unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
       unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), unhex("72"),
       unhex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
             "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
      {"TEST 3", unhex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"),
       unhex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"), unhex("af82"),
       unhex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
             "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a")},
  };
  return v;
}

TEST(Ed25519Test, Rfc8032Vectors) {
  for (const auto& v : rfc8032Vectors()) {
    SCOPED_TRACE(v.name);
    const auto pair = ed25519FromSeed(v.seed);
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_EQ(pair->publicKey, v.publicKey);
    // The private key is the 32-byte seed itself, not the longer form with the public key
    // appended.
    EXPECT_EQ(pair->privateKey, v.seed);
    const auto sig = ed25519Sign(v.seed, v.message);
    ASSERT_TRUE(sig) << sig.error().message();
    // Ed25519 signatures are deterministic, so the exact bytes can be compared instead of merely
    // verified.
    EXPECT_EQ(*sig, v.signature);
    EXPECT_TRUE(ed25519Verify(v.publicKey, v.message, v.signature));
  }
}

TEST(Ed25519Test, AnyFlippedBitFails) {
  // This row has a two-byte message; the first row's message is empty and would leave no bits to
  // flip. The loops make 16, 512 and 256 attempts.
  const auto& v = rfc8032Vectors()[2];
  for (size_t bit = 0; bit < v.message.size() * 8; ++bit)
    EXPECT_FALSE(ed25519Verify(v.publicKey, flipBit(v.message, bit), v.signature)) << bit;
  for (size_t bit = 0; bit < v.signature.size() * 8; ++bit)
    EXPECT_FALSE(ed25519Verify(v.publicKey, v.message, flipBit(v.signature, bit))) << bit;
  for (size_t bit = 0; bit < v.publicKey.size() * 8; ++bit)
    EXPECT_FALSE(ed25519Verify(flipBit(v.publicKey, bit), v.message, v.signature)) << bit;
  // Failures must not leave errors behind for whoever calls OpenSSL next.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Ed25519Test, WrongLengthsAndJunkAreRefused) {
  const auto& v = rfc8032Vectors()[1];
  const std::string key = v.publicKey, sig = v.signature, msg = v.message;
  EXPECT_FALSE(ed25519Verify(key.substr(0, 31), msg, sig));
  // Adding '\0' makes the string really one byte longer, as std::string counts its length and does
  // not stop at a NUL.
  EXPECT_FALSE(ed25519Verify(key + '\0', msg, sig));
  EXPECT_FALSE(ed25519Verify(key, msg, sig.substr(0, 63)));
  EXPECT_FALSE(ed25519Verify(key, msg, sig + '\0'));
  EXPECT_FALSE(ed25519Verify("", "", ""));
  // Keys that are not points on the curve, and an all-0xff signature.
  EXPECT_FALSE(ed25519Verify(std::string(32, '\xff'), msg, sig));
  EXPECT_FALSE(ed25519Verify(std::string(32, '\0'), msg, sig));
  EXPECT_FALSE(ed25519Verify(key, msg, std::string(64, '\xff')));
  EXPECT_EQ(ERR_peek_error(), 0u);

  // Lengths on both sides of the required 32, and none at all. Deriving and signing must each
  // check the length and report it in the same words.
  for (size_t n : {0, 31, 33}) {
    const std::string seed(n, 'k');
    const auto pair = ed25519FromSeed(seed);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message(), "ed25519: invalid private key length");
    const auto s = ed25519Sign(seed, msg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "ed25519: invalid private key length");
  }
}

TEST(Ed25519Test, GeneratedKeysSignAndVerify) {
  const auto a = ed25519Generate();
  const auto b = ed25519Generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->publicKey.size(), kEd25519PublicKeySize);
  EXPECT_EQ(a->privateKey.size(), 32u);
  EXPECT_NE(a->privateKey, b->privateKey);
  EXPECT_EQ(ed25519FromSeed(a->privateKey)->publicKey, a->publicKey);

  const std::string big(1 << 20, 'm');
  const auto sig = ed25519Sign(a->privateKey, big);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519Verify(a->publicKey, big, *sig));
  EXPECT_FALSE(ed25519Verify(b->publicKey, big, *sig));
  // Dropping the first of many equal letters changes nothing but the length, which must be enough
  // to break the signature.
  EXPECT_FALSE(ed25519Verify(a->publicKey, big.substr(1), *sig));
}

TEST(RandomBytesTest, LengthsAndVariety) {
  // Asking for nothing succeeds with an empty string; it is not an error.
  EXPECT_EQ(randomBytes(0).value(), "");
  const auto x = randomBytes(4096), y = randomBytes(4096);
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->size(), 4096u);
  EXPECT_NE(*x, *y);
  // Catches a buffer that was given its size but never filled. Two working results of 4096 bytes
  // are equal only with negligible probability.
  EXPECT_NE(x->find_first_not_of('\0'), std::string::npos);
}

}  // namespace
}  // namespace base
