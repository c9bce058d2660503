// A throwaway certificate authority and a server leaf it signs, made fresh at
// run time (ECDSA P-256, SHA-256), so no key material lives in the tree.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct TestCertificates {
  std::string caPem;       // the CA certificate (what clients add as an extra root)
  std::string leafPem;     // leaf certificate (chain: leaf only; the CA signs it)
  std::string leafKeyPem;  // leaf private key, PKCS#8
};

struct TestCertificateOptions {
  // subjectAltName entries of the leaf; both empty gives a leaf without one.
  std::vector<std::string> dnsNames{"localhost"};
  std::vector<std::string> ips{"127.0.0.1"};
  // Leaf validity window relative to now; a window in the past makes an
  // expired leaf. The CA is always valid from 1h ago for 1 day.
  std::chrono::seconds leafNotBefore{-3600};
  std::chrono::seconds leafNotAfter{24 * 3600};
  // The leaf signs itself instead of the CA: a client that trusts caPem
  // must then reject it as self-signed.
  bool selfSignedLeaf = false;
};

// Every call makes a new CA, so the caPem of one call is an unknown CA to
// the leaf of another. Aborts the test program when OpenSSL fails: nothing
// useful can run without certificates.
TestCertificates makeTestCertificates(const TestCertificateOptions& opts);
TestCertificates makeTestCertificates(std::vector<std::string> dnsNames = {"localhost"},
                                      std::vector<std::string> ips = {"127.0.0.1"});

}  // namespace testsupport
