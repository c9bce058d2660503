// publish: the command line over publish/publisher.h. Exit codes: 0 done,
// 2 usage error (usage on stderr), 1 any other failure.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "publish/publisher.h"

namespace {

// Serves both help on stdout and usage errors on stderr. The flags named here repeat the lists
// handed to parseFlags, so a new flag has to be added in both places.
constexpr std::string_view kUsage =
    "usage:\n"
    "  publish keygen <private-key-file> <public-key-file>\n"
    "  publish release --key <private-key-file> --source <folder> --out <route-folder>\n"
    "                  --version <v> --entry <relative path> [--chunk-size <bytes>]\n"
    "                  [--status-notice <text>] [--pre-download true|false]\n"
    "                  [--login true|false] [--admission true|false]\n"
    "  publish sign --key <private-key-file> --payload <file> --out <file>\n"
    "  publish sign-control --key <private-key-file> --payload <file> --out <file>\n"
    "  publish sign-realms --key <private-key-file> --payload <file> --out <file>\n"
    "  publish sign-regional --key <private-key-file> --payload <file> --out <file>\n"
    "    (control: the control document, the version-2 launcher policy and the partner\n"
    "     policy; realms: the realm directory; regional: the regional CDN policy. The\n"
    "     payload is JSON in any layout; what is signed is its canonical form.)\n";

// Returns the exit code so that a handler can report and stop in one statement. This is for a
// malformed command line; a well-formed command that then fails goes through fail and exits with
// 1.
int usage(std::string_view problem) {
  fmt::print(stderr, "publish: {}\n{}", problem, kUsage);
  return 2;
}

int fail(const base::Error& err) {
  fmt::print(stderr, "publish: {}\n", err.message());
  return 1;
}

using Flags = std::map<std::string, std::string, std::less<>>;

// "--name value" pairs, each known name at most once, the required ones all
// present. nullopt with problem set on a usage error.
std::optional<Flags> parseFlags(std::span<char*> args, std::vector<std::string_view> known,
                                std::vector<std::string_view> required, std::string& problem) {
  Flags flags;
  // Names sit at even positions and whatever follows is the value, even when it looks like a flag:
  // "--key --payload x" gives --key the value "--payload", then fails on x as an unknown argument.
  for (size_t i = 0; i < args.size(); i += 2) {
    std::string_view name = args[i];
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      problem = fmt::format("unknown argument {}", name);
      return std::nullopt;
    }
    if (i + 1 == args.size()) {
      problem = fmt::format("{} needs a value", name);
      return std::nullopt;
    }
    // emplace keeps the existing entry and reports false, which is how a repeated flag shows.
    if (!flags.emplace(name, args[i + 1]).second) {
      problem = fmt::format("{} given twice", name);
      return std::nullopt;
    }
  }
  for (std::string_view name : required) {
    if (!flags.contains(name)) {
      problem = fmt::format("{} is required", name);
      return std::nullopt;
    }
  }
  return flags;
}

// Leaves out untouched when the flag is absent; false for a bad value.
// The private key file's seed, its public key shown on stderr (stdout stays
// for what scripts read) so the operator can compare it with the key the
// reader is built with; nullopt once the failure is printed.
std::optional<std::string> loadSigningKey(const std::string& path, std::string_view builtWith) {
  base::Result<std::string> seed = publish::readPrivateKey(path);
  if (!seed) {
    fail(seed.error());
    return std::nullopt;
  }
  // The pair is derived just to show the public half; the callers sign with the seed. A key file
  // that reads well but gives no pair stops here, before any payload is looked at.
  base::Result<base::Ed25519KeyPair> keys = base::ed25519FromSeed(*seed);
  if (!keys) {
    fail(keys.error());
    return std::nullopt;
  }
  fmt::print(stderr, "publish: public key {} ({} must be the same)\n",
             base::hexEncode(keys->publicKey), builtWith);
  return std::move(*seed);
}

// Matching is exact, so "True" and "1" are refused. The result says whether the flag was
// acceptable, not what it was set to; the value itself goes to out.
bool boolFlag(const Flags& flags, std::string_view name, bool& out) {
  auto it = flags.find(name);
  if (it == flags.end()) return true;
  if (it->second != "true" && it->second != "false") return false;
  out = it->second == "true";
  return true;
}

int runKeygen(std::span<char*> args) {
  if (args.size() != 2) return usage("keygen takes a private and a public key file");
  if (base::Error err = publish::keygen(args[0], args[1])) return fail(err);
  return 0;
}

// Checks all flags before the key file is touched, so a usage error exits with 2 ahead of any file
// access. Optional flags left out keep the defaults ReleaseOptions starts with.
int runRelease(std::span<char*> args) {
  std::string problem;
  std::optional<Flags> flags =
      parseFlags(args,
                 {"--key", "--source", "--out", "--version", "--entry", "--chunk-size",
                  "--status-notice", "--pre-download", "--login", "--admission"},
                 {"--key", "--source", "--out", "--version", "--entry"}, problem);
  if (!flags) return usage(problem);
  publish::ReleaseOptions o;
  o.source = flags->at("--source");
  o.out = flags->at("--out");
  o.version = flags->at("--version");
  o.entry = flags->at("--entry");
  if (auto it = flags->find("--chunk-size"); it != flags->end()) {
    const std::string& v = it->second;
    // from_chars stops at the first character that is no digit, so the end test is what refuses
    // "4096k", where parsing succeeds with 4096 but leaves the k. The range test then refuses 0.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.chunkSize);
    if (ec != std::errc() || end != v.data() + v.size() || o.chunkSize < 1 ||
        o.chunkSize > clientdist::kMaxChunkSize)
      return usage(fmt::format("--chunk-size must be a whole number from 1 to {}",
                               clientdist::kMaxChunkSize));
  }
  if (auto it = flags->find("--status-notice"); it != flags->end()) o.notice = it->second;
  // slot points at the field in o, so a flag that is given writes straight into the options.
  for (auto [name, slot] :
       {std::pair{"--pre-download", &o.preDownload}, std::pair{"--login", &o.login},
        std::pair{"--admission", &o.admission}}) {
    if (!boolFlag(*flags, name, *slot)) return usage(fmt::format("{} takes true or false", name));
  }
  std::optional<std::string> seed =
      loadSigningKey(flags->at("--key"), "the build's builtinManifestKey");
  if (!seed) return 1;
  o.seed = std::move(*seed);
  base::Result<clientdist::Manifest> m = publish::publishRelease(o);
  if (!m) return fail(m.error());
  // The identity is all that goes to stdout, so a script can capture it as it is.
  fmt::print("{}\n", m->Identity);
  return 0;
}

// Signs the payload file's bytes exactly as they stand, whatever they hold; the sign-<kind>
// commands go through runSignDocument instead, which passes the document kind along.
int runSign(std::span<char*> args) {
  std::string problem;
  std::optional<Flags> flags =
      parseFlags(args, {"--key", "--payload", "--out"}, {"--key", "--payload", "--out"}, problem);
  if (!flags) return usage(problem);
  std::optional<std::string> seed =
      loadSigningKey(flags->at("--key"), "the key the document's reader is built with");
  if (!seed) return 1;
  if (base::Error err = publish::signFile(*seed, flags->at("--payload"), flags->at("--out")))
    return fail(err);
  return 0;
}

// The key each reader is built with, for the line that shows the key in use.
std::string_view readerKeyName(publish::DocumentKind kind) {
  switch (kind) {
    case publish::DocumentKind::realmDirectory:
      return "the configured RealmDirectoryKey";
    // Each kind but the realm directory shares this answer. A new kind read with another key needs
    // its own case, or the operator compares against the wrong one.
    default:
      return "the build's builtinControlKey or the configured ControlKey";
  }
}

int runSignDocument(publish::DocumentKind kind, std::span<char*> args) {
  std::string problem;
  std::optional<Flags> flags =
      parseFlags(args, {"--key", "--payload", "--out"}, {"--key", "--payload", "--out"}, problem);
  if (!flags) return usage(problem);
  std::optional<std::string> seed = loadSigningKey(flags->at("--key"), readerKeyName(kind));
  if (!seed) return 1;
  if (base::Error err =
          publish::signDocumentFile(kind, *seed, flags->at("--payload"), flags->at("--out")))
    return fail(err);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::span<char*> args(argv, size_t(argc));
  if (args.size() < 2) return usage("no command given");
  std::string_view command = args[1];
  // The size test above guarantees two elements, so with no further arguments this is an empty
  // span, not an out-of-range one.
  std::span<char*> rest = args.subspan(2);
  if (command == "keygen") return runKeygen(rest);
  if (command == "release") return runRelease(rest);
  if (command == "sign") return runSign(rest);
  // The text after "sign-" picks the kind: "sign-control" looks up "control". A name with no kind
  // falls through to the unknown command error at the end.
  if (command.starts_with("sign-")) {
    if (auto kind = publish::documentKindNamed(command.substr(5)))
      return runSignDocument(*kind, rest);
  }
  if (command == "help" || command == "--help" || command == "-h") {
    fmt::print("{}", kUsage);
    return 0;
  }
  return usage(fmt::format("unknown command {}", command));
}
