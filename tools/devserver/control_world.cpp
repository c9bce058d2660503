/*
 * Loads the operator's documents into memory at start and serves them by exact path. Loading takes
 * the keys first, then ready-made files, then payloads, which are filled in and, if their slot has
 * a kind, signed. The first failure ends the load. Afterwards the routers only look up finished
 * bytes, so a request never reads a file or signs anything.
 */
#include "devserver/control_world.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "devserver/local_files.h"
#include "devserver/static_content.h"
#include "publish/publisher.h"

namespace devserver {

namespace {

// Limits what is read from disk; filling in or signing may make the stored document longer.
constexpr size_t kMaxDocumentBytes = 64 * 1024;

struct Slot {
  std::string_view name;
  std::optional<publish::DocumentKind> kind;  // none: unsigned
};

// The names accepted in WorldSources. A new name also needs a path in a router before a client can
// fetch it.
constexpr Slot kSlots[] = {
    {"control", publish::DocumentKind::control},
    {"control-v2", publish::DocumentKind::control},
    {"realms", publish::DocumentKind::realmDirectory},
    {"regional", publish::DocumentKind::regionalCDN},
    {"links", std::nullopt},
    {"announcements", std::nullopt},
};

const Slot* slotNamed(std::string_view name) {
  for (const Slot& s : kSlots) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

struct Key {
  std::string seed;
  std::string publicHex;
};

// An empty path succeeds with no key, so a missing key becomes an error only when a payload needs
// it.
base::Result<std::optional<Key>> loadKey(const std::string& path) {
  if (path.empty()) return std::optional<Key>();
  base::Result<std::string> seed = publish::readPrivateKey(path);
  if (!seed) return seed.error();
  // The public key is derived from the seed, so the one reported matches the one that signs.
  base::Result<base::Ed25519KeyPair> pair = base::ed25519FromSeed(*seed);
  if (!pair) return pair.error();
  return std::optional<Key>(Key{*seed, base::hexEncode(pair->publicKey)});
}

}  // namespace

// One pass from left to right; inserted values are not scanned again. For "a{{x}}b" with x = 1,
// open is 1, close is 4 and the name is the 1 character at 3; at moves to 6, and the result is
// "a1b".
base::Result<std::string> fillPlaceholders(std::string_view text,
                                           const std::map<std::string, std::string>& values) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return base::newError("unclosed {{ placeholder");
    std::string name(text.substr(open + 2, close - open - 2));
    auto it = values.find(name);
    // Names match exactly, spaces included. In the format string a doubled brace prints as one, so
    // the message shows {{name}}.
    if (it == values.end()) return base::errorf("unknown placeholder {{{{{}}}}}", name);
    out.append(text.substr(at, open - at));
    out += it->second;
    at = close + 2;
  }
  out.append(text.substr(at));
  return out;
}

base::Result<ControlWorld> ControlWorld::load(
    const WorldSources& sources, const std::map<std::string, std::string>& placeholders,
    const base::Time& now) {
  ControlWorld world;
  base::Result<std::optional<Key>> control = loadKey(sources.controlKeyFile);
  // Both keys are read before any document, so a bad key file fails the load even if nothing is to
  // be signed.
  if (!control) return base::wrap(control.error(), "control key");
  base::Result<std::optional<Key>> realms = loadKey(sources.realmsKeyFile);
  if (!realms) return base::wrap(realms.error(), "realm directory key");
  if (*control) world.controlPublicKey_ = (*control)->publicHex;
  if (*realms) world.realmsPublicKey_ = (*realms)->publicHex;

  for (const auto& [name, path] : sources.files) {
    if (slotNamed(name) == nullptr) return base::errorf("unknown document {}", name);
    base::Result<std::string> bytes = readLocalFile(path, kMaxDocumentBytes);
    if (!bytes) return base::wrap(bytes.error(), "document " + name);
    world.documents_[name] = std::move(*bytes);
  }
  for (const auto& [name, path] : sources.payloads) {
    const Slot* slot = slotNamed(name);
    if (slot == nullptr) return base::errorf("unknown document {}", name);
    // Payload names are unique map keys, so a name already present here came from the files above.
    if (world.documents_.contains(name))
      return base::errorf("document {} given both as a file and as a payload", name);
    base::Result<std::string> text = readLocalFile(path, kMaxDocumentBytes);
    if (!text) return base::wrap(text.error(), "payload " + name);
    // Filling comes before signing because the signature must cover the final text.
    base::Result<std::string> filled = fillPlaceholders(*text, placeholders);
    if (!filled) return base::wrap(filled.error(), "payload " + name);
    if (!slot->kind) {
      world.documents_[name] = std::move(*filled);
      continue;
    }
    const std::optional<Key>& key =
        *slot->kind == publish::DocumentKind::realmDirectory ? *realms : *control;
    if (!key)
      return base::errorf(
          "payload {} needs --{}", name,
          *slot->kind == publish::DocumentKind::realmDirectory ? "realms-key" : "control-key");
    base::Result<std::string> env = publish::signDocument(*slot->kind, key->seed, *filled, now);
    if (!env) return base::wrap(env.error(), "payload " + name);
    world.documents_[name] = std::move(*env);
  }
  return world;
}

const std::string* ControlWorld::document(std::string_view name) const {
  // The returned pointer is into the map, so it holds only while this world lives unchanged.
  auto it = documents_.find(name);
  return it == documents_.end() ? nullptr : &it->second;
}

Reply ControlRouter::route(const Request& req) {
  static constexpr std::pair<std::string_view, std::string_view> kPaths[] = {
      {"/launcher/v1/policy", "control"},
      {"/launcher/v2/policy", "control-v2"},
      {"/launcher/v1/realms", "realms"},
      {"/launcher/v1/links", "links"},
      {"/launcher/v1/announcements", "announcements"},
  };
  for (const auto& [path, name] : kPaths) {
    // The match is exact: "/launcher/v1/policy/" gets 404.
    if (req.path != path) continue;
    const std::string* doc = world_.document(name);
    if (doc == nullptr) return errorReply(404, "no " + std::string(name) + " document was given");
    return serveBytes(req, *doc, "application/json");
  }
  return errorReply(404, "no such control document");
}

}  // namespace devserver
