/*
 * Numbers each entry and writes it under one lock, to the file if there is one and to standard
 * error for refused requests or when verbose.
 */
#include "devserver/request_log.h"

#include <fmt/format.h>

#include <cerrno>
#include <memory>

namespace devserver {

base::Result<std::unique_ptr<RequestLog>> RequestLog::open(const std::string& path, bool verbose) {
  std::FILE* file = nullptr;
  if (!path.empty()) {
    file = std::fopen(path.c_str(), "ae");
    if (file == nullptr) return base::sysError("open request log", path, errno);
  }
  return std::unique_ptr<RequestLog>(new RequestLog(file, verbose));
}

RequestLog::~RequestLog() {
  if (file_ != nullptr) std::fclose(file_);
}

void RequestLog::write(LogEntry entry) {
  std::lock_guard lock(mu_);
  // Numbered under the lock, so seq rises in file order; it restarts at 1 with each RequestLog,
  // even when the file is appended to.
  entry.Seq = ++seq_;
  if (file_ != nullptr) {
    std::string line = base::json::encode(entry) + "\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
  bool refused = entry.Status >= 400 || entry.Status == 0;
  if (verbose_ || (refused && entry.Event == "request")) {
    // The target is JSON-encoded so that quotes and control characters in it cannot break up the
    // line.
    fmt::print(stderr, "devserver: {} {} {} {} -> {}{}{}\n", entry.Server, entry.Event,
               entry.Method, base::json::encode(entry.Target), entry.Status,
               entry.Note.empty() ? "" : ": ", entry.Note);
  }
}

}  // namespace devserver
