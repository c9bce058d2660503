/*
 * Checks release manifests from hand-built structures up to signed envelopes. The Validate tables
 * start from one small valid manifest, change it, and compare the exact error message, where an
 * empty message means success. The Verify tests sign a payload with the fixture's key, wrap it in
 * a JSON envelope and expect either the same manifest back or an error whose prefix shows which
 * stage refused it. Signature failures are expected before the payload is parsed, and Validate
 * errors are expected after it. Further tests count table probes on chosen keys and feed in random
 * and mutated bytes.
 */
#include "clientdist/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "support/manifest_builder.h"
#include "support/test_signer.h"

namespace clientdist {
namespace {

using base::Result;
using testing::StartsWith;
using testsupport::envelopeOf;
using testsupport::ManifestBuilder;
using testsupport::signEnvelope;
using testsupport::TestSigner;

// Chunks of equal size share a digest, so only a deliberate clash conflicts.
Chunk chunk(int64_t size) { return {size, base::sha256Hex(std::to_string(size))}; }

// Derives the file size from its chunks, so a file made here is consistent unless a test breaks it
// on purpose. The digest is taken from the path, not from content, because these tests have no
// content; it only has to be well formed.
File file(std::string path, std::vector<Chunk> chunks) {
  int64_t size = 0;
  for (const Chunk& c : chunks) size += c.Size;
  // Must come before the return, which moves path away.
  std::string digest = base::sha256Hex(path);
  return {std::move(path), size, std::move(digest), std::move(chunks)};
}

// The smallest manifest the cases build on: two files and three chunks, with sizes 10 and 5 + 7 =
// 12. Several tests rely on these numbers and on the entry point being Files[0]. Identity is left
// empty, which Validate accepts but installManifest refuses.
Manifest baseManifest() {
  return {"1.2.3",
          "Bin/Game.exe",
          {file("Bin/Game.exe", {chunk(10)}), file("Data/a.pak", {chunk(5), chunk(7)})},
          ""};
}

// Covers three shapes of file at once: one long enough to be cut into several chunks, one empty,
// and one whose chunk "ab" occurs twice.
ManifestBuilder smallRelease() {
  ManifestBuilder b;
  b.version("0.9.1-test")
      .entry("Bin/Game.exe")
      .addFile("Bin/Game.exe", std::string(10000, 'g'))
      .addFile("Data/empty.txt", "")
      .addFileChunks("Data/repeat.bin", {"ab", "cd", "ab"});
  return b;
}

// ---- Validate ----------------------------------------------------------------

struct ValidateCase {
  std::string name;
  // Applied to a fresh baseManifest() for each case, so changes never carry over from one case to
  // the next.
  std::function<void(Manifest&)> change;
  std::string want;  // empty: valid
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without
// it, a failure would print the raw bytes of the struct.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ValidateTest : public testing::TestWithParam<ValidateCase> {};

// Compares the whole message, so a case fails if Validate refuses the manifest for some other
// reason than the one intended.
TEST_P(ValidateTest, ReportsFirstFailure) {
  Manifest m = baseManifest();
  GetParam().change(m);
  EXPECT_EQ(Validate(m).message(), GetParam().want);
}

void addFile(Manifest& m, File f) { m.Files.push_back(std::move(f)); }

// Most cases break one rule and leave the others intact, so the message points at that rule. For
// the size cases, Data/a.pak holds 5 + 7 = 12 bytes of chunks: a declared size of 11 is overrun by
// the second chunk, 0 by the first, and both give a chunk error, while 13 is only found short once
// the chunks are summed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTest,
    testing::Values(
        ValidateCase{"Base", [](Manifest&) {}, ""},
        ValidateCase{"Version64", [](Manifest& m) { m.Version = std::string(63, 'a') + "_"; }, ""},
        ValidateCase{"VersionEmpty", [](Manifest& m) { m.Version = ""; }, "invalid release header"},
        ValidateCase{"Version65", [](Manifest& m) { m.Version = std::string(65, '1'); },
                     "invalid release header"},
        ValidateCase{"VersionSpace", [](Manifest& m) { m.Version = "1.0 beta"; },
                     "invalid release header"},
        ValidateCase{"VersionPlus", [](Manifest& m) { m.Version = "1.0+2"; },
                     "invalid release header"},
        ValidateCase{"EntryNotExe", [](Manifest& m) { m.Entry = "Bin/Game.txt"; },
                     "invalid release header"},
        ValidateCase{"EntryInvalidPath", [](Manifest& m) { m.Entry = "Bin//Game.exe"; },
                     "invalid release header"},
        ValidateCase{"EntryEmpty", [](Manifest& m) { m.Entry = ""; }, "invalid release header"},
        ValidateCase{"NoFiles", [](Manifest& m) { m.Files.clear(); }, "invalid release header"},
        ValidateCase{"EntryUpperCaseExact",
                     [](Manifest& m) {
                       // Entry and path change together because the entry must match a file path
                       // exactly, case included. What is tested here is that the .exe ending
                       // itself may be in upper case.
                       m.Entry = "Bin/Game.EXE";
                       m.Files[0].Path = "Bin/Game.EXE";
                     },
                     ""},
        ValidateCase{"EntryDiffersInCase", [](Manifest& m) { m.Files[0].Path = "bin/game.exe"; },
                     "release entry point missing"},
        ValidateCase{"EntryEmptyFile", [](Manifest& m) { m.Files[0] = file("Bin/Game.exe", {}); },
                     "release entry point missing"},
        ValidateCase{"ZeroSizeFile", [](Manifest& m) { addFile(m, file("Data/empty", {})); }, ""},
        ValidateCase{"ChunkRepeated",
                     [](Manifest& m) {
                       // Repeats a chunk within one file and also reuses the 5-byte and 10-byte
                       // chunks of the base files. Equal digests with equal sizes are no conflict.
                       addFile(m, file("Data/b.pak", {chunk(5), chunk(5), chunk(10)}));
                     },
                     ""},
        ValidateCase{"BadPath", [](Manifest& m) { addFile(m, file("a//b", {})); },
                     R"(invalid release file "a//b")"},
        ValidateCase{"ControlCharQuoted", [](Manifest& m) { addFile(m, file("a\x01", {})); },
                     R"(invalid release file "a\x01")"},
        ValidateCase{"UpperCaseFileDigest",
                     [](Manifest& m) {
                       // Still 64 hex characters of the same value, so only the letter case can
                       // cause the refusal.
                       std::string digest = m.Files[1].SHA256.hex();
                       for (char& c : digest) c = char(std::toupper(c));
                       m.Files[1].SHA256 = digest;
                     },
                     R"(invalid release file "Data/a.pak")"},
        ValidateCase{"NegativeSize",
                     [](Manifest& m) {
                       // Written out in full because file() would derive a size of 0 from an empty
                       // chunk list.
                       m.Files[1] = {"Data/a.pak", -1, base::sha256Hex("x"), {}};
                     },
                     R"(invalid release file "Data/a.pak")"},
        ValidateCase{"InvalidUTF8Path", [](Manifest& m) { addFile(m, file("Data/\xff.pak", {})); },
                     R"(invalid release file "Data/\xff.pak")"},
        ValidateCase{"DuplicateInCase", [](Manifest& m) { addFile(m, file("data/A.PAK", {})); },
                     R"(duplicate release file "data/A.PAK")"},
        ValidateCase{"DuplicateNonASCII",
                     [](Manifest& m) {
                       // The two names differ in the case of a letter outside ASCII, so folding
                       // only A to Z would let both through.
                       addFile(m, file("Data/É.pak", {}));
                       addFile(m, file("data/é.pak", {}));
                     },
                     R"(duplicate release file "data/é.pak")"},
        ValidateCase{"ChunkMaxSize",
                     [](Manifest& m) { addFile(m, file("Data/big", {chunk(kMaxChunkSize)})); }, ""},
        ValidateCase{"ChunkTooLarge",
                     [](Manifest& m) { addFile(m, file("Data/big", {chunk(kMaxChunkSize + 1)})); },
                     R"(invalid chunk for "Data/big")"},
        ValidateCase{"ChunkZero", [](Manifest& m) { addFile(m, file("Data/z", {chunk(0)})); },
                     R"(invalid chunk for "Data/z")"},
        ValidateCase{"ChunkNegative",
                     [](Manifest& m) {
                       // Starts from a valid 4-byte chunk and negates only its size, which leaves
                       // the digest well formed.
                       File f = file("Data/z", {chunk(4)});
                       f.Chunks[0].Size = -4;
                       addFile(m, f);
                     },
                     R"(invalid chunk for "Data/z")"},
        ValidateCase{"ChunkBadDigest",
                     [](Manifest& m) { m.Files[1].Chunks[1].SHA256 = std::string(64, 'A'); },
                     R"(invalid chunk for "Data/a.pak")"},
        ValidateCase{"ChunksExceedSize", [](Manifest& m) { m.Files[1].Size = 11; },
                     R"(invalid chunk for "Data/a.pak")"},
        ValidateCase{"ChunksShortOfSize", [](Manifest& m) { m.Files[1].Size = 13; },
                     R"(invalid file size or chunk count for "Data/a.pak")"},
        ValidateCase{"EmptyFileWithChunk", [](Manifest& m) { m.Files[1].Size = 0; },
                     R"(invalid chunk for "Data/a.pak")"},
        ValidateCase{"ConflictingChunkSize",
                     [](Manifest& m) {
                       // A 6-byte chunk takes the digest that Data/a.pak already uses for 5 bytes.
                       // The file's own sizes still add up, so only the comparison across files
                       // can notice, and it names the later file.
                       File f = file("Data/c", {chunk(6)});
                       f.Chunks[0].SHA256 = chunk(5).SHA256;
                       addFile(m, f);
                     },
                     R"(conflicting chunk size for "Data/c")"},
        ValidateCase{"FirstFileFailsFirst",
                     [](Manifest& m) {
                       // Two files are wrong in different ways. The one listed first must be
                       // reported, even though a bad path might seem the more basic error.
                       m.Files[1].Size = 13;
                       addFile(m, file("a//b", {}));
                     },
                     R"(invalid file size or chunk count for "Data/a.pak")"},
        ValidateCase{"FileBlocksParent",
                     [](Manifest& m) {
                       // A file cannot also serve as a directory, and the comparison ignores case:
                       // "assets" blocks "Assets/x".
                       addFile(m, file("assets", {}));
                       addFile(m, file("Assets/x", {}));
                     },
                     R"(file blocks parent directory for "Assets/x")"},
        ValidateCase{"FileBlocksParentListedAfter",
                     [](Manifest& m) {
                       // The same clash in the opposite order. The message still names the nested
                       // file, so the parent check cannot rely on files seen so far.
                       addFile(m, file("Assets/x", {}));
                       addFile(m, file("assets", {}));
                     },
                     R"(file blocks parent directory for "Assets/x")"},
        ValidateCase{"FileBlocksDeepParent",
                     [](Manifest& m) {
                       // The blocking file is two levels above the leaf: "É/B/c/d" has the parents
                       // "É", "É/B" and "É/B/c", and the second one equals "é/b" without case.
                       addFile(m, file("é/b", {}));
                       addFile(m, file("É/B/c/d", {}));
                     },
                     R"(file blocks parent directory for "É/B/c/d")"},
        ValidateCase{"PrefixWithoutSlashIsNoParent",
                     [](Manifest& m) {
                       // Parents end at a slash. "Bin/Game.exe.cfg" begins with the text of the
                       // file "Bin/Game.exe", but its only parent is "Bin".
                       addFile(m, file("data.bin", {}));
                       addFile(m, file("database/x", {}));
                       addFile(m, file("Bin/Game.exe.cfg", {}));
                     },
                     ""},
        ValidateCase{"ParentClashBeforeMissingEntry",
                     [](Manifest& m) {
                       // Renaming the file leaves the entry point without an exact match, and the
                       // added path also puts a child below that file. The parent clash is the one
                       // to be reported.
                       m.Files[0].Path = "bin/game.exe";
                       addFile(m, file("Bin/game.exe/x", {}));
                     },
                     R"(file blocks parent directory for "Bin/game.exe/x")"}),
    [](const testing::TestParamInfo<ValidateCase>& info) { return info.param.name; });

// The limit is inclusive: kMaxFiles files pass and one more fails. The list size is used in each
// new name, which makes the names unique.
TEST(ValidateLimits, FileCount) {
  Manifest m = baseManifest();
  while (m.Files.size() < kMaxFiles) addFile(m, file(fmt::format("Data/f{}", m.Files.size()), {}));
  // Validate returns an error that converts to true when there is one, so EXPECT_FALSE means the
  // manifest is valid.
  EXPECT_FALSE(Validate(m));
  addFile(m, file("Data/one-more", {}));
  EXPECT_EQ(Validate(m).message(), "invalid release header");
}

// Counts chunk references rather than distinct chunks. The added file reuses one digest
// throughout, so the manifest has only four distinct chunks while its total reaches kMaxChunks.
TEST(ValidateLimits, ChunkCountCountsRepeats) {
  Manifest m = baseManifest();  // 3 chunks
  addFile(m, file("Data/many", std::vector<Chunk>(kMaxChunks - 3, chunk(1))));
  EXPECT_FALSE(Validate(m));
  m.Files.back().Chunks.push_back(chunk(1));
  // Keeps the file size equal to the sum of its chunks, so the count is the only rule broken.
  m.Files.back().Size++;
  EXPECT_EQ(Validate(m).message(), "release chunk count exceeds limit");
}

// With kMaxChunks added to the base's three, the total is over the limit. If chunks were checked
// first, the zero sizes would give an invalid chunk error instead.
TEST(ValidateLimits, ChunkCountCheckedBeforeChunks) {
  Manifest m = baseManifest();
  // Every chunk of this file is invalid, but the count already fails.
  addFile(m, file("Data/many", std::vector<Chunk>(kMaxChunks, chunk(0))));
  EXPECT_EQ(Validate(m).message(), "release chunk count exceeds limit");
}

// ---- Validate on chosen digests and paths ------------------------------------

// Manifests read unsigned choose their own digests and paths. Against any
// unkeyed table hash an author can choose them to start probing at one slot,
// and each insert then walks past all before it. These are two such hashes:
// the digest table's former one, and the standard library's string hash.

// Mixes the 64 hex characters eight at a time; invertible, so easy to aim.
uint64_t unkeyedDigestHash(std::string_view hex, uint64_t h = 0) {
  // Reads eight bytes per round, so the length must be a multiple of 8. The state h can be passed
  // in: hashing 56 characters and then 8 more from that state gives the same result as hashing all
  // 64 at once.
  for (size_t i = 0; i < hex.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, hex.data() + i, 8);
    // Each step can be undone: the xor, the multiplication by an odd constant modulo 2^64, and the
    // rotation. The rotation brings bits 35 to 46 of the product down to the lowest 12 bits, the
    // ones collidingDigests tests when bits is 12.
    h = std::rotl((h ^ w) * 0x9E3779B97F4A7C15u, 29);
  }
  return h;
}

// Lower-case hex of v in exactly n characters.
std::string hexOf(uint64_t v, size_t n) {
  std::string out(n, '0');
  // The test comes before the decrement, so i runs from n - 1 down to 0 without wrapping. Digits
  // beyond n are dropped: hexOf(0x1a3, 5) gives "001a3", and hexOf(0x1a3, 2) gives "a3".
  for (size_t i = n; i-- > 0; v >>= 4) out[i] = "0123456789abcdef"[v & 0xF];
  return out;
}

// n digests whose unkeyed hash ends in `bits` zero bits, found by varying
// the last eight characters (lowest digit first: a product's low bits come
// from its factors' low bytes).
std::vector<std::string> collidingDigests(size_t n, int bits) {
  std::vector<std::string> out;
  uint64_t mask = (uint64_t(1) << bits) - 1;
  // Turns 0x1a into "a1000000". On a little-endian machine the first character is the lowest byte
  // of the word, so the digit that changes fastest can reach the tested bits. Unreversed, the last
  // two characters would sit in bits 48 to 63, above the product bits that matter, and only every
  // 256th candidate would change the outcome.
  auto tail = [](uint64_t j) {
    std::string t = hexOf(j, 8);
    std::reverse(t.begin(), t.end());
    return t;
  };
  for (size_t i = 0; i < n; i++) {
    // A different 56-character head for each i keeps the digests distinct, whatever tail the
    // search finds. Head and tail together make the 64 characters a digest needs.
    std::string head = hexOf(i + 1, 56);
    // Hashed once per digest; the search below then costs a single round per candidate.
    uint64_t h = unkeyedDigestHash(head);
    // With evenly spread hashes, a match takes about 2^bits candidates, so around 4,096 for 12
    // bits.
    uint64_t j = 0;
    while ((unkeyedDigestHash(tail(j), h) & mask) != 0) j++;
    out.push_back(head + tail(j));
  }
  return out;
}

// n upper-case paths whose standard string hash ends in `bits` zero bits.
std::vector<std::string> collidingPaths(size_t n, int bits) {
  std::vector<std::string> out;
  uint64_t mask = (uint64_t(1) << bits) - 1;
  for (uint64_t j = 0; out.size() < n; j++) {
    // Counting up in j makes the paths distinct. The digits are written in upper case, so folding
    // a path to upper case leaves it, and with it the hash it was chosen for, unchanged.
    std::string p = fmt::format("F{:X}", j);
    if ((std::hash<std::string_view>{}(p)&mask) == 0) out.push_back(std::move(p));
  }
  return out;
}

// The entry, then one file per path holding one 1-byte chunk per digest of
// its share.
Manifest manifestOf(const std::vector<std::string>& paths,
                    const std::vector<std::string>& digests) {
  Manifest m = baseManifest();
  // Keeps only the entry file with its 10-byte chunk.
  m.Files.resize(1);
  // Needs at least one path, and digests beyond a multiple of the path count are left out. With
  // 2,044 digests and 511 paths, each file gets 4 chunks and so a size of 4.
  size_t per = digests.size() / paths.size();
  for (size_t i = 0; i < paths.size(); i++) {
    std::vector<Chunk> chunks;
    for (size_t k = 0; k < per; k++) chunks.push_back({1, digests[i * per + k]});
    addFile(m, file(paths[i], std::move(chunks)));
  }
  return m;
}

// Takes the difference of a running counter around one Validate call. The message is handed back
// as well, because a count means little if validation stopped early.
uint64_t probesOf(const Manifest& m, std::string& message) {
  uint64_t before = validateProbes();
  message = Validate(m).message();
  return validateProbes() - before;
}

TEST(ValidateChosenInput, CollidingDigestsOrPathsCostWhatOrdinaryOnesDo) {
  // With the entry: 2,045 chunks and 512 files, for which the former tables
  // had 4,096 and 1,024 slots (twice the entries, rounded up to a power of two).
  constexpr size_t kFiles = 511, kChunksPerFile = 4;
  // The ordinary keys set the baseline. Each measured manifest pairs one aimed list with one
  // ordinary list, so a high count can be traced to one of the two tables.
  std::vector<std::string> plainPaths, plainDigests;
  // Top-level files, so that every probe sequence is of its own key.
  for (size_t i = 0; i < kFiles; i++) plainPaths.push_back(fmt::format("F{:X}", i));
  for (size_t i = 0; i < kFiles * kChunksPerFile; i++)
    plainDigests.push_back(base::sha256Hex(fmt::format("chunk {}", i)));
  // The bit counts match the table sizes given above: 12 zero bits select a single slot out of
  // 4,096, and 10 bits a single slot out of 1,024.
  const std::vector<std::string> aimedDigests = collidingDigests(kFiles * kChunksPerFile, 12);
  const std::vector<std::string> aimedPaths = collidingPaths(kFiles, 10);

  std::string message;
  const uint64_t plain = probesOf(manifestOf(plainPaths, plainDigests), message);
  // The baseline must come from a complete run; a failure halfway would lower the count and
  // distort the bound for everything that follows.
  ASSERT_EQ(message, "");
  struct Case {
    std::string name;
    Manifest m;
  };
  // A plain array of cases rather than a parameterized suite, since both are compared with the one
  // baseline measured above.
  for (const Case& c : {Case{"digests", manifestOf(plainPaths, aimedDigests)},
                        Case{"paths", manifestOf(aimedPaths, plainDigests)}}) {
    SCOPED_TRACE(c.name);
    // Quadratic probing would be hundreds of times the ordinary count.
    EXPECT_LT(probesOf(c.m, message), 3 * plain);
    // Rules out a low count that is merely due to validation stopping early.
    EXPECT_EQ(message, "");
  }

  // Among colliding digests, a repeat is still found and its size compared.
  Manifest m = manifestOf(plainPaths, aimedDigests);
  // The last chunk takes the digest of the very first aimed chunk, but with 2 bytes instead of 1.
  m.Files.back().Chunks.back() = {2, aimedDigests[0]};
  // The chunks now add up to 1 + 1 + 1 + 2 = 5, so the file size must follow, or the size mismatch
  // could be reported in place of the conflict.
  m.Files.back().Size++;
  EXPECT_LT(probesOf(m, message), 3 * plain);
  EXPECT_EQ(message, fmt::format("conflicting chunk size for \"{}\"", m.Files.back().Path));
  // Among colliding paths, a duplicate and a parent still are.
  m = manifestOf(aimedPaths, plainDigests);
  // Lower-cases only the leading "F", which gives a path that differs from an existing one in case
  // alone.
  addFile(m, file("f" + aimedPaths[7].substr(1), {}));
  EXPECT_EQ(Validate(m).message(),
            fmt::format("duplicate release file \"f{}\"", aimedPaths[7].substr(1)));
  // The duplicate has to go first, since it would still be an error beside the parent clash added
  // next.
  m.Files.pop_back();
  addFile(m, file(aimedPaths[7] + "/x", {}));
  EXPECT_EQ(Validate(m).message(),
            fmt::format("file blocks parent directory for \"{}/x\"", aimedPaths[7]));
}

// ---- ValidPath and IsDigest ------------------------------------------------------

struct PathCase {
  std::string path;
  bool valid;
};

// Quoted because many of these paths contain control characters or invalid UTF-8 that would garble
// the test output.
void PrintTo(const PathCase& c, std::ostream* os) { *os << base::quote(c.path); }

class ValidPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(ValidPathTest, Classifies) {
  EXPECT_EQ(ValidPath(GetParam().path), GetParam().valid) << base::quote(GetParam().path);
}

// Valid paths come first, then refused ones. Device names are matched per path component, without
// case, and with the extension and any space before it ignored, so "x/nul", "Aux.tar.gz" and "prn
// .txt" are refused. COM and LPT count as devices only with a single digit, superscripts one to
// three included, so "COM10" is allowed. The path with a NUL is given its length explicitly, as
// the literal would otherwise end at "a". Tests are named by index because the paths contain
// characters a test name may not have.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidPathTest,
    testing::Values(
        PathCase{"a b/c.d", true}, PathCase{"COM", true}, PathCase{"COM10", true},
        PathCase{"CONSOLE", true}, PathCase{".hidden", true}, PathCase{"Bin/Game.exe", true},
        PathCase{"數據/檔案.pak", true},
        PathCase{"a\u00A0b", true},                          // no-break space is no control
        PathCase{"LPT", true}, PathCase{"COM\u2074", true},  // superscript four is no port
        PathCase{"", false}, PathCase{"a/./b", false}, PathCase{"a//b", false},
        PathCase{"/a", false}, PathCase{"a/", false}, PathCase{"a/..", false},
        PathCase{"a/b.", false}, PathCase{" a", false}, PathCase{"a /b", false},
        PathCase{"a~b", false}, PathCase{"a\\b", false}, PathCase{"c:x", false},
        PathCase{"a*", false}, PathCase{"a?", false}, PathCase{"a\"b", false},
        PathCase{"a<b", false}, PathCase{"a>b", false}, PathCase{"a|b", false},
        PathCase{std::string("a\0b", 3), false}, PathCase{"a\x1f", false}, PathCase{"a\x7f", false},
        PathCase{"a\u0080", false}, PathCase{"a\u009f", false}, PathCase{"a\xff", false},
        PathCase{"a\xc3", false}, PathCase{"\xed\xa0\x80", false}, PathCase{"con", false},
        PathCase{"Aux.tar.gz", false}, PathCase{"CONOUT$", false}, PathCase{"conin$.log", false},
        PathCase{"x/nul", false}, PathCase{"prn .txt", false}, PathCase{"com7", false},
        PathCase{"COM0", false}, PathCase{"LPT\u00B9", false}, PathCase{"com\u00B2.txt", false},
        PathCase{"Lpt\u00B3", false},
        // Dotless i upper-cases to I: the device check works on upper case.
        PathCase{"con\u0131n$", false}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::to_string(info.index); });

TEST(ValidPathLength, LimitIs512Bytes) {
  // "dir/" takes 4 bytes, so p is exactly kMaxPathBytes long and one more byte must be refused.
  std::string p = "dir/" + std::string(kMaxPathBytes - 4, 'x');
  EXPECT_TRUE(ValidPath(p));
  EXPECT_FALSE(ValidPath(p + "x"));
  // Bytes, not characters: 171 three-byte characters are 513 bytes.
  std::string wide;
  // 170 characters of three bytes make 510 bytes. Adding "ab" reaches the limit of 512, and adding
  // another wide character passes it.
  for (int i = 0; i < 170; i++) wide += "檔";
  EXPECT_TRUE(ValidPath(wide + "ab"));
  EXPECT_FALSE(ValidPath(wide + "檔"));
}

// Each refused value breaks one condition: 63 characters, 65 characters, upper case, one letter
// beyond f, and the empty string.
TEST(IsDigestTest, OnlyLowerCaseHexOf64) {
  std::string d = base::sha256Hex("x");
  EXPECT_TRUE(IsDigest(d));
  EXPECT_FALSE(IsDigest(d.substr(1)));
  EXPECT_FALSE(IsDigest(d + "0"));
  EXPECT_FALSE(IsDigest(std::string(64, 'A')));
  EXPECT_FALSE(IsDigest(std::string(63, 'a') + "g"));
  EXPECT_FALSE(IsDigest(""));
}

// ---- installManifest -------------------------------------------------------------

TEST(InstallManifest, RequiresVerifiedIdentity) {
  // This manifest passes Validate, so the refusals below can only come from the identity. It must
  // have the form of a digest: empty and upper-case values are both refused.
  Manifest m = baseManifest();
  EXPECT_EQ(installManifest(m).error().message(), "verified manifest identity required");
  m.Identity = std::string(64, 'A');
  EXPECT_EQ(installManifest(m).error().message(), "verified manifest identity required");
  m.Identity = base::sha256Hex("payload");
  EXPECT_TRUE(installManifest(m));
}

// The identity is empty here too, so two checks would fail; the message shows that Validate's
// result takes precedence.
TEST(InstallManifest, ValidatesFirst) {
  Manifest m = baseManifest();
  m.Files.clear();
  EXPECT_EQ(installManifest(m).error().message(), "invalid release header");
}

// The copy must be deep. Comparing the data pointers shows that neither the file list nor the
// nested chunk lists share storage, and the writes on each side then show that the other one does
// not change.
TEST(InstallManifest, ReturnsIndependentCopy) {
  Manifest m = baseManifest();
  m.Identity = base::sha256Hex("payload");
  Result<Manifest> got = installManifest(m);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, m);
  EXPECT_NE(got->Files.data(), m.Files.data());
  EXPECT_NE(got->Files[1].Chunks.data(), m.Files[1].Chunks.data());
  got->Files[1].Chunks[0].Size = 99;
  m.Files[0].Path = "changed";
  EXPECT_EQ(m.Files[1].Chunks[0].Size, 5);
  EXPECT_EQ(got->Files[0].Path, "Bin/Game.exe");
}

// ---- Verify ------------------------------------------------------------------

class VerifyTest : public testing::Test {
 protected:
  // Signs whatever bytes it is given, so a refusal can be put down to the payload and not to the
  // signature.
  Result<Manifest> verifyPayload(std::string_view payload) {
    return Verify(signEnvelope(signer_, payload), signer_.publicKey());
  }

  // GoogleTest builds a new fixture for each test, so replacing the signer in one test does not
  // affect another.
  TestSigner signer_;
  ManifestBuilder release_ = smallRelease();
};

TEST_F(VerifyTest, ReturnsManifestWithIdentity) {
  Result<Manifest> got = Verify(release_.envelope(signer_), signer_.publicKey());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, release_.verifiedManifest());
  EXPECT_EQ(got->Identity, base::sha256Hex(release_.payload()));
  // The 10,000-byte file is split into three chunks by the builder; the file after it is empty and
  // so has none.
  EXPECT_EQ(got->Files[0].Chunks.size(), 3u);
  EXPECT_TRUE(got->Files[1].Chunks.empty());
}

// The identity follows the exact bytes that were signed, not their meaning. Indenting the same
// manifest leaves the files equal but changes the hash.
TEST_F(VerifyTest, IdentityIsHashOfSignedBytes) {
  std::string spaced = base::json::encodeIndented(release_.manifest());
  Result<Manifest> compact = verifyPayload(release_.payload());
  Result<Manifest> indented = verifyPayload(spaced);
  ASSERT_TRUE(compact && indented);
  EXPECT_EQ(indented->Files, compact->Files);
  EXPECT_EQ(indented->Identity, base::sha256Hex(spaced));
  EXPECT_NE(indented->Identity, compact->Identity);
}

TEST_F(VerifyTest, KeysMatchWithoutCase) {
  // Written by hand so that the keys can vary in case on every level: the manifest, the file and
  // the chunk. Doubled braces are literal ones for fmt, and {0} puts the same digest in both
  // places.
  std::string payload = fmt::format(
      R"({{"VERSION":"1","Entry":"g.exe","FILES":[{{"Path":"g.exe","SIZE":1,"Sha256":"{0}",)"
      R"("chunks":[{{"size":1,"SHA256":"{0}"}}]}}]}})",
      base::sha256Hex("g"));
  std::string sig = signer_.sign(payload);
  std::string envelope = fmt::format(R"({{"Payload":"{}","SIGNATURE":"{}"}})",
                                     base::base64Encode(payload), base::base64Encode(sig));
  Result<Manifest> got = Verify(envelope, signer_.publicKey());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Files[0].Chunks[0].Size, 1);
}

TEST_F(VerifyTest, SizeAndKeyLimits) {
  const std::string sizeError = "invalid release signing key or manifest size";
  std::string envelope = release_.envelope(signer_);
  // Fills up with trailing spaces, which JSON permits, so the envelope stays valid at exactly the
  // maximum size of 2^24 bytes.
  std::string exact = envelope + std::string(kMaxEnvelopeSize - envelope.size(), ' ');
  ASSERT_EQ(exact.size(), 16777216u);
  const std::string& key = signer_.publicKey();

  Result<Manifest> atLimit = Verify(exact, key);
  ASSERT_TRUE(atLimit) << atLimit.error().message();
  EXPECT_EQ(atLimit->Identity, release_.identity());
  EXPECT_EQ(Verify(exact + " ", key).error().message(), sizeError);
  // One byte short, one byte long and empty: a key of the wrong length is refused with the same
  // message as an oversized envelope.
  EXPECT_EQ(Verify(envelope, key.substr(0, 31)).error().message(), sizeError);
  EXPECT_EQ(Verify(envelope, key + "x").error().message(), sizeError);
  EXPECT_EQ(Verify(envelope, "").error().message(), sizeError);
  // The size cap wins before the envelope is read at all.
  EXPECT_EQ(Verify("x" + exact, key).error().message(), sizeError);
}

struct EnvelopeCase {
  std::string name;
  // Receives the raw payload and its genuine raw signature. Each case does its own base64
  // encoding, so it can spoil any layer.
  std::function<std::string(const std::string& payload, const std::string& sig)> envelope;
  std::string wantPrefix;
};

void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

// Takes only the parameter interface as its second base, because VerifyTest already derives from
// testing::Test and TestWithParam would bring in a second copy of it.
class VerifyEnvelopeTest : public VerifyTest, public testing::WithParamInterface<EnvelopeCase> {};

// Compares prefixes, so cases can leave out details such as the JSON parser's wording or the exact
// byte offset.
TEST_P(VerifyEnvelopeTest, Refuses) {
  std::string payload = release_.payload();
  std::string envelope = GetParam().envelope(payload, signer_.sign(payload));
  Result<Manifest> got = Verify(envelope, signer_.publicKey());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith(GetParam().wantPrefix));
}

std::string b64(std::string_view s) { return base::base64Encode(s); }

const std::string kBadSignature = "release signature verification failed";

// The expected prefix shows how far Verify got. "invalid signed release" means the envelope could
// not be read, whether because of its JSON, its keys or its base64. kBadSignature means it was
// read in full and the signature did not match the payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyEnvelopeTest,
    testing::Values(
        EnvelopeCase{"TrailingData", [](auto& p, auto& s) { return envelopeOf(p, s) + " x"; },
                     "invalid signed release: unexpected trailing JSON data"},
        EnvelopeCase{"SecondValue", [](auto& p, auto& s) { return envelopeOf(p, s) + "\n{}"; },
                     "invalid signed release: unexpected trailing JSON data"},
        EnvelopeCase{
            "UnknownKey",
            [](auto& p, auto& s) {
              return fmt::format(R"({{"payload":"{}","signature":"{}","identity":"x"}})", b64(p),
                                 b64(s));
            },
            "invalid signed release: " + base::json::unknownFieldError("identity").message()},
        EnvelopeCase{"NotJSON", [](auto&, auto&) { return std::string("payload"); },
                     "invalid signed release: "},
        EnvelopeCase{"Empty", [](auto&, auto&) { return std::string(); },
                     "invalid signed release: "},
        EnvelopeCase{"Array", [](auto&, auto&) { return std::string("[]"); },
                     "invalid signed release: "},
        EnvelopeCase{"PayloadNotString",
                     [](auto&, auto& s) {
                       return fmt::format(R"({{"payload":{{}},"signature":"{}"}})", b64(s));
                     },
                     "invalid signed release: "},
        EnvelopeCase{"PayloadBadBase64",
                     [](auto&, auto& s) {
                       // The symbol "*" is not in the base64 alphabet and stands at index 3, the
                       // offset named in the message.
                       return fmt::format(R"({{"payload":"e30*","signature":"{}"}})", b64(s));
                     },
                     "invalid signed release: illegal base64 data at input byte 3"},
        EnvelopeCase{"PayloadUnpadded",
                     [](auto&, auto& s) {
                       return fmt::format(R"({{"payload":"YWI","signature":"{}"}})", b64(s));
                     },
                     "invalid signed release: illegal base64 data at input byte "},
        EnvelopeCase{"SignatureBadBase64",
                     [](auto& p, auto&) {
                       // In a raw literal, \n stays a JSON escape, so the JSON itself is valid and
                       // the error arises only when the decoded text is read as base64.
                       return fmt::format(R"({{"payload":"{}","signature":"AA\nA"}})", b64(p));
                     },
                     "invalid signed release: illegal base64 data at input byte "},
        EnvelopeCase{"SignatureTruncated",
                     [](auto& p, auto& s) { return envelopeOf(p, s.substr(0, 63)); },
                     kBadSignature},
        EnvelopeCase{"SignatureExtended", [](auto& p, auto& s) { return envelopeOf(p, s + "x"); },
                     kBadSignature},
        EnvelopeCase{"SignatureMissing",
                     [](auto& p, auto&) { return fmt::format(R"({{"payload":"{}"}})", b64(p)); },
                     kBadSignature},
        EnvelopeCase{"SignatureFlipped",
                     [](auto& p, auto& s) {
                       // Changes one bit and keeps the length, so a length check alone cannot
                       // catch it.
                       std::string bad = s;
                       bad[10] ^= 1;
                       return envelopeOf(p, bad);
                     },
                     kBadSignature},
        EnvelopeCase{"PayloadChanged", [](auto& p, auto& s) { return envelopeOf(p + " ", s); },
                     kBadSignature},
        EnvelopeCase{"OtherSigner", [](auto& p, auto&) { return signEnvelope(TestSigner(), p); },
                     kBadSignature},
        // The signature is checked before the payload is read.
        EnvelopeCase{"InvalidPayloadOtherSigner",
                     [](auto&, auto&) { return signEnvelope(TestSigner(), "not json"); },
                     kBadSignature},
        // Forms the quick envelope reader leaves to the binder.
        EnvelopeCase{"PayloadEscapedBadSymbol",
                     [](auto&, auto& s) {
                       return fmt::format(R"({{"payload":"e30\u002a","signature":"{}"}})", b64(s));
                     },
                     "invalid signed release: illegal base64 data at input byte 3"},
        EnvelopeCase{"PayloadTruncated",
                     [](auto& p, auto& s) {
                       // Dropping one symbol leaves a length that is no multiple of four.
                       std::string text = b64(p);
                       text.pop_back();
                       return fmt::format(R"({{"payload":"{}","signature":"{}"}})", text, b64(s));
                     },
                     "invalid signed release: illegal base64 data at input byte "},
        EnvelopeCase{"PayloadPaddedAgain",
                     [](auto& p, auto& s) {
                       // Four more padding characters keep the length a multiple of four, so the
                       // length alone does not reveal the error.
                       return fmt::format(R"({{"payload":"{}====","signature":"{}"}})", b64(p),
                                          b64(s));
                     },
                     "invalid signed release: illegal base64 data at input byte "},
        EnvelopeCase{"PayloadRawNewline",
                     [](auto& p, auto& s) {
                       // An ordinary literal this time: \n becomes a real newline byte inside the
                       // JSON string, which JSON does not allow.
                       return fmt::format("{{\"payload\":\"{}\n\",\"signature\":\"{}\"}}", b64(p),
                                          b64(s));
                     },
                     "invalid signed release: invalid JSON: "},
        EnvelopeCase{"PayloadInvalidUTF8",
                     [](auto& p, auto& s) {
                       return fmt::format("{{\"payload\":\"{}\xff\",\"signature\":\"{}\"}}", b64(p),
                                          b64(s));
                     },
                     "invalid signed release: invalid UTF-8 in JSON"},
        EnvelopeCase{"PayloadNull",
                     [](auto&, auto& s) {
                       // A null payload is no reading error. It gets as far as the signature check
                       // and fails there, since the signature was made over the real payload.
                       return fmt::format(R"({{"payload":null,"signature":"{}"}})", b64(s));
                     },
                     kBadSignature},
        EnvelopeCase{"LastDuplicateBad",
                     [](auto& p, auto& s) {
                       // The first payload is good and the last one bad. The error shows that the
                       // later key replaces the earlier one.
                       return fmt::format(R"({{"payload":"{}","signature":"{}","payload":"e30*"}})",
                                          b64(p), b64(s));
                     },
                     "invalid signed release: illegal base64 data at input byte 3"}),
    [](const testing::TestParamInfo<EnvelopeCase>& info) { return info.param.name; });

// Envelopes in forms the quick reader leaves to the binder still verify.
struct EnvelopeFormCase {
  std::string name;
  // Unlike EnvelopeCase, this receives text already in base64, since these cases vary only how
  // that text is written in JSON.
  std::function<std::string(const std::string& payload64, const std::string& sig64)> envelope;
};

void PrintTo(const EnvelopeFormCase& c, std::ostream* os) { *os << c.name; }

class VerifyEnvelopeFormTest : public VerifyTest,
                               public testing::WithParamInterface<EnvelopeFormCase> {};

TEST_P(VerifyEnvelopeFormTest, Verifies) {
  std::string payload = release_.payload();
  std::string signature = signer_.sign(payload);
  // The payload's base64 holds no "/", and a quarter of random keys sign
  // without one; a form that escapes it needs one to escape.
  while (b64(signature).find('/') == std::string::npos) {
    // Replaces the fixture's own signer, because the public key passed to Verify below must belong
    // to the new signature.
    signer_ = TestSigner();
    signature = signer_.sign(payload);
  }
  std::string envelope = GetParam().envelope(b64(payload), b64(signature));
  // Guards the case itself: if the text equalled the ordinary envelope, the test would pass
  // without touching the unusual form.
  ASSERT_NE(envelope, envelopeOf(payload, signature));
  Result<Manifest> got = Verify(envelope, signer_.publicKey());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, release_.verifiedManifest());
}

std::string escapeSlashes(std::string_view text) {
  std::string out;
  // JSON allows "/" to be written as "\/", so "a/b" becomes "a\/b" and decodes to the same string.
  for (char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyEnvelopeFormTest,
    testing::Values(
        EnvelopeFormCase{"EscapedSymbol",
                         [](auto& p, auto& s) {
                           return fmt::format(R"({{"payload":"\u{:04x}{}","signature":"{}"}})",
                                              int(p[0]), p.substr(1), s);
                         }},
        EnvelopeFormCase{"EscapedSlashes",
                         [](auto& p, auto& s) {
                           return fmt::format(R"({{"payload":"{}","signature":"{}"}})",
                                              escapeSlashes(p), escapeSlashes(s));
                         }},
        EnvelopeFormCase{"EscapedKey",
                         [](auto& p, auto& s) {
                           return fmt::format(R"({{"\u0070ayload":"{}","signature":"{}"}})", p, s);
                         }},
        EnvelopeFormCase{"KeyEqualUnderUnicodeFolding",
                         [](auto& p, auto& s) {
                           // The first letter is the long s, U+017F, which Unicode case folding
                           // maps to "s". A comparison of ASCII case alone would treat the key as
                           // unknown.
                           return fmt::format(R"({{"payload":"{}","ſignature":"{}"}})", p, s);
                         }},
        EnvelopeFormCase{
            "LastDuplicateWins",
            [](auto& p, auto& s) {
              // The earlier values could not verify: one is bad base64 and the other is null. Only
              // the last value of each key may count, and a replaced one must not cause a refusal.
              return fmt::format(
                  R"({{"payload":"e30*","signature":null,"payload":"{}","signature":"{}"}})", p, s);
            }}),
    [](const testing::TestParamInfo<EnvelopeFormCase>& info) { return info.param.name; });

struct PayloadCase {
  std::string name;
  std::string payload;
  std::string wantPrefix;
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class VerifyPayloadTest : public VerifyTest, public testing::WithParamInterface<PayloadCase> {};

// The payloads are properly signed, so each refusal comes from reading the manifest or from
// Validate.
TEST_P(VerifyPayloadTest, Refuses) {
  Result<Manifest> got = verifyPayload(GetParam().payload);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith(GetParam().wantPrefix));
}

// A one-file manifest whose size token is given as it appears in JSON.
std::string withSizeToken(std::string_view token) {
  // The token goes in unquoted, so a case can pass "1.0" or a quoted "1" and test the JSON type as
  // well as the value. The chunk size stays 1, which makes 1 the only integer that gives a valid
  // file.
  return fmt::format(
      R"({{"version":"1","entry":"g.exe","files":[{{"path":"g.exe","size":{1},"sha256":"{0}",)"
      R"("chunks":[{{"size":1,"sha256":"{0}"}}]}}]}})",
      base::sha256Hex("g"), token);
}

const std::string kBadManifest = "invalid release manifest: ";

// Errors from reading the manifest carry the kBadManifest prefix, while Validate's messages come
// through without it. 9223372036854775808 is 2^63, one more than int64 can hold, so reading fails.
// By contrast, -1 can be read and is refused by Validate. A payload of null reads as an empty
// manifest and therefore fails on its header.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyPayloadTest,
    testing::Values(
        PayloadCase{"IdentityKey",
                    R"({"version":"1","identity":")" + base::sha256Hex("x") + R"("})",
                    kBadManifest + base::json::unknownFieldError("identity").message()},
        PayloadCase{"TrailingData", withSizeToken("1") + " {}",
                    kBadManifest + "unexpected trailing JSON data"},
        PayloadCase{"FractionSize", withSizeToken("1.0"), kBadManifest + "json: "},
        PayloadCase{"ExponentSize", withSizeToken("1e3"), kBadManifest + "json: "},
        PayloadCase{"SizeBeyondInt64", withSizeToken("9223372036854775808"),
                    kBadManifest + "json: "},
        PayloadCase{"SizeAsString", withSizeToken("\"1\""), kBadManifest + "json: "},
        PayloadCase{"NotJSON", "manifest", kBadManifest},
        PayloadCase{"InvalidUTF8InPath",
                    R"({"version":"1","entry":"g.exe","files":[{"path":"g)"
                    "\xff"
                    R"(.exe"}]})",
                    kBadManifest},
        PayloadCase{"ValidateErrorUnchanged", R"({"version":"1","entry":"g.exe","files":[]})",
                    "invalid release header"},
        PayloadCase{"NullPayload", "null", "invalid release header"},
        PayloadCase{"NegativeSize", withSizeToken("-1"), R"(invalid release file "g.exe")"}),
    [](const testing::TestParamInfo<PayloadCase>& info) { return info.param.name; });

// Payloads in forms the quick manifest reader leaves to the binder verify
// as the binder reads them.
TEST_F(VerifyTest, PayloadFormsLeftToTheBinderVerify) {
  const std::string d = base::sha256Hex("g");
  // Holds a complete first file, which is also the entry point, and leaves the file list open.
  // Each case appends a second file, and "]}" closes the text.
  const std::string head = R"({"version":"1","entry":"g.exe","files":[{"path":"g.exe","size":1,)"
                           R"("sha256":")" +
                           d + R"(","chunks":[{"size":1,"sha256":")" + d + R"("}]},)";
  struct Case {
    std::string name, file, wantPath;
  };
  // The surrogate pair stands for U+1F600, which is the four UTF-8 bytes expected here. In
  // LastDuplicateWins the size 5 must give way to 0, because the file has no chunks and would
  // otherwise fail Validate.
  for (const Case& c : {
           Case{"NullChunks", R"({"path":"e","size":0,"chunks":null,"sha256":")" + d + "\"}", "e"},
           Case{"SurrogatePair", R"({"path":"\ud83d\ude00","size":0,"sha256":")" + d + "\"}",
                "\xF0\x9F\x98\x80"},
           Case{"LastDuplicateWins",
                R"({"path":"x","size":5,"path":"y","size":0,"sha256":")" + d + "\"}", "y"},
       }) {
    SCOPED_TRACE(c.name);
    std::string payload = head + c.file + "]}";
    Result<Manifest> got = verifyPayload(payload);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Identity, base::sha256Hex(payload));
    ASSERT_EQ(got->Files.size(), 2u);
    EXPECT_EQ(got->Files[1].Path, c.wantPath);
    EXPECT_TRUE(got->Files[1].Chunks.empty());
  }
}

// The counterpart to the refused tokens above: it shows that the text from withSizeToken is valid
// apart from the token, so those refusals are due to the token.
TEST_F(VerifyTest, IntegerSizeTokenAccepted) {
  Result<Manifest> got = verifyPayload(withSizeToken("1"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Files[0].Size, 1);
}

// Random and mutated envelopes must never crash the reader and never pass
// unless the signed payload itself survived.
TEST_F(VerifyTest, RandomAndMutatedEnvelopes) {
  // A fixed seed repeats the same draws on every run with the same standard library, so a failure
  // can be reproduced more easily.
  std::mt19937 rng(20240611);
  // Returns 0 to n - 1. n must not be 0, as n - 1 would wrap round to the largest size_t.
  auto randomInt = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::string envelope = release_.envelope(signer_);
  const std::string payload = release_.payload();
  static constexpr char kAlphabet[] = "{}[]\":,\\ 0123456789abcdefABCDEF+/=.-enulltrue\x00\xff\xc3";
  // The explicit length keeps the NUL byte in the alphabet; constructing from the pointer alone
  // would stop there. The 1 subtracted is the literal's own terminator.
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);

  // Makes one to four edits on its own copy: overwrite, insert, erase or cut short. The alphabet
  // favours JSON and base64 characters, so many results get past the first few bytes of parsing.
  auto mutate = [&](std::string s) {
    for (size_t edits = 1 + randomInt(4); edits > 0; edits--) {
      // An earlier edit may have emptied the string. Position 0 is then still valid for insert,
      // erase and resize, and the overwrite case checks for itself.
      size_t at = s.empty() ? 0 : randomInt(s.size());
      switch (randomInt(4)) {
        case 0:
          if (!s.empty()) s[at] = alphabet[randomInt(alphabet.size())];
          break;
        case 1:
          s.insert(at, 1, alphabet[randomInt(alphabet.size())]);
          break;
        case 2:
          // Removes up to 8 characters; erase stops at the end of the string if fewer remain.
          s.erase(at, 1 + randomInt(8));
          break;
        default:
          s.resize(at);
      }
    }
    return s;
  };

  for (int i = 0; i < 1000; i++) {
    std::string noise(randomInt(200), '\0');
    for (char& c : noise) c = char(randomInt(256));
    EXPECT_FALSE(Verify(noise, signer_.publicKey()));
  }
  for (int i = 0; i < 3000; i++) {
    Result<Manifest> got = Verify(mutate(envelope), signer_.publicKey());
    // Some edits do no harm, such as extra whitespace between tokens or a change of case in a key.
    // Success is therefore allowed, but only with the identity of the payload that was signed.
    if (got) {
      EXPECT_EQ(got->Identity, release_.identity());
    }
  }
  // Signed but mangled payloads reach the manifest reader and Validate.
  for (int i = 0; i < 2000; i++) {
    std::string mangled = mutate(payload);
    Result<Manifest> got = verifyPayload(mangled);
    if (got) {
      // An edit can leave a different but valid manifest, and here it is signed after the edit. If
      // Verify accepts it, the result must pass Validate again, and its identity must be the hash
      // of the edited bytes.
      EXPECT_FALSE(Validate(*got));
      EXPECT_EQ(got->Identity, base::sha256Hex(mangled));
    }
  }
}

}  // namespace
}  // namespace clientdist
