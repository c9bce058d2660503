/*
 * Checks how PEM text becomes the trusted roots of a TLS context, with certificates made during
 * the run. Bundles go straight to makeTlsContext, and pemCertificates is tested as a step before
 * it: what it returns must equal the certificates that decode, in their order, and must then load
 * as a root bundle.
 */
#include "net/tls.h"

#include <gtest/gtest.h>

#include "support/test_ca.h"

namespace {

TEST(MakeTlsContext, AcceptsPemBundles) {
  std::string a = testsupport::makeTestCertificates().caPem;
  std::string b = testsupport::makeTestCertificates().caPem;
  net::TlsOptions o;
  o.systemRoots = false;
  // The second entry repeats a and has text around its blocks, so duplicates and stray lines must
  // both be tolerated.
  o.extraRootsPem = {a, "comment before\n" + b + "\n" + a + "trailing text\n"};
  o.alpn = {"http/1.1"};
  auto ctx = net::makeTlsContext(o);
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*ctx)->native_handle()), TLS1_2_VERSION);
}

TEST(MakeTlsContext, NamesTheBadRoot) {
  std::string good = testsupport::makeTestCertificates().caPem;
  std::string key = testsupport::makeTestCertificates().leafKeyPem;
  std::string broken = good;
  broken[broken.size() / 2] = '!';  // inside the base64 body
  // The key is sound PEM of the wrong kind, and broken keeps its BEGIN and END lines. Entries are
  // counted from one, so with good first the bad one is certificate 2.
  for (const std::string& bad : {std::string(), std::string("not a pem"), key, broken}) {
    net::TlsOptions o;
    o.extraRootsPem = {good, bad};
    auto ctx = net::makeTlsContext(o);
    ASSERT_FALSE(ctx) << bad;
    EXPECT_NE(ctx.error().message().find("TLS root certificate 2"), std::string::npos)
        << ctx.error().message();
  }
}

TEST(PemCertificates, KeepsEveryCertificateThatDecodes) {
  std::string a = testsupport::makeTestCertificates().caPem;
  std::string b = testsupport::makeTestCertificates().caPem;
  std::string key = testsupport::makeTestCertificates().leafKeyPem;
  std::string damaged = a;
  damaged[damaged.size() / 2] = '!';  // inside the base64 body
  std::string cut = b.substr(0, b.size() / 2);
  struct Case {
    std::string pem;
    std::string want;  // empty: refused
  } cases[] = {
      {a, a},
      {"comment\n" + a + "between\n" + b + "after\n", a + b},
      {damaged + b, b},
      {a + key + damaged + b + cut, a + b},
      {damaged + cut, ""},
      {key, ""},
      {"no PEM at all", ""},
      {"", ""},
  };
  for (const Case& tc : cases) {
    auto got = net::pemCertificates(tc.pem);
    if (tc.want.empty()) {
      EXPECT_FALSE(got) << tc.pem;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want);
    net::TlsOptions o;
    o.systemRoots = false;
    o.extraRootsPem = {*got};
    EXPECT_TRUE(net::makeTlsContext(o));
  }
}

TEST(MakeTlsContext, RefusesBadAlpnNames) {
  // ALPN stores a name's length in one byte, so 0 and 256 lie just outside the usable 1 to 255.
  for (const std::string& name : {std::string(), std::string(256, 'a')}) {
    net::TlsOptions o;
    o.alpn = {"http/1.1", name};
    EXPECT_FALSE(net::makeTlsContext(o));
  }
}

}  // namespace
