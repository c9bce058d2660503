#include "clientdist/package_fetch.h"

#include <fmt/format.h>

#include <algorithm>

#include "clientdist/cache_files.h"
#include "clientdist/file_hash.h"
#include "clientdist/manifest.h"
#include "net/url.h"

namespace clientdist {
namespace {

bool unreservedInPath(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

// The one escaping of a decoded path that counts as canonical: everything
// outside the unreserved and path-safe characters as upper-case %XX.
std::string escapePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (unreservedInPath(c)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

bool validRequest(const std::shared_ptr<net::HttpsClient>& client,
                  const std::vector<std::string>& urls, int64_t size, std::string_view digest,
                  const PackageConsumeFunc& consume) {
  return !urls.empty() && IsDigest(digest) && size > 0 && consume && client;
}

// Every cached object and partial file of another digest goes; this
// package's partial file and names that are no digest stay.
base::Error removeOtherPackages(const installStore& store, std::string_view digest) {
  if (base::Error err = store.mkdirAll(kChunksDir)) return err;
  auto names = listInstallDir(store, kChunksDir);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    std::string_view rest = name;
    if (rest.starts_with(kResumePrefix)) rest.remove_prefix(kResumePrefix.size());
    if (!IsDigest(rest) || rest == digest) continue;
    if (base::Error err = removeCacheFile(store, fmt::format("{}/{}", kChunksDir, name)))
      return err;
  }
  return {};
}

base::Result<std::vector<net::HttpsUrl>> parseRoutes(const std::vector<std::string>& urls) {
  std::vector<net::HttpsUrl> routes;
  for (const std::string& url : urls) {
    auto parsed = net::parseHttpsUrl(url);
    if (!parsed) return base::newError("invalid package URL");
    routes.push_back(std::move(*parsed));
  }
  return routes;
}

// Steps after the object is in the cache: hand it out, then drop it.
base::Error consumeObject(const installStore& store, const base::Context& ctx,
                          const ObjectProgressFunc& notify, int64_t size, std::string_view digest,
                          const PackageConsumeFunc& consume) {
  if (ctx.done()) return ctx.err();
  const std::string object = fmt::format("{}/{}", kChunksDir, digest);
  auto opened = store.openRegular(object, platform::kReadOnly, 0);
  if (!opened) return opened.error();
  if (notify) notify(size, size);
  {
    FileRangeReader reader(opened->File, 0, size + 1);
    if (base::Error err = consume(reader)) return err;
  }
  if (base::Error err = platform::closeFile(opened->File)) return err;
  return platform::unlinkAt(store.r, object);
}

}  // namespace

std::pair<size_t, base::Error> objectProgress::Write(std::string_view bytes) {
  auto [n, err] = out(bytes);
  done += static_cast<int64_t>(n);
  if (notify) notify(std::min(done, total), total);
  return {n, std::move(err)};
}

bool validPackageURL(std::string_view url) {
  // The parse takes the scheme in any letter case; a package URL is canonical.
  if (!url.starts_with("https://")) return false;
  auto u = net::parseHttpsUrl(url);
  if (!u || u->query || u->fragment) return false;
  const std::string& path = u->writtenPath;
  if (path.ends_with('/')) return false;
  return escapePath(u->path()) == path;
}

base::Error FetchPackage(const base::Context& ctx, const std::shared_ptr<net::HttpsClient>& client,
                         std::string_view folder, const std::vector<std::string>& urls,
                         const ObjectProgressFunc& notify, int64_t size, std::string_view digest,
                         const DownloadOptions& options, const PackageConsumeFunc& consume,
                         const ResumeTimings& timings) {
  if (!validRequest(client, urls, size, digest, consume))
    return base::newError("invalid package request");
  if (!std::all_of(urls.begin(), urls.end(),
                   [](const std::string& u) { return validPackageURL(u); }))
    return base::newError("invalid package URL");
  auto parsed = parseRoutes(urls);
  if (!parsed) return parsed.error();

  auto store = openInstallStore(folder, true);
  if (!store) return store.error();
  auto held = store->lock(ctx);
  if (!held) return held.error();
  if (base::Error err = removeOtherPackages(*store, digest)) return err;

  // A copy of our own: the caller's client stays as it was. A package comes
  // from the route named, never from wherever a redirect points.
  net::ClientOptions own = client->options();
  own.redirectError = ErrPackageRedirectRefused;
  auto copy = net::HttpsClient::create(std::move(own));
  if (!copy) return copy.error();
  resumeRoutes routes(std::move(*parsed), options);
  if (base::Error err =
          obtainObject(*store, ctx, **copy, routes, size, digest, nullptr, "", notify, timings))
    return err;
  return consumeObject(*store, ctx, notify, size, digest, consume);
}

}  // namespace clientdist
