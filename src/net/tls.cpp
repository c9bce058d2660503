#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "base/text.h"

namespace net {

namespace {

// The oldest queued OpenSSL error as text, then the queue cleared, so a later
// call does not report a stale reason.
std::string takeOpensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

base::Error addPemRoots(X509_STORE* store, const std::string& pem, size_t index) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::errorf("TLS root certificate {}: {}", index, takeOpensslError());
  ERR_clear_error();
  size_t added = 0;
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // A root listed twice is harmless; X509_STORE_add_cert tolerates it.
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return base::errorf("TLS root certificate {}: {}", index, takeOpensslError());
    }
    ++added;
  }
  unsigned long err = ERR_peek_last_error();
  // Running out of PEM blocks is how the loop ends; anything else is damage.
  bool cleanEnd = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  if (err != 0 && !cleanEnd) {
    return base::errorf("TLS root certificate {}: malformed PEM: {}", index, takeOpensslError());
  }
  ERR_clear_error();
  if (added == 0) return base::errorf("TLS root certificate {}: no certificate in PEM", index);
  return {};
}

struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// One block of a PEM text, decoded when it is a certificate; the BIO has
// moved past the block either way. False at the end of the text.
bool nextPemCertificate(BIO* in, std::unique_ptr<X509, X509Free>& cert) {
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ERR_clear_error();
  auto before = BIO_pending(in);
  int ok = PEM_read_bio(in, &name, &header, &data, &len);
  std::unique_ptr<char, OpensslFree> n(name), h(header);
  std::unique_ptr<unsigned char, OpensslFree> d(data);
  cert.reset();
  if (ok != 1) {
    unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    // A damaged block has been read up to its end line (or the end of the
    // text); only running out of blocks ends the walk.
    bool noBlock = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    return !noBlock && BIO_pending(in) < before;
  }
  std::string_view kind(name);
  if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD) {
    const unsigned char* p = data;
    cert.reset(d2i_X509(nullptr, &p, len));
    ERR_clear_error();
  }
  return true;
}

base::Error setAlpn(SSL_CTX* ctx, const std::vector<std::string>& alpn) {
  if (alpn.empty()) return {};
  std::string wire;
  for (const std::string& p : alpn) {
    if (p.empty() || p.size() > 255)
      return base::errorf("invalid ALPN protocol name {}", base::quote(p));
    wire += static_cast<char>(p.size());
    wire += p;
  }
  // Unlike most of OpenSSL, this one returns 0 on success.
  if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
    return base::errorf("set ALPN protocols: {}", takeOpensslError());
  }
  return {};
}

}  // namespace

base::Error systemRootsAvailable() {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return base::errorf("create certificate store: {}", takeOpensslError());
  ERR_clear_error();
  if (X509_STORE_set_default_paths(store.get()) != 1) {
    return base::errorf("load system TLS roots: {}", takeOpensslError());
  }
  ERR_clear_error();
  // Certificates in the hashed folder load only on lookup; the bundle file is
  // what every distribution ships, so an empty store means no usable roots.
  if (sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())) <= 0) {
    return base::newError("no system TLS root certificates");
  }
  return {};
}

base::Result<std::string> pemCertificates(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!in || !out) return base::errorf("read PEM certificates: {}", takeOpensslError());
  size_t added = 0;
  std::unique_ptr<X509, X509Free> cert;
  while (nextPemCertificate(in.get(), cert)) {
    if (!cert) continue;
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1)
      return base::errorf("write PEM certificate: {}", takeOpensslError());
    ++added;
  }
  if (added == 0) return base::newError("no certificate in PEM");
  char* bytes = nullptr;
  long size = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, size_t(size));
}

bool isIpLiteral(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

base::Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(const TlsOptions& opts) {
  namespace ssl = boost::asio::ssl;
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return base::errorf("create TLS context: {}", e.what());
  }
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return base::errorf("set minimum TLS version: {}", takeOpensslError());
  }
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (opts.systemRoots && SSL_CTX_set_default_verify_paths(native) != 1) {
    return base::errorf("load system TLS roots: {}", takeOpensslError());
  }
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  for (size_t i = 0; i < opts.extraRootsPem.size(); ++i) {
    if (base::Error err = addPemRoots(store, opts.extraRootsPem[i], i + 1)) return err;
  }
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (base::Error err = setAlpn(native, opts.alpn)) return err;
  return ctx;
}

base::Error prepareTlsConnection(SSL* ssl, std::string_view host) {
  std::string h(host);
  if (isIpLiteral(h)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str()) != 1) {
      return base::errorf("set TLS peer address {}: {}", h, takeOpensslError());
    }
    return {};
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, h.c_str()) != 1) {
    return base::errorf("set TLS peer name {}: {}", h, takeOpensslError());
  }
  if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1) {
    return base::errorf("set TLS server name {}: {}", h, takeOpensslError());
  }
  return {};
}

}  // namespace net
