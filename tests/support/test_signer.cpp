/*
 * Makes an Ed25519 key pair on construction and signs with it, ending the program on an error so
 * callers get none to handle.
 */
#include "support/test_signer.h"

#include <cstdio>
#include <cstdlib>

#include "base/crypto.h"

namespace testsupport {

namespace {

[[noreturn]] void fail(const base::Error& err) {
  std::fprintf(stderr, "TestSigner: %s\n", err.message().c_str());
  std::abort();
}

}  // namespace

TestSigner::TestSigner() {
  base::Result<base::Ed25519KeyPair> pair = base::ed25519Generate();
  if (!pair) fail(pair.error());
  // fail does not return, so pair holds a value here.
  publicKey_ = pair->publicKey;
  privateKey_ = pair->privateKey;
}

std::string TestSigner::sign(std::string_view bytes) const {
  base::Result<std::string> sig = base::ed25519Sign(privateKey_, bytes);
  if (!sig) fail(sig.error());
  return *sig;
}

}  // namespace testsupport
