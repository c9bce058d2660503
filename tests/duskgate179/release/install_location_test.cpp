#include "duskgate179/release/install_location.h"

#include <gtest/gtest.h>

#include <string>

namespace duskgate {
namespace {

TEST(CheckInstallLocationTest, KeepsRootAndUserDataApart) {
  const std::string kInvalid = "請選擇有效的絕對路徑。";
  const std::string kVolume = "請選擇磁碟下的遊戲資料夾。";
  const std::string kApart = "遊戲安裝目錄必須與遊戲資料目錄分開。";
  struct Case {
    std::string root, user;
    std::string want;  // the cleaned root, or the message
    bool ok;
  } cases[] = {
      {"/games/Veyrholm//./x/../", "/home/u/data", "/games/Veyrholm", true},
      {"/data/game", "/data/gamer", "/data/game", true},  // a shared prefix is not inside
      {"/data/gamer", "/data/game", "/data/gamer", true},
      {"games", "/home/u/data", kInvalid, false},
      {"/games", "data", kInvalid, false},
      {"", "/home/u/data", kInvalid, false},
      {"/games/\"x\"", "/home/u/data", kInvalid, false},
      {"/games/a\nb", "/home/u/data", kInvalid, false},
      {"/games", "/home/u/da\rta", kInvalid, false},
      {std::string("/games/a\0b", 10), "/home/u/data", kInvalid, false},
      {"/", "/home/u/data", kVolume, false},
      {"/x/..", "/home/u/data", kVolume, false},
      {"/games", "/games", kApart, false},
      {"/games", "/games/user", kApart, false},
      {"/games/root", "/games", kApart, false},
      {"/Games/Root", "/games/root/data", kApart, false},  // letter case plays no part
      {"/games/root", "/GAMES", kApart, false},
      {"/games/root", "/", kApart, false},
      {"/a/b/../root", "/a/root/user", kApart, false},  // cleaned before comparing
  };
  for (const auto& c : cases) {
    auto got = checkInstallLocation(c.root, c.user);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.root << " | " << c.user << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.root;
    } else {
      ASSERT_FALSE(got.has_value()) << c.root << " | " << c.user;
      EXPECT_EQ(got.error().message(), c.want) << c.root << " | " << c.user;
    }
  }
}

}  // namespace
}  // namespace duskgate
