/*
 * Tests a reader that treats named sections of a 64-bit little-endian ELF file as resources.
 * Opening checks the file header, section table and name table; find then looks up one section and
 * checks its range, and read adds a size cap on top. The tests build small ELF files, damage one
 * field at a time and expect a definite error at the right stage. An absent resource is a success
 * without a value, while a malformed one is an error, and callers rely on that difference.
 */
#include "platform/resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/elf_fixture.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using testsupport::ElfFile;
using testsupport::makeElf;

const std::string kRcdata304 = ".rsrc.rcdata.304";

class ResourceImageTest : public ::testing::Test {
 protected:
  // Writes to the same name each time, so a test holds one image at a time and gets back its full
  // path.
  std::string write(const std::string& bytes) {
    dir_.writeFile("app", bytes);
    return dir_.join("app");
  }
  testsupport::TempDir dir_;
};

TEST(ResourceSectionNameTest, NamesRawDataByWordAndOtherTypesByNumber) {
  EXPECT_EQ(resourceSectionName(kResourceTypeRcdata, 304), ".rsrc.rcdata.304");
  EXPECT_EQ(resourceSectionName(kResourceTypeRcdata, 300), ".rsrc.rcdata.300");
  EXPECT_EQ(resourceSectionName(3, 1), ".rsrc.3.1");
}

TEST_F(ResourceImageTest, ReadsNamedSectionsWithinTheCap) {
  ElfFile f = makeElf({{".text", "code"},
                       {".rsrc.rcdata.300", "engine image"},
                       {kRcdata304, "marker"},
                       {".rsrc.rcdata.305", ""}});
  auto img = ResourceImage::open(write(f.bytes));
  ASSERT_TRUE(img) << img.error().message();

  // "engine image" is 12 bytes, so a cap of 12 just fits and the 11 further down is refused
  // instead of cutting the data.
  auto engine = img->read(kResourceTypeRcdata, 300, 12);
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(engine->value_or("<absent>"), "engine image");
  EXPECT_EQ(img->read(kResourceTypeRcdata, 304, 64)->value_or("<absent>"), "marker");
  // An empty section is present with an empty value and fits even a cap of 0; the fallback text
  // would show if it were taken for absent.
  EXPECT_EQ(img->read(kResourceTypeRcdata, 305, 0)->value_or("<absent>"), "");

  auto absent = img->read(kResourceTypeRcdata, 301, 64);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto tooLarge = img->read(kResourceTypeRcdata, 300, 11);
  ASSERT_FALSE(tooLarge);
  EXPECT_TRUE(base::is(tooLarge.error(), ErrResourceTooLarge));

  auto span = img->find(kRcdata304);
  ASSERT_TRUE(span && *span);
  std::string out;
  ASSERT_TRUE(img->readExact(**span, out));
  EXPECT_EQ(out, "marker");
  // Starts 2 bytes before the end and asks for 3, so the range is one byte too long.
  EXPECT_FALSE(img->readExact({img->fileSize() - 2, 3}, out)) << "past the end";
}

TEST_F(ResourceImageTest, ReadsTheToolchainsOwnExecutable) {
  // Resolved to the real path first, because open does not follow symbolic links and
  // /proc/self/exe is one.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto img = ResourceImage::open(self);
  ASSERT_TRUE(img) << img.error().message();
  auto text = img->find(".text");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->has_value());
  auto marker = img->find(kRcdata304);
  ASSERT_TRUE(marker);
  EXPECT_FALSE(marker->has_value());
}

TEST_F(ResourceImageTest, AFileWithoutSectionTableHasNoResources) {
  ElfFile f = makeElf({});
  // 64 bytes is exactly the ELF header, so nothing follows it. A section table offset of 0 then
  // means there is no table, which is valid.
  f.bytes.resize(64);
  f.put(testsupport::kElfShoff, 0, 8);
  auto img = ResourceImage::open(write(f.bytes));
  ASSERT_TRUE(img) << img.error().message();
  auto none = img->find(kRcdata304);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Damage is applied to a file with sections ".text" (1), kRcdata304 (2) and
// the name table (3); `atFind` says whether open still succeeds and only the
// lookup of kRcdata304 fails.
TEST_F(ResourceImageTest, RefusesMalformedHeaders) {
  using testsupport::kShName, testsupport::kShOffset, testsupport::kShSize, testsupport::kShType;
  // Offsets near this value make offset plus size wrap past 64 bits to a small number that looks
  // as if it lay within the file.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string name;
    std::function<void(ElfFile&)> damage;
    base::Error want;
    bool atFind = false;
  };
  std::vector<Case> cases = {
      {"shorter than the ELF header", [](ElfFile& f) { f.bytes.resize(40); }, ErrNotElf64},
      {"wrong magic", [](ElfFile& f) { f.bytes[1] = 'e'; }, ErrNotElf64},
      {"32-bit class", [](ElfFile& f) { f.bytes[4] = 1; }, ErrNotElf64},
      {"big-endian", [](ElfFile& f) { f.bytes[5] = 2; }, ErrNotElf64},
      {"table cut short", [](ElfFile& f) { f.bytes.resize(f.bytes.size() - 1); }, ErrBadElfHeaders},
      {"table offset past the end",
       [](ElfFile& f) { f.put(testsupport::kElfShoff, f.bytes.size(), 8); }, ErrBadElfHeaders},
      {"table offset wraps", [](ElfFile& f) { f.put(testsupport::kElfShoff, kMax - 10, 8); },
       ErrBadElfHeaders},
      {"table over the ELF header", [](ElfFile& f) { f.put(testsupport::kElfShoff, 8, 8); },
       ErrBadElfHeaders},
      {"entry size not 64", [](ElfFile& f) { f.put(testsupport::kElfShentsize, 56, 2); },
       ErrBadElfHeaders},
      {"more sections than the file holds",
       [](ElfFile& f) { f.put(testsupport::kElfShnum, 0xfff0, 2); }, ErrBadElfHeaders},
      {"name table index out of range", [](ElfFile& f) { f.put(testsupport::kElfShstrndx, 4, 2); },
       ErrBadElfHeaders},
      {"name table of another type", [](ElfFile& f) { f.put(f.headerOffset(3) + kShType, 1, 4); },
       ErrBadElfHeaders},
      {"name table past the end",
       [](ElfFile& f) { f.put(f.headerOffset(3) + kShSize, f.bytes.size(), 8); }, ErrBadElfHeaders},
      {"extended count too large for the table size",
       [](ElfFile& f) {
         // A count of 0 in the header means the real count is in the size field of section 0. 2^58
         // entries of 64 bytes make 2^64, which wraps to 0, so a check on the plain product would
         // let it through.
         f.put(testsupport::kElfShnum, 0, 2);
         f.put(f.headerOffset(0) + kShSize, uint64_t(1) << 58, 8);
       },
       ErrBadElfHeaders},
      {"name table over the section table",
       [](ElfFile& f) { f.put(f.headerOffset(3) + kShOffset, f.tableOffset - 8, 8); },
       ErrBadElfHeaders},
      {"name without its terminator",
       [](ElfFile& f) {
         // Takes the low byte of a little-endian field, which is enough while the table is this
         // small. One byte less cuts off the zero that ends the last name.
         uint64_t size = f.bytes[f.headerOffset(3) + kShSize];
         f.put(f.headerOffset(3) + kShSize, size - 1, 8);
       },
       ErrBadElfHeaders},
      {"name outside the name table",
       [](ElfFile& f) { f.put(f.headerOffset(1) + kShName, 4096, 4); }, ErrBadElfHeaders},
      {"resource past the end",
       [](ElfFile& f) { f.put(f.headerOffset(2) + kShSize, f.bytes.size(), 8); }, ErrBadElfHeaders,
       true},
      {"resource offset plus size wraps",
       [](ElfFile& f) {
         // kMax - 2 plus 15 wraps to 12, which is well inside the file, so the sum alone does not
         // reveal the bad range.
         f.put(f.headerOffset(2) + kShOffset, kMax - 2, 8);
         f.put(f.headerOffset(2) + kShSize, 15, 8);
       },
       ErrBadElfHeaders, true},
      {"resource over the section table",
       [&](ElfFile& f) { f.put(f.headerOffset(2) + kShOffset, f.tableOffset - 8, 8); },
       ErrBadElfHeaders, true},
      {"resource over the ELF header",
       [](ElfFile& f) { f.put(f.headerOffset(2) + kShOffset, 60, 8); }, ErrBadElfHeaders, true},
      {"resource without file bytes",
       [](ElfFile& f) { f.put(f.headerOffset(2) + kShType, testsupport::kElfNobits, 4); },
       ErrBadElfHeaders, true},
      {"resource name twice",
       [](ElfFile& f) {
         // Both sections now point at the same name, and the lookup must fail rather than choose
         // one of them.
         uint64_t name = f.bytes[f.headerOffset(2) + kShName];
         f.put(f.headerOffset(1) + kShName, name, 4);
       },
       ErrBadElfHeaders, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that damage does not add up. The resource's 15 bytes matter:
    // moved to 8 bytes before the section table they run 7 bytes into it, and at offset 60 they
    // cover the last 4 bytes of the ELF header.
    ElfFile f = makeElf({{".text", "code bytes"}, {kRcdata304, "fifteen bytes!!"}});
    c.damage(f);
    auto img = ResourceImage::open(write(f.bytes));
    if (!c.atFind) {
      // Faults in the headers or the name table stop the open itself, even if they concern a
      // section nobody asks for.
      ASSERT_FALSE(img);
      EXPECT_TRUE(base::is(img.error(), c.want)) << img.error().message();
      continue;
    }
    ASSERT_TRUE(img) << img.error().message();
    auto span = img->find(kRcdata304);
    // The lookup itself must fail; a success without a value would pass the damaged resource off
    // as absent.
    ASSERT_FALSE(span);
    EXPECT_TRUE(base::is(span.error(), c.want)) << span.error().message();
    EXPECT_FALSE(img->read(kResourceTypeRcdata, 304, 64));
  }
}

TEST_F(ResourceImageTest, RefusesWhatIsNotARegularFile) {
  dir_.makeDir("folder");
  std::string fifo = dir_.join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A well-formed image, so that refusing the link below cannot be due to its target's content.
  std::string target = write(makeElf({{kRcdata304, "x"}}).bytes);
  std::string link = dir_.join("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  // A folder and a fifo count as files that are not ELF, while for the link and the missing file
  // the kind of error is left open.
  EXPECT_TRUE(base::is(ResourceImage::open(dir_.join("folder")).error(), ErrNotElf64));
  EXPECT_TRUE(base::is(ResourceImage::open(fifo).error(), ErrNotElf64)) << "opened without waiting";
  EXPECT_FALSE(ResourceImage::open(link)) << "a link is not followed";
  EXPECT_FALSE(ResourceImage::open(dir_.join("missing")));
}

}  // namespace
}  // namespace platform
