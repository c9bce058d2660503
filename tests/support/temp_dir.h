// A fresh folder for one test, removed with everything in it when the
// fixture goes away.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // Makes <$TMPDIR or /tmp>/<prefix>-XXXXXX (mode 0700) and resolves it, since
  // a link among its ancestors would fail every confined open. Aborts when no
  // folder can be made: no test can run without one.
  explicit TempDir(std::string_view prefix = "dg-test");
  // Removes the tree, restoring owner permissions first where a test took
  // them away. Failures are ignored.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel; rel empty gives path().
  std::string join(std::string_view rel) const;

  // Writes content to rel (replacing it), making missing parent folders with
  // mode 0700; the file gets mode `mode` whatever the umask. Records a test
  // failure when it cannot.
  void writeFile(std::string_view rel, std::string_view content, uint32_t mode = 0600) const;
  // The whole content of rel; records a test failure and returns "" when it
  // cannot be read.
  std::string readFile(std::string_view rel) const;
  // Makes rel and its missing parents with mode 0700.
  void makeDir(std::string_view rel) const;
  bool exists(std::string_view rel) const;

 private:
  std::string path_;
};

// Points XDG_DATA_HOME (the per-user data folder, where the data protection
// key lives) at dir for the fixture's lifetime, so tests never touch the real
// home; restores the old value after.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::string& dir);
  ~ScopedDataHome();
  ScopedDataHome(const ScopedDataHome&) = delete;
  ScopedDataHome& operator=(const ScopedDataHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Keeps the size of files this process may write under limit bytes (a full
// disk, as a write sees it), with the signal that would otherwise end the
// process ignored; restores both after.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t oldHandler_ = SIG_DFL;
  bool ok_ = false;
};

}  // namespace testsupport
