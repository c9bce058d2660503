/*
 * Answers content requests from three sources: the fixed regional paths, the operator's documents,
 * and files opened beneath the tree handle. The router strips the prefix, handles the two special
 * names, and leaves the rest to treeFile, which checks and opens the file before handing it on for
 * sending.
 */
#include "devserver/content_routes.h"

#include <cerrno>

#include "base/json.h"
#include "devserver/static_content.h"

namespace devserver {

namespace {

struct RegionAnswer {
  std::string Region;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("region", &RegionAnswer::Region)};
  }
};

bool hasEmptySegment(std::string_view rel) {
  return rel.empty() || rel.starts_with('/') || rel.ends_with('/') ||
         rel.find("//") != std::string_view::npos;
}

}  // namespace

Reply ContentRouter::route(const Request& req) {
  // The regional paths come before the prefix test, so with an empty prefix they still win over
  // tree files.
  if (req.path == "/regional/region") {
    Reply r =
        serveBytes(req, base::json::encode(RegionAnswer{settings_.region}), "application/json");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }
  if (req.path == "/regional/policy.json") {
    const std::string* doc = world_.document("regional");
    if (doc == nullptr) return errorReply(404, "no regional document was given");
    return serveBytes(req, *doc, "application/json");
  }
  // The added slash keeps "/webrootx/a" from matching "/webroot".
  std::string prefix = settings_.prefix + "/";
  if (!req.path.starts_with(prefix)) return errorReply(404, "not under the route prefix");
  std::string rel = req.path.substr(prefix.size());
  if (rel == "launcher/v2/policy.json") {
    if (const std::string* doc = world_.document("control-v2"))
      return serveBytes(req, *doc, "application/json");
  }
  if (rel == "channel.json") {
    Reply r = treeFile(req, rel);
    return r.status == 404 ? treeFile(req, "status.json") : r;
  }
  return treeFile(req, rel);
}

Reply ContentRouter::treeFile(const Request& req, const std::string& rel) {
  if (!tree_.valid()) return errorReply(404, "no route tree was given");
  // Refused here because file systems read "a//b" as "a/b", which would give one file several
  // paths.
  if (hasEmptySegment(rel)) return errorReply(404, "empty path segment");
  base::Result<platform::Fd> fd =
      platform::openBeneath(tree_, rel, platform::kReadOnly | platform::kNonBlock);
  if (!fd) {
    int e = base::errnoOf(fd.error());
    if (e == EXDEV || e == ELOOP) return errorReply(404, "outside the tree or through a link");
    return errorReply(404, "not in the tree");
  }
  // Asks the open descriptor, not the path, so type and size belong to the file that is sent.
  base::Result<platform::FileStatus> st = platform::statFd(*fd);
  if (!st) return errorReply(500, st.error().message());
  if (!st->isRegular()) return errorReply(404, "not a file");
  return serveFile(req, std::make_shared<const platform::Fd>(std::move(*fd)), uint64_t(st->size),
                   contentTypeFor(rel));
}

}  // namespace devserver
