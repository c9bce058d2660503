/*
 * Decodes a URL-encoded form body into name and value pairs. parseUrlForm() splits the raw text
 * first and unescapes each half afterwards, so an escaped "&", "=" or ";" is data and not a
 * separator. The first bad piece ends the parse with an error and no partial form.
 */
#include "duskgate179/web/url_form.h"

namespace duskgate {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // Both digits must lie inside the text: "%41" gives 4 and 1, so 4 * 16 + 1 = 65, "A", while
      // "%4" is refused.
      int hi = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
      int lo = hi >= 0 ? hexDigit(text[i + 2]) : -1;
      if (lo < 0) return ErrInvalidForm;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::string UrlForm::value(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return {};
}

base::Result<UrlForm> parseUrlForm(std::string_view body) {
  UrlForm form;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view piece = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (piece.empty()) continue;
    // A ";" once separated pairs too; reading it either way would let two
    // readers of one body disagree.
    if (piece.find(';') != std::string_view::npos) return ErrInvalidForm;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c". Without any, substr(0, npos) takes
    // the whole piece as the name.
    const size_t eq = piece.find('=');
    auto name = unescape(piece.substr(0, eq));
    if (!name) return name.error();
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!value) return value.error();
    form.fields.emplace_back(std::move(*name), std::move(*value));
  }
  return form;
}

}  // namespace duskgate
