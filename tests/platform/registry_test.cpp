/*
 * Tests a registry reader backed by plain files: a key is a folder path below the store, a value
 * is a file in it, and the file holds a type header followed by the data. The cases cover the size
 * limit, the separate errors for missing values and bad names, and attempts to get out of the
 * store by name or by link. The fixture supplies one good value inside the store and one beside
 * it.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace platform {
namespace {

using testsupport::TempDir;

class FileRegistry : public ::testing::Test {
 protected:
  FileRegistry() : reader_(tmp_.join("store")) {
    tmp_.writeFile("store/Software/VHM/App/Path", registryValueFileBytes(kRegSZ, "abcd"));
    // A well-formed value next to the store, so a query that got out would succeed and return
    // "secret" instead of failing by accident.
    tmp_.writeFile("outside/Path", registryValueFileBytes(kRegSZ, "secret"));
  }
  TempDir tmp_;
  FileRegistryReader reader_;
};

TEST_F(FileRegistry, ReadsTypeAndDataUpToTheBufferSize) {
  // Four different bytes, so that reading the header in the wrong order gives another number.
  tmp_.writeFile("store/Software/VHM/App/Count", registryValueFileBytes(0x01020304, "xyz"));
  auto v = reader_.query("Software\\VHM\\App", "Path", 4);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->type, kRegSZ);
  EXPECT_EQ(v->data, "abcd");
  v = reader_.query("Software\\VHM\\App", "Count", 3);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->type, 0x01020304u);  // little-endian header
  EXPECT_EQ(v->data, "xyz");

  // The limit counts data without the header: "abcd" fits in 4 above and fails with 3, and no
  // shortened data is returned.
  v = reader_.query("Software\\VHM\\App", "Path", 3);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(base::is(v.error(), ErrRegistryMoreData));
}

TEST_F(FileRegistry, MissingKeysValuesAndNonFilesAreNotFound) {
  tmp_.makeDir("store/Software/VHM/App/Folder");
  // With no writer on the fifo, a plain open for reading would hang, so the query must answer
  // without waiting.
  ASSERT_EQ(::mkfifo(tmp_.join("store/Software/VHM/App/Fifo").c_str(), 0600), 0);
  for (auto [key, name] : {std::pair{"Software\\VHM\\Other", "Path"},
                           {"Software\\VHM\\App", "Missing"},
                           {"Software\\VHM\\App\\Path", "Path"},  // a value is no key
                           {"Software\\VHM\\App", "Folder"},
                           {"Software\\VHM\\App", "Fifo"}}) {
    auto v = reader_.query(key, name, 100);
    ASSERT_FALSE(v.has_value()) << key << " " << name;
    EXPECT_TRUE(base::is(v.error(), ErrRegistryNotFound))
        << key << " " << name << ": " << v.error().message();
  }
  // A missing store is no error when the reader is built; it shows up as not found in the query.
  FileRegistryReader absent(tmp_.join("no-store"));
  auto v = absent.query("Software\\VHM\\App", "Path", 100);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(base::is(v.error(), ErrRegistryNotFound));
}

TEST_F(FileRegistry, NamesCannotLeaveTheStore) {
  struct Case {
    std::string key, name;
  } cases[] = {
      {"..\\outside", "Path"},
      {"Software\\..\\..\\outside", "Path"},
      {"Software\\.\\VHM\\App", "Path"},
      {"Software\\\\VHM\\App", "Path"},
      {"\\Software\\VHM\\App", "Path"},
      {"Software\\VHM\\App\\", "Path"},
      {"", "Path"},
      {tmp_.join("outside"), "Path"},
      {"Software/VHM/App", "Path"},
      {std::string("Software\\VHM\\App\0x", 18), "Path"},
      {"Software\\VHM\\App", ""},
      {"Software\\VHM\\App", ".."},
      {"Software\\VHM\\App", "../App/Path"},
      {"Software\\VHM\\App", std::string("Path\0", 5)},
  };
  // Several of these, such as "Software/VHM/App", would reach the existing value as ordinary
  // paths, so the error must come from the name's form. The lengths 18 and 5 keep the embedded
  // zero bytes, which a C string would cut off.
  for (const auto& c : cases) {
    auto v = reader_.query(c.key, c.name, 100);
    ASSERT_FALSE(v.has_value()) << c.key << " | " << c.name;
    EXPECT_TRUE(base::is(v.error(), ErrRegistryBadName)) << c.key << " | " << c.name;
  }
}

TEST_F(FileRegistry, LinksBelowTheStoreAreNotFollowed) {
  ASSERT_EQ(::symlink(tmp_.join("outside").c_str(), tmp_.join("store/Linked").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.join("outside/Path").c_str(),
                      tmp_.join("store/Software/VHM/App/LinkedValue").c_str()),
            0);
  // One link replaces a key folder, the other a value file. Both lead to the readable value
  // outside; the kind of error is left open.
  for (auto [key, name] : {std::pair{"Linked", "Path"}, {"Software\\VHM\\App", "LinkedValue"}}) {
    auto v = reader_.query(key, name, 100);
    EXPECT_FALSE(v.has_value()) << key << " " << name << ": " << v->data;
  }
}

TEST_F(FileRegistry, ShortFileIsMalformed) {
  tmp_.writeFile("store/Software/VHM/App/Short", "abc");
  auto v = reader_.query("Software\\VHM\\App", "Short", 100);
  ASSERT_FALSE(v.has_value());
  // Three bytes cannot hold the type, and a damaged value must not look like an absent one.
  EXPECT_FALSE(base::is(v.error(), ErrRegistryNotFound));
}

TEST(DefaultRegistry, LivesUnderTheLocalApplicationDataFolder) {
  TempDir tmp;
  testsupport::ScopedDataHome home(tmp.path());
  tmp.writeFile("registry/HKEY_CURRENT_USER/Software/VHM/App/Path",
                registryValueFileBytes(kRegDWORD, std::string("\x2a\0\0\0", 4)));
  auto dir = currentUserRegistryDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, tmp.join("registry/HKEY_CURRENT_USER"));
  // A reader built without a folder uses the current user's store checked above.
  auto v = FileRegistryReader().query("Software\\VHM\\App", "Path", 4);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->type, kRegDWORD);
  // The data stays raw bytes, not a number; the length 4 keeps its zero bytes.
  EXPECT_EQ(v->data, std::string("\x2a\0\0\0", 4));
}

}  // namespace
}  // namespace platform
