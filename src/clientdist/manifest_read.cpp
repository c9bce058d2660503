#include "clientdist/manifest_read.h"

#include <array>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"

namespace clientdist {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// JSON tokens read from unpadded bytes, every step checking the end. A false
// return means "not a form read here", never a verdict on the input.
class Reader {
 public:
  explicit Reader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  // Consumes c, after white space, when it comes next.
  bool take(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    p_++;
    return true;
  }
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

  // An object whose members are all named in names (lower case), none
  // twice; member(i) reads the value of names[i].
  template <size_t N, class Member>
  bool object(const std::array<std::string_view, N>& names, Member&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    unsigned seen = 0;
    do {
      int i = name(names);
      if (i < 0 || (seen >> i & 1)) return false;
      seen |= 1u << i;
      if (!member(size_t(i))) return false;
    } while (take(','));
    return take('}');
  }

  template <class Element>
  bool array(Element&& element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!element()) return false;
    } while (take(','));
    return take(']');
  }

  // A string's bytes up to the next quote, unchecked: the caller proves
  // them plain (base64 holds no quote, backslash or control byte).
  bool rawString(std::string_view& out) {
    if (!take('"')) return false;
    const void* quote = std::memchr(p_, '"', size_t(end_ - p_));
    if (!quote) return false;
    out = std::string_view(p_, size_t(static_cast<const char*>(quote) - p_));
    p_ = static_cast<const char*>(quote) + 1;
    return true;
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    const char* start = p_;
    unsigned char any = 0;
    while (p_ != end_ && *p_ != '"') {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '\\') return escapedString(start, any, out);
      if (c < 0x20) return false;
      any |= c;
      p_++;
    }
    if (p_ == end_) return false;
    std::string_view text(start, size_t(p_ - start));
    p_++;
    // The binder validates the whole document as UTF-8; only strings can
    // hold anything but ASCII here.
    if (any >= 0x80 && !base::validUTF8(text)) return false;
    out.assign(text);
    return true;
  }

  // A digest is 64 hex characters between quotes; any other text is read as
  // a string and kept as the binder keeps it.
  bool digest(Digest& out) {
    skipSpace();
    if (end_ - p_ >= 66 && p_[0] == '"' && p_[65] == '"') {
      Digest d(std::string_view(p_ + 1, 64));
      if (d.valid()) {
        out = std::move(d);
        p_ += 66;
        return true;
      }
    }
    if (!string(text_)) return false;
    out = Digest(text_);
    return true;
  }

  // Integer tokens of up to 18 digits, which always fit; longer ones,
  // fractions and exponents are left to the binder.
  bool integer(int64_t& out) {
    skipSpace();
    bool negative = p_ != end_ && *p_ == '-';
    if (negative) p_++;
    const char* start = p_;
    uint64_t v = 0;
    while (p_ != end_ && isDigit(*p_)) {
      if (p_ - start == 18) return false;
      v = v * 10 + uint64_t(*p_ - '0');
      p_++;
    }
    size_t digits = size_t(p_ - start);
    if (digits == 0 || (digits > 1 && *start == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = negative ? -int64_t(v) : int64_t(v);
    return true;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) p_++;
  }

  // A member name and its colon: the index of the name it equals without
  // regard to ASCII letter case, as the binder matches it, or -1. Names
  // with any other byte are left to the binder's Unicode folding.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!take('"')) return -1;
    for (size_t i = 0; i < N; i++) {
      if (nameIs(names[i])) {
        p_ += names[i].size() + 1;
        return take(':') ? int(i) : -1;
      }
    }
    return -1;
  }

  bool nameIs(std::string_view lower) const {
    if (size_t(end_ - p_) <= lower.size() || p_[lower.size()] != '"') return false;
    for (size_t i = 0; i < lower.size(); i++) {
      char c = p_[i];
      // Only A to Z become a to z when bit 5 is set.
      if (lower[i] >= 'a' && lower[i] <= 'z' && c >= 'A' && c <= 'Z') c = char(c | 0x20);
      if (c != lower[i]) return false;
    }
    return true;
  }

  // The rest of a string holding an escape; start is its first byte, any
  // the bits of the bytes before the escape.
  bool escapedString(const char* start, unsigned char any, std::string& out) {
    out.assign(start, size_t(p_ - start));
    while (p_ != end_ && *p_ != '"') {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20) return false;
      if (c != '\\') {
        any |= c;
        out += char(c);
        p_++;
        continue;
      }
      if (end_ - p_ < 2) return false;
      char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          uint32_t cp = 0;
          for (int k = 0; k < 4; k++) {
            int h = hexValue(p_[k]);
            if (h < 0) return false;
            cp = cp << 4 | uint32_t(h);
          }
          // Surrogates, paired or not, are left to the binder.
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          appendUTF8(out, cp);
          p_ += 4;
          break;
        }
        default:
          return false;
      }
    }
    if (p_ == end_) return false;
    std::string_view text(start, size_t(p_ - start));
    p_++;
    return any < 0x80 || base::validUTF8(text);
  }

  const char* p_;
  const char* end_;
  std::string text_;  // a digest's text that is no digest
};

constexpr std::array<std::string_view, 2> kEnvelopeNames{"payload", "signature"};
constexpr std::array<std::string_view, 3> kManifestNames{"version", "entry", "files"};
constexpr std::array<std::string_view, 4> kFileNames{"path", "size", "sha256", "chunks"};
constexpr std::array<std::string_view, 2> kChunkNames{"size", "sha256"};

class ManifestReader {
 public:
  explicit ManifestReader(std::string_view payload) : in_(payload) {}

  bool manifest(Manifest& m) {
    bool ok = in_.object(kManifestNames, [&](size_t i) {
      switch (i) {
        case 0:
          return in_.string(m.Version);
        case 1:
          return in_.string(m.Entry);
        default:
          return in_.array([&] { return file(m.Files.emplace_back()); });
      }
    });
    return ok && in_.atEnd();
  }

 private:
  bool file(File& f) {
    return in_.object(kFileNames, [&](size_t i) {
      switch (i) {
        case 0:
          return in_.string(f.Path);
        case 1:
          return in_.integer(f.Size);
        case 2:
          return in_.digest(f.SHA256);
        default:
          return chunks(f.Chunks);
      }
    });
  }

  // Read into a list kept for the whole manifest, then moved into one
  // allocation of the exact size.
  bool chunks(std::vector<Chunk>& out) {
    read_.clear();
    if (!in_.array([&] { return chunk(read_.emplace_back()); })) return false;
    out.assign(std::make_move_iterator(read_.begin()), std::make_move_iterator(read_.end()));
    return true;
  }

  bool chunk(Chunk& c) {
    return in_.object(
        kChunkNames, [&](size_t i) { return i == 0 ? in_.integer(c.Size) : in_.digest(c.SHA256); });
  }

  Reader in_;
  std::vector<Chunk> read_;
};

}  // namespace

std::optional<SignedBytes> quickEnvelope(std::string_view bytes) {
  Reader in(bytes);
  std::array<std::string_view, 2> text;
  if (!in.object(kEnvelopeNames, [&](size_t i) { return in.rawString(text[i]); }) || !in.atEnd())
    return std::nullopt;
  // Strict base64 holds only its alphabet and padding, so text that decodes
  // was a plain JSON string and is its own value.
  base::Result<std::string> payload = base::base64Decode(text[0]);
  if (!payload) return std::nullopt;
  base::Result<std::string> signature = base::base64Decode(text[1]);
  if (!signature) return std::nullopt;
  return SignedBytes{std::move(*payload), std::move(*signature)};
}

std::optional<Manifest> quickManifest(std::string_view payload) {
  Manifest m;
  if (!ManifestReader(payload).manifest(m)) return std::nullopt;
  return m;
}

}  // namespace clientdist
