/*
 * Exercises hashFileProgress and FileRangeReader on real files in a temporary install root. The
 * fixture writes a file, hashes it through the opened store against a size and digest taken from
 * the expected content, and compares the returned stamp or the exact error text. Progress
 * callbacks double as hooks: they run in the middle of a read, so a test can change the file or
 * cancel the context at a known point.
 */
#include "clientdist/file_hash.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace clientdist {
namespace {

// Three and a half copy buffers, so a read hook fires with most of the file
// still unread.
std::string sampleContent() {
  std::string s;
  // The text holds decimal digits only, which later tests rely on: writing '#' over any byte is
  // sure to change the content, and flipping the lowest bit of a digit gives another digit.
  for (size_t i = 0; s.size() < kCopyBufferSize * 7 / 2; ++i) s += std::to_string(i * 2654435761u);
  return s;
}

class FileHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.makeDir("root");
    auto s = openInstallStore(tmp.join("root"), false);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
  }

  // Writes rel with an old modification time, so any later write shows in
  // the stamp whatever the clock's granularity.
  void put(const std::string& rel, const std::string& content) {
    tmp.writeFile("root/" + rel, content);
    timespec old[2] = {{978307200, 0}, {978307200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, abs(rel).c_str(), old, 0), 0);
  }
  std::string abs(const std::string& rel) const { return tmp.join("root/" + rel); }

  // A progress publisher whose every event runs onEvent (first the creation
  // event, then one per publication).
  fileProgress progressWith(int64_t total, std::function<void(const Progress&)> onEvent) {
    return newFileProgress(std::move(onEvent), phaseVerify, 0, total, clock);
  }

  // Derives both expectations from content, so while content equals what put() wrote, a failure
  // can only come from a change to the file, the context or the read itself.
  base::Result<fileStamp> hash(const std::string& rel, const std::string& content,
                               fileProgress* progress = nullptr,
                               const base::Context& ctx = base::Context::background()) {
    return hashFileProgress(store, ctx, rel, int64_t(content.size()), base::sha256Hex(content),
                            progress);
  }

  testsupport::TempDir tmp{"dg-hash"};
  installStore store;
  base::FakeClock clock;
};

TEST_F(FileHashTest, ValidFileGivesTheStampOfItsOpen) {
  const std::string content = sampleContent();
  put("data/a.bin", content);
  // A separate open before the hash supplies the reference stamp. The two can be equal only if
  // hashing leaves everything the stamp compares untouched.
  auto opened = store.openRegular("data/a.bin", platform::kReadOnly, 0);
  ASSERT_TRUE(opened);

  auto got = hash("data/a.bin", content);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, opened->Stamp);
  EXPECT_EQ(got->Size, int64_t(content.size()));

  put("empty", "");
  EXPECT_TRUE(hash("empty", "")) << "an empty file hashes to the empty digest";
}

TEST_F(FileHashTest, RefusesWrongSizeOrContent) {
  const std::string content = sampleContent();
  put("a.bin", content);
  // Same length but a different last byte, so the size check passes and the digest has to catch
  // it.
  std::string flippedLast = content;
  flippedLast.back() ^= 1;
  // The digest is compared as lower-case text: the right hash in capitals is still a mismatch, not
  // a match.
  std::string upper = base::sha256Hex(content);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    int64_t size;
    std::string digest;
    const char* want;
  } cases[] = {
      {"one byte short", int64_t(content.size()) - 1, base::sha256Hex(content),
       "file size mismatch"},
      {"one byte more", int64_t(content.size()) + 1, base::sha256Hex(content),
       "file size mismatch"},
      {"other content", int64_t(content.size()), base::sha256Hex(flippedLast),
       "file content hash mismatch"},
      {"upper-case digest", int64_t(content.size()), upper, "file content hash mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        hashFileProgress(store, base::Context::background(), "a.bin", c.size, c.digest, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }

  // The error must still be recognisable as "not found", so callers can tell an absent file from a
  // damaged one.
  auto missing = hash("absent", content);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().message();
}

// Writers are not locked out on Linux, so a file that changes while it is
// read must fail one of the two checks, never pass.
TEST_F(FileHashTest, FileChangedWhileReadNeverVerifies) {
  const std::string content = sampleContent();
  const auto size = off_t(content.size());
  struct Case {
    const char* name;
    std::function<void(int fd)> change;
    const char* want;
  } cases[] = {
      {"grows", [&](int fd) { ASSERT_EQ(::pwrite(fd, "more", 4, size), 4); },
       "file content hash mismatch"},
      {"shrinks", [&](int fd) { ASSERT_EQ(::ftruncate(fd, size / 2), 0); },
       "file content hash mismatch"},
      {"unread byte rewritten", [&](int fd) { ASSERT_EQ(::pwrite(fd, "#", 1, size - 1), 1); },
       "file content hash mismatch"},
      // The bytes hashed are the old ones, so only the second stamp sees it.
      {"read byte rewritten", [](int fd) { ASSERT_EQ(::pwrite(fd, "#", 1, 0), 1); },
       "file changed during verification"},
      {"same bytes written again",
       [&](int fd) { ASSERT_EQ(::pwrite(fd, content.data(), 1, 0), 1); },
       "file changed during verification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh content and the old modification time. Without that reset,
    // rewriting identical bytes might leave the stamp unchanged.
    put("a.bin", content);
    bool changed = false;
    fileProgress progress = progressWith(size, [&](const Progress& p) {
      // The creation event arrives with zero bytes, before the hash has opened the file. A change
      // made then would be seen by the first stamp and size check, so the hook waits for the first
      // bytes read and then acts once.
      if (changed || p.ProcessedBytes == 0) return;
      changed = true;
      int fd = ::open(abs("a.bin").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      c.change(fd);
      ::close(fd);
    });
    auto got = hash("a.bin", content, &progress);
    // Proves the hook ran; otherwise the case would not have tested a change during the read.
    ASSERT_TRUE(changed);
    ASSERT_FALSE(got) << "a changed file verified";
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(FileHashTest, EndedContextStopsTheRead) {
  const std::string content = sampleContent();
  put("a.bin", content);

  // Cancelled before the call and given no publisher, so the context must be noticed without any
  // progress event. The error is the context's own, with nothing wrapped around it.
  base::Context before = base::Context::background().withCancel();
  before.cancel();
  auto got = hash("a.bin", content, nullptr, before);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), before.err());

  base::Context during = base::Context::background().withCancel();
  int64_t seen = 0;
  fileProgress progress = progressWith(int64_t(content.size()), [&](const Progress& p) {
    seen = p.ProcessedBytes;
    // Cancels after the first bytes are reported, while later buffers are still unread. Had the
    // read gone on to the end, seen would have reached the full size.
    if (p.ProcessedBytes > 0) during.cancel();
  });
  got = hash("a.bin", content, &progress, during);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), during.err());
  EXPECT_TRUE(base::is(got.error(), base::ErrCanceled));
  EXPECT_LT(seen, int64_t(content.size())) << "read on after the context ended";
}

// One publisher spans several files; each hash advances it by its file.
TEST_F(FileHashTest, AdvancesProgressThroughEveryFile) {
  const std::string a = sampleContent(), b = "small";
  put("a", a);
  put("b", b);
  const int64_t total = int64_t(a.size() + b.size());
  std::vector<Progress> events;
  fileProgress progress = progressWith(total, [&](const Progress& p) { events.push_back(p); });

  ASSERT_TRUE(hash("a", a, &progress));
  // The publisher keeps its count between calls: after the second file it stands at a.size() + 5,
  // which is the total.
  EXPECT_EQ(progress.processedBytes(), int64_t(a.size()));
  ASSERT_TRUE(hash("b", b, &progress));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().ProcessedBytes, total);
  EXPECT_EQ(events.back().ProcessTotal, total);
  EXPECT_EQ(events.back().Phase, phaseVerify);
}

TEST_F(FileHashTest, RangeReaderStaysInsideItsRange) {
  put("r", "0123456789");
  auto opened = store.openRegular("r", platform::kReadOnly, 0);
  ASSERT_TRUE(opened);
  auto readAll = [](base::Reader& r) {
    std::string out;
    char buf[3];
    for (;;) {
      auto n = r.read(buf);
      // A read error ends the loop just like the end of the range, so it would show up as text
      // that is too short.
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  };
  // Arguments are start and length: 2 and 5 cover offsets 2 to 6. The three-byte buffer is smaller
  // than the range, so the last read must be cut to what remains instead of running on into "7".
  FileRangeReader mid(opened->File, 2, 5);
  EXPECT_EQ(readAll(mid), "23456");
  // A length beyond the end of the file is no error; reading stops after the three bytes that
  // exist.
  FileRangeReader pastEnd(opened->File, 7, 100);
  EXPECT_EQ(readAll(pastEnd), "789");
  char first;
  // A plain read still starts at offset 0, so both readers read by explicit position and can share
  // one descriptor without disturbing each other.
  ASSERT_EQ(::read(opened->File.get(), &first, 1), 1);
  EXPECT_EQ(first, '0') << "the descriptor's own offset moved";
}

}  // namespace
}  // namespace clientdist
