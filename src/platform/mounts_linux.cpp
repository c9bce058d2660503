/*
 * Parses the kernel's mount table and answers questions about it. mountTable reads the text and
 * hands it to parseMountInfo, which turns its lines into MountPoint records. localDriveRoots and
 * volumeOf work on a table the caller passes in, so they see the mounts as they were when it was
 * read. Path tests go through atOrBelow, which compares text and so relies on the cleaned paths
 * the parser stores.
 */
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/files.h"
#include "platform/mounts.h"
#include "platform/path.h"

namespace platform {
namespace {

// Mount points escape space, tab, line feed and backslash as \ooo.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // At least three characters must follow the backslash; a shorter or non-octal tail is copied
    // as it stands. For \040 the digits give (0 << 6) | (4 << 3) | 0 = 32, a space.
    if (s[i] == '\\' && s.size() - i >= 4) {
      auto digit = [](char c) { return c >= '0' && c <= '7'; };
      if (digit(s[i + 1]) && digit(s[i + 2]) && digit(s[i + 3])) {
        out += char(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') pos++;
    if (pos >= line.size()) break;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// True when inner is outer or lies below it, element by element.
bool atOrBelow(std::string_view outer, std::string_view inner) {
  if (outer == "/") return true;
  if (inner.substr(0, outer.size()) != outer) return false;
  // The character after the shared prefix must be a slash, so /usr holds /usr/share but not
  // /usrlocal.
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

}  // namespace

std::vector<MountPoint> parseMountInfo(std::string_view text) {
  std::vector<MountPoint> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> f = fields(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mountpoint options [optional...] - type source superoptions
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // The optional fields vary in number, so type and source are found from the dash. It must come
    // after the six fixed fields (index 6 or later) and have two fields behind it, which dash[1]
    // and dash[2] read.
    if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    std::string path = unescapeOctal(f[4]);
    // Checked after decoding, since an escaped \000 becomes a NUL only then.
    if (hasNul(path) || !isAbsolutePath(path)) continue;
    out.push_back({cleanPath(path), std::string(dash[1]), unescapeOctal(dash[2])});
  }
  return out;
}

base::Result<std::vector<MountPoint>> mountTable() {
  auto fd = openPath("/proc/self/mountinfo", kReadOnly);
  if (!fd) return fd.error();
  auto text = readUpTo(*fd, 16 << 20);
  if (!text) return text.error();
  return parseMountInfo(*text);
}

bool systemTree(std::string_view path) {
  static constexpr std::array<std::string_view, 16> kTrees = {
      "/proc", "/sys",  "/dev", "/run",   "/usr",   "/boot",   "/etc",  "/var",
      "/bin",  "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/snap", "/lost+found"};
  return std::any_of(kTrees.begin(), kTrees.end(),
                     [&](std::string_view t) { return atOrBelow(t, path); });
}

bool localBlockMount(const MountPoint& m) {
  static constexpr std::array<std::string_view, 14> kNotLocal = {
      "tmpfs", "devtmpfs", "ramfs",      "overlay", "squashfs", "nfs",     "nfs4",
      "cifs",  "smb3",     "fuse.sshfs", "9p",      "autofs",   "iso9660", "udf"};
  if (m.source.rfind("/dev/", 0) != 0) return false;
  return std::find(kNotLocal.begin(), kNotLocal.end(), m.fsType) == kNotLocal.end();
}

std::vector<std::string> localDriveRoots(const std::vector<MountPoint>& table) {
  std::vector<std::string> out;
  for (const MountPoint& m : table) {
    if (!localBlockMount(m) || systemTree(m.path)) continue;
    // access checks with the real user id; on a folder X_OK means permission to search it.
    if (::access(m.path.c_str(), R_OK | X_OK) != 0) continue;
    out.push_back(m.path);
  }
  // unique drops only neighbouring duplicates, so the sort must come first. A folder mounted over
  // twice has two entries in the table.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string volumeOf(std::string_view path, const std::vector<MountPoint>& table) {
  std::string best = "/";
  for (const MountPoint& m : table) {
    // With / and /home in the table, /home/a gives /home. An entry for / never replaces the
    // starting value, since its length is not greater than 1.
    if (atOrBelow(m.path, path) && m.path.size() > best.size()) best = m.path;
  }
  return best;
}

}  // namespace platform
