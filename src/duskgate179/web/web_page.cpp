/*
 * Serves the launcher's page and turns its form posts into launcher calls. serveWebPage() sets up
 * the template, the listener and the secret path, then runs the server with handler(). For each
 * request respond() checks the place, the method, the origin and the form, in that order, and
 * act() picks the launcher call by the field "action". Answers are built through
 * withSecurityHeaders(), either as text, as the rendered page or as a redirect to it.
 */
#include "duskgate179/web/web_page.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "duskgate179/session/realm_api.h"
#include "duskgate179/web/url_form.h"
#include "platform/fd_stream.h"

namespace duskgate {
namespace {

// Hex encoding makes 48 characters of these in the path.
constexpr size_t kSecretBytes = 24;
constexpr int kStandardOutput = 1;

PageResponse withSecurityHeaders(PageResponse r) {
  r.headers.insert(r.headers.begin(),
                   {{"Cache-Control", "no-store"},
                    {"Referrer-Policy", "no-referrer"},
                    {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
                    {"X-Content-Type-Options", "nosniff"}});
  return r;
}

PageResponse textAnswer(int status, std::string_view text) {
  return withSecurityHeaders(
      {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text) + "\n"});
}

PageResponse redirectAnswer(const launcher& l) {
  return withSecurityHeaders({303, {{"Location", l.path}}, {}});
}

PageResponse pageAnswer(const launcher& l, const PageTemplate& page, std::string message) {
  // The snapshot is this answer's own copy, so setting Message on it leaves the launcher
  // unchanged. A plain GET passes an empty message.
  launcherPage view = l.uiSnapshot();
  view.Message = std::move(message);
  return withSecurityHeaders(
      {200, {{"Content-Type", "text/html; charset=utf-8"}}, page.render(view)});
}

// A message shows the page with it; none means done, and the browser
// reloads the page.
PageResponse outcome(const launcher& l, const PageTemplate& page, std::string message) {
  // 303 makes the browser fetch the page with GET, so reloading it afterwards does not post the
  // form again.
  if (message.empty()) return redirectAnswer(l);
  return pageAnswer(l, page, std::move(message));
}

bool rightPlace(const launcher& l, const PageRequest& req) {
  const std::vector<std::string> hosts = req.headerValues("Host");
  // A missing or repeated Host is refused as well. Comparing it with the port included turns away
  // requests made under another host name that resolves to 127.0.0.1.
  if (hosts.size() != 1 || hosts[0] != l.host) return false;
  auto url = boost::urls::parse_origin_form(req.target);
  // path() is percent-decoded and leaves out the query, so "?x" after the right path still
  // matches.
  return url && url->path() == l.path;
}

bool sameOrigin(const launcher& l, const PageRequest& req) {
  const std::vector<std::string> origins = req.headerValues("Origin");
  // Browsers name the posting page's origin here, so a form on another site's page does not pass,
  // nor does a post without the header.
  return origins.size() == 1 && origins[0] == "http://" + l.host;
}

bool formContentType(const PageRequest& req) {
  const std::vector<std::string> types = req.headerValues("Content-Type");
  if (types.size() != 1) return false;
  // Parameters are cut off and case is folded: "Application/X-WWW-Form-Urlencoded; charset=UTF-8"
  // is accepted.
  std::string media = types[0].substr(0, types[0].find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  for (char& c : media)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return media == "application/x-www-form-urlencoded";
}

// The route a form chose, then the work: the first refusal, else none.
std::string routeThenWork(launcher& l, const UrlForm& form, releaseWorkMode mode) {
  const std::string mirror = form.value("mirror");
  if (!mirror.empty()) {
    std::string refused = l.selectDownloadRoute(mirror);
    // A refused route stops here, so no work starts on a route the user did not choose. An empty
    // mirror keeps the current route.
    if (!refused.empty()) return refused;
  }
  return l.beginReleaseWork(mode);
}

PageResponse act(launcher& l, const PageTemplate& page, const base::Context& ctx,
                 const UrlForm& form) {
  const std::string action = form.value("action");
  if (action == "login") {
    loginInput in{form.value("username"), form.value("password")};
    // Signing in and registering show the page even when the message is empty; they do not go
    // through outcome().
    return pageAnswer(l, page, l.signIn(ctx, in));
  }
  if (action == "register") {
    loginInput in{form.value("username"), form.value("password"), form.value("invite")};
    return pageAnswer(l, page, l.register_(ctx, in));
  }
  if (action == "pause") {
    l.pauseDownload();
    return redirectAnswer(l);
  }
  if (action == "route") {
    const std::string mirror = form.value("mirror");
    // No mirror chosen counts as done and just reloads the page.
    return outcome(l, page, mirror.empty() ? std::string() : l.selectDownloadRoute(mirror));
  }
  if (action == "resume") return outcome(l, page, routeThenWork(l, form, releaseWorkMode::update));
  if (action == "install") return outcome(l, page, routeThenWork(l, form, releaseWorkMode::repair));
  if (action == "refresh") return outcome(l, page, l.beginReleaseWork(releaseWorkMode::check));
  if (action == "confirm") return outcome(l, page, l.confirmInstallRoot());
  if (action == "directory") return outcome(l, page, l.selectInstallRoot(form.value("directory")));
  if (action == "clear-account") return outcome(l, page, l.clearRecentAccount225());
  return textAnswer(400, kInvalidActionText);
}

PageResponse respond(launcher& l, const PageTemplate& page, const base::Context& ctx,
                     const PageRequest& req) {
  // Comes before the method check, so a request to a wrong path gets 404 whatever its method and
  // learns nothing more.
  if (!rightPlace(l, req)) return textAnswer(404, kPageNotFoundText);
  if (req.method == "GET") return pageAnswer(l, page, {});
  if (req.method == "POST") {
    if (!sameOrigin(l, req)) return textAnswer(403, kInvalidOriginText);
    // An oversize body arrives here as an empty string, which would parse as a valid empty form,
    // so the flag has to be tested first.
    if (req.bodyTooLarge || !formContentType(req)) return textAnswer(400, kInvalidFormText);
    auto form = parseUrlForm(req.body);
    if (!form) return textAnswer(400, kInvalidFormText);
    return act(l, page, ctx, *form);
  }
  PageResponse r = textAnswer(405, kMethodNotAllowedText);
  r.headers.emplace_back("Allow", "GET, POST");
  return r;
}

}  // namespace

PageHandler handler(launcher& l, std::shared_ptr<const PageTemplate> page) {
  // The launcher is held by reference and must outlive the handler; the template is shared.
  // Requests run on separate tasks, so calls into the launcher can overlap.
  return [&l, page = std::move(page)](const base::Context& ctx, const PageRequest& req) {
    return respond(l, *page, ctx, req);
  };
}

base::Error serveWebPage(launcher& l, const WebPageOptions& opts) {
  auto page = PageTemplate::parse("launcher", kLauncherPageTemplate);
  if (!page) return page.error();
  auto server = PageServer::listenLoopback(opts.limits);
  if (!server) return server.error();
  auto secret = base::randomBytes(kSecretBytes);
  if (!secret) return secret.error();
  // Needs the port, so it follows listening. Host and path are both set before serve(), because
  // rightPlace() compares every request with them.
  l.host = fmt::format("127.0.0.1:{}", (*server)->port());
  l.path = "/launch/" + base::hexEncode(*secret);

  PageServer& s = **server;
  // Runs at once when ctx has already ended; serve() then returns at once.
  base::CancelRegistration closeOnEnd = l.ctx.onCancel([&s] { s.close(); });

  platform::FdWriter standardOutput(kStandardOutput);
  base::Writer& out = opts.out ? *opts.out : standardOutput;
  // Nobody to tell when the address cannot be printed; the page serves anyway.
  (void)out.write(fmt::format("QJ 測試區登入器\nhttp://{}{}\n", l.host, l.path));

  return s.serve(l.ctx, handler(l, *page));
}

base::Error launcher::runDiagnostic() { return serveWebPage(*this); }

}  // namespace duskgate
