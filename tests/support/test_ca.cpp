/*
 * Builds a root certificate and a server certificate in memory with OpenSSL and returns them as
 * PEM text with the server's private key. The root comes first because the leaf normally takes its
 * issuer name, key identifier and signature from it. Both go through makeCert, which fills in the
 * fields, adds the extensions and signs last. An OpenSSL failure prints a message and aborts, so
 * the helpers report no errors to their callers. The root's private key is not returned and is
 * freed when the call ends.
 */
#include "support/test_ca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace testsupport {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using Extensions = std::vector<std::pair<int, std::string>>;

// Reports the oldest entry of OpenSSL's error queue; the preset text is printed when the queue is
// empty.
[[noreturn]] void fail(const char* what) {
  char detail[256] = "no OpenSSL error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, detail, sizeof detail);
  std::fprintf(stderr, "makeTestCertificates: %s: %s\n", what, detail);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "generate P-256 key");
  return key;
}

// The pointers are borrowed: the keys and the issuer must stay alive until makeCert returns. Both
// times are offsets from now, negative for the past.
struct CertSpec {
  const char* commonName;
  EVP_PKEY* key;        // the subject's key
  X509* issuer;         // nullptr: self-signed
  EVP_PKEY* issuerKey;  // the subject's key when self-signed
  std::chrono::seconds notBefore;
  std::chrono::seconds notAfter;
  Extensions extensions;  // in order: the key identifiers must precede what refers to them
};

void setSerial(X509* cert) {
  uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
  // A random 6 becomes 3 and a 0 becomes 1; the shift clears the top bit and the OR sets the
  // lowest.
  serial = (serial >> 1) | 1;  // positive and never zero
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial) == 1, "serial");
}

void setName(X509* cert, const char* commonName) {
  X509_NAME* name = X509_get_subject_name(cert);
  auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  // The length -1 lets OpenSSL measure the string, and the position -1 appends, so O comes before
  // CN.
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text("test"), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text(commonName), -1, -1, 0) == 1,
        "subject name");
}

void addExtensions(X509* cert, X509* issuer, const Extensions& extensions) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context is what "hash" and "keyid:always" are worked out from: the first hashes the
  // subject's public key, the second copies the issuer's key identifier. The public key must
  // therefore be set already, and in a self-signed certificate the subject key identifier must be
  // added before the authority one.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "certificate extension");
    int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is freed here whether or not adding worked.
    X509_EXTENSION_free(ext);
    check(added == 1, "certificate extension");
  }
}

CertPtr makeCert(const CertSpec& spec) {
  CertPtr cert(X509_new(), X509_free);
  check(cert != nullptr, "new certificate");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  setSerial(cert.get());
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBefore.count()) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfter.count()) != nullptr,
        "validity");
  setName(cert.get(), spec.commonName);
  // A self-signed certificate is its own issuer, so its subject name must be set before it is
  // copied as the issuer name.
  X509* issuer = spec.issuer ? spec.issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "issuer name");
  check(X509_set_pubkey(cert.get(), spec.key) == 1, "public key");
  addExtensions(cert.get(), issuer, spec.extensions);
  // The signature covers the fields set above, so signing comes last. Success is the signature's
  // size, not 1.
  check(X509_sign(cert.get(), spec.issuerKey, EVP_sha256()) > 0, "sign certificate");
  return cert;
}

std::string subjectAltName(const TestCertificateOptions& opts) {
  std::string san;
  auto add = [&san](const char* kind, const std::string& value) {
    if (!san.empty()) san += ',';
    san += kind;
    san += value;
  };
  for (const std::string& dns : opts.dnsNames) add("DNS:", dns);
  for (const std::string& ip : opts.ips) add("IP:", ip);
  return san;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and have no terminating zero, so they are copied by length before
  // the BIO is freed.
  return std::string(data, static_cast<size_t>(len));
}

std::string certPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase are given, so the key is written unencrypted.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  return bioText(bio.get());
}

}  // namespace

TestCertificates makeTestCertificates(const TestCertificateOptions& opts) {
  using std::chrono::hours;
  KeyPtr caKey = makeKey();
  CertPtr ca = makeCert({"Test Root CA",
                         caKey.get(),
                         nullptr,
                         caKey.get(),
                         -hours(1),
                         hours(24),
                         {{NID_basic_constraints, "critical,CA:TRUE"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"},
                          {NID_authority_key_identifier, "keyid:always"}}});

  KeyPtr leafKey = makeKey();
  Extensions leafExtensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                               {NID_key_usage, "critical,digitalSignature"},
                               {NID_ext_key_usage, "serverAuth"},
                               {NID_subject_key_identifier, "hash"},
                               {NID_authority_key_identifier, "keyid:always"}};
  if (std::string san = subjectAltName(opts); !san.empty()) {
    leafExtensions.emplace_back(NID_subject_alt_name, std::move(san));
  }
  // A null issuer makes makeCert use the new certificate itself. The CA is made and returned in
  // that case too, though it signed nothing but itself.
  X509* issuer = opts.selfSignedLeaf ? nullptr : ca.get();
  EVP_PKEY* issuerKey = opts.selfSignedLeaf ? leafKey.get() : caKey.get();
  CertPtr leaf = makeCert({"Test Server", leafKey.get(), issuer, issuerKey, opts.leafNotBefore,
                           opts.leafNotAfter, std::move(leafExtensions)});

  return {certPem(ca.get()), certPem(leaf.get()), keyPem(leafKey.get())};
}

TestCertificates makeTestCertificates(std::vector<std::string> dnsNames,
                                      std::vector<std::string> ips) {
  // An empty list passed in replaces the default entry, while the validity window and the signing
  // choice keep their defaults.
  TestCertificateOptions opts;
  opts.dnsNames = std::move(dnsNames);
  opts.ips = std::move(ips);
  return makeTestCertificates(opts);
}

}  // namespace testsupport
