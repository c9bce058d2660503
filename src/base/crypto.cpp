/*
 * Wraps OpenSSL's EVP calls for hashing, Ed25519 keys and signatures, and random bytes, with each
 * OpenSSL object held by an owning pointer that frees it on every way out. Hashing reports a
 * failed setup by throwing std::bad_alloc, key and random functions return a Result, and
 * verification answers with a plain bool. Key generation draws a random seed and goes through the
 * same path as a caller's own seed. Failure paths that may leave entries in OpenSSL's per-thread
 * error queue clear it, so that a later message names its own cause.
 */
#include "base/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <new>

namespace base {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Fetched once: passing the legacy EVP_sha256() object makes every init look
// the provider implementation up again. Kept for the process's lifetime.
const EVP_MD* fetchedMd(const char* name, const EVP_MD* legacy) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  // A failed fetch falls back to the legacy object, so hashing still works. Its error is dropped
  // here because sslError would otherwise report it for some later, unrelated failure.
  if (md == nullptr) {
    ERR_clear_error();
    return legacy;
  }
  return md;
}

const EVP_MD* sha256Md() {
  static const EVP_MD* md = fetchedMd("SHA2-256", EVP_sha256());
  return md;
}

const EVP_MD* sha512Md() {
  static const EVP_MD* md = fetchedMd("SHA2-512", EVP_sha512());
  return md;
}

const unsigned char* bytesOf(std::string_view s) {
  // OpenSSL wants a real pointer even for zero bytes.
  static const unsigned char kEmpty[1] = {0};
  return s.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

// "<what>: <OpenSSL reason>", leaving the error queue empty for later calls.
Error sslError(std::string_view what) {
  // The reason has to be read before the queue is cleared. The last entry is the most recent one;
  // with an empty queue the message is just the given text.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return errorf("{}", what);
  const char* reason = ERR_reason_error_string(code);
  return errorf("{}: {}", what, reason != nullptr ? reason : "unknown OpenSSL error");
}

Result<PkeyPtr> privateKeyOf(std::string_view seed) {
  // Both key derivation and signing come through here, so a seed of the wrong length gets the same
  // error from either.
  if (seed.size() != 32) return newError("ed25519: invalid private key length");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(seed), seed.size()));
  if (!key) return sslError("ed25519: cannot load private key");
  return key;
}

void hexInto(const unsigned char* p, size_t n, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.resize(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // The high half comes first: byte 0xaf becomes "af", and 0x05 keeps its leading zero as "05".
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
}

}  // namespace

struct Sha256::State {
  MdCtxPtr ctx;
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  s_->ctx.reset(EVP_MD_CTX_new());
  if (!s_->ctx) throw std::bad_alloc();
  // Leaves the context initialised, so update() may be called straight after construction.
  reset();
}

// Defined here and not in the header because unique_ptr needs the complete State to destroy it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* data, size_t n) {
  // An empty view may carry a null pointer, which therefore never reaches OpenSSL.
  if (n == 0) return;
  EVP_DigestUpdate(s_->ctx.get(), data, n);
}

Digest256 Sha256::finish() {
  Digest256 d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->ctx.get(), d.data(), &len);
  // A finalised context takes no more data until it is initialised again.
  reset();
  return d;
}

void Sha256::reset() {
  // Only an allocation failure inside OpenSSL can make this fail, and then
  // the digest cannot be trusted at all.
  if (EVP_DigestInit_ex(s_->ctx.get(), sha256Md(), nullptr) != 1) throw std::bad_alloc();
}

Digest256 sha256(std::string_view bytes) {
  Digest256 d{};
  unsigned int len = 0;
  if (EVP_Digest(bytesOf(bytes), bytes.size(), d.data(), &len, sha256Md(), nullptr) != 1)
    throw std::bad_alloc();
  return d;
}

std::string sha256Hex(std::string_view bytes) { return sha256Hex(sha256(bytes)); }

std::string sha256Hex(const Digest256& d) {
  std::string out;
  hexInto(d.data(), d.size(), out);
  return out;
}

std::string sha512(std::string_view bytes) {
  std::string out(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytesOf(bytes), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 sha512Md(), nullptr) != 1)
    throw std::bad_alloc();
  return out;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view sig) {
  if (publicKey.size() != kEd25519PublicKeySize || sig.size() != kEd25519SignatureSize)
    return false;
  PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), publicKey.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The order matters: each step runs only if the one before it succeeded, so a null key or
  // context is never used. The digest argument is null because Ed25519 does its own hashing.
  // Comparing with 1 also turns negative error results into false.
  bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), bytesOf(sig), sig.size(), bytesOf(message), message.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

Result<Ed25519KeyPair> ed25519Generate() {
  Result<std::string> seed = randomBytes(32);
  if (!seed) return seed.error();
  return ed25519FromSeed(*seed);
}

Result<Ed25519KeyPair> ed25519FromSeed(std::string_view seed) {
  Result<PkeyPtr> key = privateKeyOf(seed);
  if (!key) return key.error();
  std::string pub(kEd25519PublicKeySize, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which is then
  // checked.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(pub.data()), &len) !=
          1 ||
      len != kEd25519PublicKeySize)
    return sslError("ed25519: cannot derive public key");
  return Ed25519KeyPair{std::move(pub), std::string(seed)};
}

Result<std::string> ed25519Sign(std::string_view privateKey, std::string_view message) {
  Result<PkeyPtr> key = privateKeyOf(privateKey);
  if (!key) return key.error();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return sslError("ed25519: out of memory");
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     bytesOf(message), message.size()) != 1 ||
      len != kEd25519SignatureSize)
    return sslError("ed25519: signing failed");
  return sig;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (size_t done = 0; done < n;) {
    // RAND_bytes takes an int count, so larger requests are split: INT_MAX + 10 bytes take two
    // rounds, of INT_MAX and 10. For n = 0 the loop is skipped and the result is an empty string.
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(p + done, chunk) != 1) {
      ERR_clear_error();
      return newError("random source failed");
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

}  // namespace base
