/*
 * Gives a test its own folder, plus two guards that change process-wide state and put it back. The
 * folder's helpers take paths relative to its resolved root: writing makes the parents first, then
 * the file, then sets its mode. The guards save the old value in the constructor and restore it in
 * the destructor, so nested guards of one kind must end in reverse order.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace testsupport {
namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  char real[PATH_MAX];
  path_ = ::realpath(tmpl.c_str(), real) ? real : tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (!ec) return;
  // Folders a test made unreadable or unwritable stop remove_all halfway.
  ::chmod(path_.c_str(), 0700);
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so a link to a folder is skipped; otherwise the mode of a folder
    // outside the tree would change.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::join(std::string_view rel) const {
  if (rel.empty()) return path_;
  return path_ + "/" + std::string(rel);
}

void TempDir::makeDir(std::string_view rel) const {
  std::string cur = path_;
  std::string_view rest = rel;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    cur += "/" + std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // For "a/b/c" this makes a, a/b and a/b/c in turn; EEXIST lets the walk pass through parents
    // that are already there.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdir " << cur << ": " << std::strerror(errno);
      return;
    }
  }
}

void TempDir::writeFile(std::string_view rel, std::string_view content, uint32_t mode) const {
  size_t slash = rel.rfind('/');
  if (slash != std::string_view::npos) makeDir(rel.substr(0, slash));
  std::string p = join(rel);
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) ADD_FAILURE() << "cannot write " << p;
  }
  if (::chmod(p.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << p << ": " << std::strerror(errno);
}

std::string TempDir::readFile(std::string_view rel) const {
  std::ifstream in(join(rel), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << join(rel);
    return "";
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDir::exists(std::string_view rel) const {
  // lstat looks at the link itself, so a link whose target is gone still counts as existing.
  struct stat st {};
  return ::lstat(join(rel).c_str(), &st) == 0;
}

ScopedDataHome::ScopedDataHome(const std::string& dir) {
  // An unset variable leaves saved_ without a value, which the destructor tells apart from one set
  // to the empty string.
  if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
}

ScopedDataHome::~ScopedDataHome() {
  if (saved_)
    ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

FileSizeLimit::FileSizeLimit(rlim_t limit) {
  getrlimit(RLIMIT_FSIZE, &saved_);
  oldHandler_ = signal(SIGXFSZ, SIG_IGN);
  rlimit l = saved_;
  // Only the soft limit changes. Lowering the hard limit too would keep an unprivileged process
  // from raising it again afterwards.
  l.rlim_cur = limit;
  ok_ = setrlimit(RLIMIT_FSIZE, &l) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &saved_);
  signal(SIGXFSZ, oldHandler_);
}

}  // namespace testsupport
