// Answers for fixed content (files of the route tree, signed documents):
// GET and HEAD only, with one "bytes=" range honoured as a resumable
// download asks for it (206 and Content-Range; 416 with "bytes */size"
// when it starts past the end). Several ranges, or a Range header that is
// not of that form, are ignored and the whole body is sent, as HTTP allows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/http_server.h"
#include "platform/files.h"

namespace devserver {

struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};

enum class RangeAnswer { whole, partial, unsatisfiable };

// How a Range header value applies to a body of size bytes; out is set for
// partial.
RangeAnswer parseRange(std::string_view header, uint64_t size, ByteRange& out);

// 405 unless GET or HEAD; else the body or the asked range of it.
Reply serveBytes(const Request& req, std::string bytes, std::string_view contentType);
Reply serveFile(const Request& req, std::shared_ptr<const platform::Fd> file, uint64_t size,
                std::string_view contentType);

// "application/json" for .json names, else "application/octet-stream".
std::string_view contentTypeFor(std::string_view name);

}  // namespace devserver
