// An Ed25519 signing key made fresh for each run, standing in for the
// release and policy keys of a real deployment.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TestSigner {
 public:
  // Aborts the test program when no key can be made: nothing useful can run.
  TestSigner();

  // The 32-byte public key, as Verify takes it.
  const std::string& publicKey() const { return publicKey_; }
  // The 64-byte pure Ed25519 signature of bytes.
  std::string sign(std::string_view bytes) const;

 private:
  std::string publicKey_;
  std::string privateKey_;
};

}  // namespace testsupport
