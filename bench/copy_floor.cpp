// copy_floor: the least an assembly of the same files must cost on this
// disk. Copies every regular file under a folder into a new folder with a
// few threads, each file read in 128 KiB pieces, hashed with SHA-256 as it
// goes, written, and flushed with fsync before the thread takes the next.
// bench/install_bench.sh adds it to four curl processes and their flush to
// make the install's durable floor.
//
//   copy_floor --from <folder> --to <new folder> [--threads N]   (default 4)
//
// Prints "copy <seconds> s, ..." and key=value lines for scripts. Exit
// codes: 0 done, 2 usage error, 1 any other failure.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "platform/files.h"

namespace {

constexpr size_t kBufferSize = 128 * 1024;

struct Tree {
  std::vector<std::string> dirs;   // parents before children
  std::vector<std::string> files;  // relative paths
  int64_t bytes = 0;
};

std::string join(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
}

base::Error walk(const platform::Fd& root, const std::string& rel, Tree& out) {
  base::Result<std::vector<std::string>> names = platform::listDir(root);
  if (!rel.empty()) {
    auto dir = platform::openBeneath(root, rel, platform::kDirectory);
    if (!dir) return dir.error();
    names = platform::listDir(*dir);
  }
  if (!names) return names.error();
  for (const std::string& name : *names) {
    std::string path = join(rel, name);
    auto st = platform::statAt(root, path);
    if (!st) return st.error();
    if (st->isDir()) {
      out.dirs.push_back(path);
      if (base::Error err = walk(root, path, out)) return err;
    } else if (st->isRegular()) {
      out.files.push_back(path);
      out.bytes += st->size;
    }
  }
  return {};
}

base::Error copyFile(const platform::Fd& from, const platform::Fd& to, const std::string& rel,
                     std::vector<char>& buf) {
  auto in = platform::openBeneath(from, rel, platform::kReadOnly);
  if (!in) return in.error();
  auto out = platform::createExclusive(to, rel, 0644);
  if (!out) return out.error();
  base::Sha256 hash;
  while (true) {
    auto n = platform::readSome(*in, buf);
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    hash.update(piece);
    if (base::Error err = platform::writeAll(*out, piece)) return err;
  }
  (void)hash.finish();
  if (base::Error err = platform::syncFile(*out)) return err;
  return platform::closeFile(*out);
}

// Copies every file of tree, threads at a time; the first error stops the
// others before their next file.
base::Error copyAll(const platform::Fd& from, const platform::Fd& to, const Tree& tree,
                    int threads) {
  for (const std::string& d : tree.dirs)
    if (base::Error err = platform::mkdirAt(to, d, 0755)) return err;
  std::atomic<size_t> next{0};
  std::mutex mu;
  base::Error first;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; t++) {
      workers.emplace_back([&] {
        std::vector<char> buf(kBufferSize);
        for (size_t i = next++; i < tree.files.size(); i = next++) {
          base::Error err = copyFile(from, to, tree.files[i], buf);
          if (!err) continue;
          std::lock_guard lock(mu);
          if (!first) first = err;
          next = tree.files.size();
        }
      });
    }
  }
  return first;
}

int fail(const base::Error& err) {
  fmt::print(stderr, "copy_floor: {}\n", err.message());
  return 1;
}

int usage(std::string_view problem) {
  fmt::print(stderr,
             "copy_floor: {}\nusage: copy_floor --from <folder> --to <new folder> [--threads N]\n",
             problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> from, to;
  int threads = 4;
  for (int i = 1; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (i + 1 == argc) return usage(fmt::format("{} needs a value", name));
    std::string value = argv[i + 1];
    if (name == "--from") {
      from = value;
    } else if (name == "--to") {
      to = value;
    } else if (name == "--threads") {
      threads = std::atoi(value.c_str());
      if (threads < 1 || threads > 64) return usage("--threads must be 1 to 64");
    } else {
      return usage(fmt::format("unknown argument {}", name));
    }
  }
  if (!from || !to) return usage("--from and --to are required");

  if (to->empty() || to->front() != '/' || to->back() == '/')
    return usage("--to must be an absolute path to a new folder");

  auto start = std::chrono::steady_clock::now();
  auto src = platform::openPath(*from, platform::kDirectory);
  if (!src) return fail(src.error());
  size_t slash = to->rfind('/');
  auto parent = platform::openPath(slash == 0 ? "/" : to->substr(0, slash), platform::kDirectory);
  if (!parent) return fail(parent.error());
  if (base::Error err = platform::mkdirAt(*parent, to->substr(slash + 1), 0755)) return fail(err);
  auto dst = platform::openBeneath(*parent, to->substr(slash + 1), platform::kDirectory);
  if (!dst) return fail(dst.error());
  Tree tree;
  if (base::Error err = walk(*src, "", tree)) return fail(err);
  if (base::Error err = copyAll(*src, *dst, tree, threads)) return fail(err);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("copy {:.3f} s, {} files, {:.1f} MiB/s, {} threads\n", seconds, tree.files.size(),
             double(tree.bytes) / (1 << 20) / seconds, threads);
  fmt::print("wall_seconds={:.3f}\nfiles={}\nbytes={}\n", seconds, tree.files.size(), tree.bytes);
  return 0;
}
