// The local web page of no-browser mode: one page under a random secret path
// on 127.0.0.1, every launcher action a form button, served until the
// launcher's root context ends. launcher::runDiagnostic is serveWebPage with
// the default options.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "duskgate179/launcher.h"
#include "duskgate179/web/page_server.h"
#include "duskgate179/web/page_template.h"

namespace duskgate {

// The answers' texts (each sent with a line feed after it).
inline constexpr std::string_view kPageNotFoundText = "404 page not found";
inline constexpr std::string_view kInvalidOriginText = "invalid origin";
inline constexpr std::string_view kInvalidFormText = "invalid form";
inline constexpr std::string_view kInvalidActionText = "invalid action";
inline constexpr std::string_view kMethodNotAllowedText = "method not allowed";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";

struct WebPageOptions {
  PageServerLimits limits;
  // Where the two address lines go; none: standard output.
  base::Writer* out = nullptr;
};

// The request handler: 404 unless Host is l.host and the path is l.path
// exactly; GET renders the page; POST needs Origin "http://" + l.host and a
// URL-encoded form of at most the server's body limit, then acts by its
// field "action" and answers with the page and the action's message, or 303
// to l.path; other methods 405. Every answer carries the page's security
// headers. The launcher's host and path must be set before it runs.
PageHandler handler(launcher& l, std::shared_ptr<const PageTemplate> page);

// Parses the page template, listens on 127.0.0.1 at a free port, draws the
// secret path, sets l.host and l.path, prints the address lines and serves
// until l.ctx ends (then null) or serving fails (its error). A set-up
// failure is returned before anything is printed. Blocks.
base::Error serveWebPage(launcher& l, const WebPageOptions& opts = {});

}  // namespace duskgate
