/*
 * Signs the operator's documents (control, realm directory, regional CDN policy) and hands each
 * result to the reader that consumes it, so that signer and readers are held to the same rules.
 * The first test checks that the signed payload is a canonical form of the operator's text, the
 * second that a document its reader would refuse is not signed, and the last runs the built binary
 * with a pair from keygen. The first two use a fixed time; the last needs the real clock.
 */
#include "publish/signed_documents.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "launchercontrol210/control210.h"
#include "launchercontrol210/realm_directory.h"
#include "publish/publisher.h"
#include "regionalcdn/policy.h"
#include "support/temp_dir.h"

namespace publish {
namespace {

using ::testing::HasSubstr;

base::Time at(std::string_view text) { return *base::parseRFC3339(text); }

// Lies before the expiry of the texts below and, where they give an issue time, an hour after it,
// so they count as current whatever the real date is.
const base::Time kNow = at("2026-06-01T12:00:00Z");

// Laid out as an operator would write them: spaces, line breaks, members
// in another order and letter case, a character escaped that needs none.
constexpr std::string_view kControl = R"({
  "Revision": 4, "schema": 1,
  "issuedAt": "2026-06-01T11:00:00Z", "expiresAt": "2026-07-01T11:00:00Z",
  "website": "https://www.example.test/", "notice": "\u0041 <b>",
  "mirrors": ["https://a.example.test/webroot", "https://b.example.test/webroot"]
})";
constexpr std::string_view kRealms = R"({
  "schema": 1, "revision": 3,
  "issuedAt": "2026-06-01T11:00:00Z", "expiresAt": "2026-07-01T11:00:00Z",
  "servers": [ {"id": "main-1", "name": "主服", "ip": "10.0.0.7", "port": 8443} ]
})";
constexpr std::string_view kRegional = R"({
  "schema": 1, "expiresAt": "2026-07-01T11:00:00Z",
  "regionURL": "https://cdn.example.test/",
  "mainland": "https://cn.example.test/webroot",
  "overseas": "https://tw.example.test/webroot"
})";

struct Keys {
  std::string seed, pub;
};

Keys freshKeys() {
  base::Ed25519KeyPair pair = base::ed25519Generate().value();
  return {pair.privateKey, pair.publicKey};
}

// The payload inside an envelope, as its verifier sees it.
std::string payloadOf(std::string_view env) {
  // A base::Error that converts to true is a failure, hence EXPECT_FALSE. The signature is not
  // looked at here; that is left to the proper reader.
  launchercontrol210::Envelope e;
  EXPECT_FALSE(base::json::decodeInto(env, e, {base::json::Mode::lenient, "trailing"}));
  return e.Payload.bytes;
}

TEST(SignDocumentTest, EachKindVerifiesWithItsReaderInCanonicalForm) {
  Keys k = freshKeys();

  base::Result<std::string> control = signDocument(DocumentKind::control, k.seed, kControl, kNow);
  ASSERT_TRUE(control) << control.error().message();
  base::Result<launchercontrol210::Document> d =
      launchercontrol210::ParseAndVerify(*control, k.pub, kNow);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Revision, 4u);
  EXPECT_EQ(d->Notice, "A <b>");
  // Encoding the parsed document again gives the very bytes that were signed, so the operator's
  // spacing, member order and needless escape are gone from the payload.
  EXPECT_EQ(payloadOf(*control), base::json::encode(*d));

  base::Result<std::string> realms =
      signDocument(DocumentKind::realmDirectory, k.seed, kRealms, kNow);
  ASSERT_TRUE(realms) << realms.error().message();
  base::Result<launchercontrol210::RealmDirectory> dir =
      launchercontrol210::ParseAndVerifyRealmDirectory(*realms, k.pub, kNow);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->Servers[0].URL(), "https://10.0.0.7:8443");
  // The label is part of what is signed: the bare payload's signature is not it.
  EXPECT_FALSE(base::ed25519Verify(
      k.pub, payloadOf(*realms),
      *base::base64Decode(base::json::decode<launchercontrol210::Envelope>(*realms)->Signature)));

  base::Result<std::string> regional =
      signDocument(DocumentKind::regionalCDN, k.seed, kRegional, kNow);
  ASSERT_TRUE(regional) << regional.error().message();
  base::Result<regionalcdn::Policy> p = regionalcdn::Verify(*regional, k.pub, kNow);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Mainland, "https://cn.example.test/webroot");
}

TEST(SignDocumentTest, RefusesWhatItsReaderWouldRefuse) {
  Keys k = freshKeys();
  struct Case {
    std::string name;
    DocumentKind kind;
    std::string payload;
    std::string message;
  };
  // Replaces the first match. If the text is not there, find gives npos and replace throws, so a
  // row cannot silently stay unchanged.
  auto swap = [](std::string_view text, std::string_view from, std::string_view to) {
    std::string s(text);
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The expired row moves expiry to 11:30, after issue at 11:00 but before kNow at 12:00, so only
  // the clock makes it invalid. "invalid control payload" is about reading the text, "would be
  // refused" about the reader's rules. In the regional row the first match is the mainland mirror:
  // cdn.example.test does not contain cn.example.test.
  const std::vector<Case> cases = {
      {"expired control", DocumentKind::control,
       swap(kControl, "2026-07-01T11:00:00Z", "2026-06-01T11:30:00Z"),
       "the signed control would be refused: invalid policy identity or lifetime"},
      {"unknown member", DocumentKind::control, swap(kControl, "\"schema\"", "\"scheme\""),
       "invalid control payload"},
      {"two values", DocumentKind::control, std::string(kControl) + " {}",
       "invalid control payload: trailing JSON"},
      {"uncanonical realm address", DocumentKind::realmDirectory,
       swap(kRealms, "10.0.0.7", "10.0.0.07"), "the signed realms would be refused"},
      {"regional mirror with a port", DocumentKind::regionalCDN,
       swap(kRegional, "cn.example.test", "cn.example.test:8443"),
       "the signed regional would be refused: invalid or duplicate regional CDN mirrors"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> env = signDocument(c.kind, k.seed, c.payload, kNow);
    ASSERT_FALSE(env) << c.name;
    EXPECT_THAT(env.error().message(), HasSubstr(c.message)) << c.name;
  }
}

TEST(SignDocumentTest, CommandWritesWhatTheReaderAccepts) {
  testsupport::TempDir dir("dg-sign");
  ASSERT_FALSE(keygen(dir.join("realms.key"), dir.join("realms.pub")));
  // The command line carries no time, so the payload gets a lifetime from now to a day ahead in
  // place of its fixed one.
  base::Time now = base::Time::fromSystem(std::chrono::system_clock::now());
  base::Time later = now.addSeconds(86400);
  std::string payload(kRealms);
  // 20 is the length of a time written like 2026-06-01T11:00:00Z.
  payload.replace(payload.find("2026-06-01T11:00:00Z"), 20, base::formatRFC3339(now));
  payload.replace(payload.find("2026-07-01T11:00:00Z"), 20, base::formatRFC3339(later));
  dir.writeFile("realms.json", payload);
  // The public key goes first, while no signed.json exists; the file read below is the work of the
  // second run.
  for (const char* key : {"realms.pub", "realms.key"}) {
    std::string cmd = fmt::format(
        "'{}' sign-realms --key '{}' --payload '{}' --out '{}' 2>/dev/null", DG_PUBLISH_BINARY,
        dir.join(key), dir.join("realms.json"), dir.join("signed.json"));
    int status = std::system(cmd.c_str());
    // A public key is refused before anything is written.
    EXPECT_EQ(status == 0, std::string(key) == "realms.key") << cmd;
  }
  std::string pub = readPublicKey(dir.join("realms.pub")).value();
  base::Result<launchercontrol210::RealmDirectory> d =
      launchercontrol210::ParseAndVerifyRealmDirectory(dir.readFile("signed.json"), pub, now);
  EXPECT_TRUE(d) << d.error().message();
}

}  // namespace
}  // namespace publish
