/*
 * Builds replies from fixed bytes or an open file, whole or one range of them. serveBytes and
 * serveFile take the same path: refuse the method, start a reply, let rangeOf add the range
 * headers and status, then attach the span it returns. rangeOf relies on parseRange, which only
 * interprets the header; when no span comes back, the reply is already the 416 and goes out as it
 * is.
 */
#include "devserver/static_content.h"

#include <charconv>

namespace devserver {

namespace {

// Accepts s only if all of it is decimal digits that fit 64 bits; "12x", "+5" and an overflowing
// value give nullopt, which makes parseRange choose the whole body.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Reply> methodRefused(const Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return std::nullopt;
  Reply r = errorReply(405, "only GET and HEAD are served here");
  r.headers.emplace_back("Allow", "GET, HEAD");
  return r;
}

// The headers of a whole or partial answer; nullopt with a 416 in *refusal.
std::optional<ByteRange> rangeOf(const Request& req, uint64_t size, Reply& reply) {
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  ByteRange range{0, size};
  std::string header = req.header("Range");
  if (header.empty()) return range;
  switch (parseRange(header, size, range)) {
    case RangeAnswer::whole:
      return ByteRange{0, size};
    case RangeAnswer::unsatisfiable:
      // The new reply replaces the one begun by the caller, so its Content-Type and Accept-Ranges
      // are gone.
      reply = errorReply(416, "range starts past the end");
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return std::nullopt;
    case RangeAnswer::partial:
      reply.status = 206;
      reply.headers.emplace_back("Content-Range",
                                 "bytes " + std::to_string(range.first) + "-" +
                                     std::to_string(range.first + range.length - 1) + "/" +
                                     std::to_string(size));
      return range;
  }
  return range;
}

}  // namespace

RangeAnswer parseRange(std::string_view header, uint64_t size, ByteRange& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeAnswer::whole;
  std::string_view spec = header.substr(kUnit.size());
  if (spec.find(',') != std::string_view::npos) return RangeAnswer::whole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::whole;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {  // the last n bytes
    std::optional<uint64_t> n = number(b);
    if (!n) return RangeAnswer::whole;
    if (*n == 0 || size == 0) return RangeAnswer::unsatisfiable;
    // "bytes=-500" of a 200-byte body is cut to len 200 from offset 0, which is still answered as
    // partial.
    uint64_t len = std::min(*n, size);
    out = {size - len, len};
    return RangeAnswer::partial;
  }
  std::optional<uint64_t> first = number(a);
  if (!first) return RangeAnswer::whole;
  // Avoids wrapping below zero for an empty body, where the test against size further down then
  // refuses every first.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    std::optional<uint64_t> l = number(b);
    if (!l || *l < *first) return RangeAnswer::whole;
    // With size 500, "bytes=100-999" gives last 499 and so a length of 400.
    last = std::min(last, *l);
  }
  // Has to come before the subtraction, which would wrap when first lies past last.
  if (*first >= size) return RangeAnswer::unsatisfiable;
  out = {*first, last - *first + 1};
  return RangeAnswer::partial;
}

Reply serveBytes(const Request& req, std::string bytes, std::string_view contentType) {
  if (std::optional<Reply> refused = methodRefused(req)) return *refused;
  Reply r;
  r.headers.emplace_back("Content-Type", std::string(contentType));
  std::optional<ByteRange> range = rangeOf(req, bytes.size(), r);
  if (!range) return r;
  r.body = bytes.substr(size_t(range->first), size_t(range->length));
  return r;
}

Reply serveFile(const Request& req, std::shared_ptr<const platform::Fd> file, uint64_t size,
                std::string_view contentType) {
  if (std::optional<Reply> refused = methodRefused(req)) return *refused;
  Reply r;
  r.headers.emplace_back("Content-Type", std::string(contentType));
  std::optional<ByteRange> range = rangeOf(req, size, r);
  if (!range) return r;
  // Only the descriptor and the span are handed over; no file bytes are read here.
  r.file = std::move(file);
  r.fileOffset = int64_t(range->first);
  r.fileLength = int64_t(range->length);
  return r;
}

std::string_view contentTypeFor(std::string_view name) {
  return name.ends_with(".json") ? "application/json" : "application/octet-stream";
}

}  // namespace devserver
