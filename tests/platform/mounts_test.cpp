/*
 * Feeds literal mountinfo text and small hand-built tables to the mount helpers, so the results do
 * not depend on the machine's own mounts. Parsed entries carry a path, type and source, which the
 * other helpers use to classify a mount or to find the one holding a path.
 */
#include "platform/mounts.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(MountInfo, ParsesTheFieldsAroundTheOptionalOnes) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "25 22 0:5 / /proc rw,nosuid shared:12 master:3 - proc proc rw\n"
      "30 22 8:2 / /mnt/My\\040Games rw - xfs /dev/sdb1 rw\n"
      "31 22 8:3 / /media/usb rw - vfat /dev/sdc1 rw\n"
      "garbage line\n"
      "32 22 0:40 / relative rw - ext4 /dev/sdd1 rw\n"
      "33 22 0:41 / /run/user/1000 rw - tmpfs tmpfs rw\n";
  std::vector<MountPoint> got = parseMountInfo(text);
  // Seven lines give five entries: the garbage line and the relative mount point are dropped, so
  // tmpfs lands at index 4.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].path, "/");
  EXPECT_EQ(got[0].fsType, "ext4");
  EXPECT_EQ(got[0].source, "/dev/sda1");
  EXPECT_EQ(got[1].path, "/proc");
  EXPECT_EQ(got[1].fsType, "proc");
  EXPECT_EQ(got[2].path, "/mnt/My Games");
  EXPECT_EQ(got[4].fsType, "tmpfs");
}

TEST(MountInfo, WhichMountsAreFixedDrives) {
  struct Case {
    MountPoint m;
    bool local, system;
  } cases[] = {
      {{"/", "ext4", "/dev/sda1"}, true, false},
      {{"/home", "btrfs", "/dev/nvme0n1p2"}, true, false},
      {{"/boot/efi", "vfat", "/dev/sda2"}, true, true},
      {{"/usr", "ext4", "/dev/sda3"}, true, true},
      {{"/proc", "proc", "proc"}, false, true},
      {{"/dev/shm", "tmpfs", "tmpfs"}, false, true},
      {{"/srv/data", "nfs4", "server:/data"}, false, false},
      {{"/mnt/share", "cifs", "//server/share"}, false, false},
      {{"/", "overlay", "overlay"}, false, false},
      {{"/media/cd", "iso9660", "/dev/sr0"}, false, false},
      {{"/running", "ext4", "/dev/sdb1"}, true, false},
  };
  // The two answers are independent: /usr is local and system, /proc only system. The /running
  // case begins with the letters of /run yet is no system tree.
  for (const Case& c : cases) {
    EXPECT_EQ(localBlockMount(c.m), c.local) << c.m.path;
    EXPECT_EQ(systemTree(c.m.path), c.system) << c.m.path;
  }
}

TEST(MountInfo, VolumeOfAPathIsItsDeepestMount) {
  std::vector<MountPoint> table = {{"/", "ext4", "/dev/sda1"},
                                   {"/home", "ext4", "/dev/sda2"},
                                   {"/home/a/b", "ext4", "/dev/sdb1"}};
  EXPECT_EQ(volumeOf("/home/a/b/c", table), "/home/a/b");
  // Shares the letters of /home/a/b but not the whole component, so /home wins.
  EXPECT_EQ(volumeOf("/home/a/bc", table), "/home");
  EXPECT_EQ(volumeOf("/home", table), "/home");
  EXPECT_EQ(volumeOf("/opt", table), "/");
}

}  // namespace
}  // namespace platform
