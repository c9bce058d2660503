// The record of every request devserver answered and every tunnel that
// ended, as one JSON object a line (the file tests read for their
// assertions), plus a line on standard error for each refusal. Lines are
// written whole and flushed before the answer goes out, so a client that has
// its answer finds the line already in the file. Thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace devserver {

struct HeaderEntry {
  std::string Name;
  std::string Value;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("name", &HeaderEntry::Name), field("value", &HeaderEntry::Value)};
  }
};

struct LogEntry {
  uint64_t Seq = 0;    // 1-based, in the order lines were written
  std::string Event;   // "request", or "tunnel-closed" when a tunnel ended
  std::string Server;  // "realm", "content" or "control"
  uint64_t Connection = 0;
  std::string Method;
  std::string Target;
  std::string Path;    // decoded; empty when refused as unsafe
  int64_t Status = 0;  // the status answered (0 when none could be)
  std::string Host;
  std::string Authorization;
  std::vector<std::string> Cookies;  // every Cookie header, in order
  std::string Alpn;
  std::string Sni;
  std::vector<HeaderEntry> Headers;
  uint64_t BodyBytes = 0;  // request body
  uint64_t BytesIn = 0;    // tunnels: from the client
  uint64_t BytesOut = 0;   // tunnels: to the client
  std::string Note;        // why it was refused, what a script changed

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::omitEmpty;
    return std::tuple{field("seq", &LogEntry::Seq),
                      field("event", &LogEntry::Event),
                      field("server", &LogEntry::Server),
                      field("connection", &LogEntry::Connection),
                      field("method", &LogEntry::Method, omitEmpty),
                      field("target", &LogEntry::Target, omitEmpty),
                      field("path", &LogEntry::Path, omitEmpty),
                      field("status", &LogEntry::Status),
                      field("host", &LogEntry::Host, omitEmpty),
                      field("authorization", &LogEntry::Authorization, omitEmpty),
                      field("cookies", &LogEntry::Cookies, omitEmpty),
                      field("alpn", &LogEntry::Alpn, omitEmpty),
                      field("sni", &LogEntry::Sni, omitEmpty),
                      field("headers", &LogEntry::Headers, omitEmpty),
                      field("bodyBytes", &LogEntry::BodyBytes, omitEmpty),
                      field("bytesIn", &LogEntry::BytesIn, omitEmpty),
                      field("bytesOut", &LogEntry::BytesOut, omitEmpty),
                      field("note", &LogEntry::Note, omitEmpty)};
  }
};

class RequestLog {
 public:
  // path empty: no file, standard error only. verbose puts every entry on
  // standard error, not only refusals.
  static base::Result<std::unique_ptr<RequestLog>> open(const std::string& path, bool verbose);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Numbers the entry and writes it.
  void write(LogEntry entry);

 private:
  RequestLog(std::FILE* file, bool verbose) : file_(file), verbose_(verbose) {}
  std::mutex mu_;
  std::FILE* file_;
  bool verbose_;
  uint64_t seq_ = 0;
};

}  // namespace devserver
