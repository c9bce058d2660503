/*
 * Keeps the small record of which release is current and which older one stays beside it, and
 * decides whether a release folder still matches its receipt. Recording a release reads the old
 * record first, picks a previous release if the caller gave none, and writes only when something
 * changes. That pick rests on the intactness check, which turns a receipt into a manifest, has the
 * folder inspected against it and compares the results line by line.
 */
#include "clientdist/lineage.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "base/text.h"
#include "clientdist/cache_files.h"
#include "clientdist/readiness.h"
#include "platform/files.h"

namespace clientdist {
namespace {

std::string readyPath(std::string_view name) { return fmt::format("{}/{}", kReadyDir, name); }

bool validLineage(const releaseLineage& l) {
  return IsDigest(l.Current) &&
         (l.Previous.empty() || (IsDigest(l.Previous) && l.Previous != l.Current));
}

struct candidate {
  std::string identity;
  int64_t receiptNS = 0;
};

// Other receipts in .ready, newest first; equal times by the smaller identity.
base::Result<std::vector<candidate>> otherReceipts(const installStore& store,
                                                   const base::Context& ctx,
                                                   std::string_view current) {
  auto names = listInstallDir(store, kReadyDir);
  if (!names) return names.error();
  std::vector<candidate> found;
  for (const std::string& name : *names) {
    if (base::Error err = ctx.err()) return err;
    if (!name.ends_with(kReceiptSuffix)) continue;
    std::string_view stem = std::string_view(name).substr(0, name.size() - kReceiptSuffix.size());
    // Leaving out current here keeps the later pick from naming one release as both current and
    // previous, which validLineage would refuse on the next read.
    if (!IsDigest(stem) || stem == current) continue;
    auto st = platform::statAt(store.r, readyPath(name));
    if (!st || !st->isRegular()) continue;
    found.push_back({std::string(stem), st->mtimeNS});
  }
  // The identity tie-break makes the order independent of the directory listing: times 50, 70, 70
  // with identities c, b, a sort to a, b, c.
  std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
    if (a.receiptNS != b.receiptNS) return a.receiptNS > b.receiptNS;
    return a.identity < b.identity;
  });
  return found;
}

// The previous release to record when the caller names none; "" for none.
base::Result<std::string> choosePrevious(const installStore& store, const base::Context& ctx,
                                         std::string_view current, const releaseLineage* had) {
  // The old current cannot equal current here, since rememberRelease has already returned for that
  // case when no previous was named.
  if (had && intactReceipt(store, ctx, had->Current)) return had->Current;
  auto found = otherReceipts(store, ctx, current);
  if (!found) return found.error();
  for (const candidate& c : *found) {
    if (base::Error err = ctx.err()) return err;
    if (intactReceipt(store, ctx, c.identity)) return c.identity;
  }
  return std::string();
}

}  // namespace

base::Result<releaseLineage> readReleaseLineage(const installStore& store) {
  auto opened = store.openRegular(readyPath(kLineageFile), platform::kReadOnly, 0);
  if (!opened) return opened.error();
  // Asking for one byte more than the limit tells a full file from an oversized one: 1024 bytes
  // pass, while 1025 read means too large.
  auto bytes = platform::readUpTo(opened->File, kMaxLineageSize + 1);
  if (!bytes) return bytes.error();
  base::Error invalid = base::newError("invalid client release lineage");
  if (bytes->size() > kMaxLineageSize) return invalid;
  auto got = base::json::decode<releaseLineage>(*bytes, {.mode = base::json::Mode::lenient});
  if (!got || !validLineage(*got)) return invalid;
  return *got;
}

base::Result<releaseLineage> rememberRelease(const installStore& store, const base::Context& ctx,
                                             std::string_view current, std::string_view previous) {
  releaseLineage next{std::string(current), std::string(previous)};
  if (!validLineage(next)) return base::newError("invalid client release lineage");
  auto had = readReleaseLineage(store);
  if (!had && !platform::isNotFound(had.error())) return had.error();
  // With A current and B previous on record, a call for A with no previous or with B returns the
  // record as it is; A with C goes on to write.
  if (had && had->Current == current && (previous.empty() || previous == had->Previous))
    return *had;
  if (next.Previous.empty()) {
    auto chosen = choosePrevious(store, ctx, current, had ? &*had : nullptr);
    if (!chosen) return chosen.error();
    next.Previous = std::move(*chosen);
  }
  // intactReceipt also gives false when ctx ends, so an empty choice may only mean the search was
  // cut short. Checking here keeps that from being recorded as having no previous release.
  if (base::Error err = ctx.err()) return err;
  if (base::Error err = writeReadyFile(store, readyPath(kLineageFile), base::json::encode(next)))
    return err;
  return next;
}

std::optional<Manifest> receiptRelease(std::string_view identity, const installReceipt& r) {
  if (r.Schema != 1 || r.Identity != identity || !ValidPath(r.Entry)) return std::nullopt;
  if (r.Files.empty() || r.Files.size() > kMaxFiles) return std::nullopt;
  Manifest m;
  m.Identity = r.Identity;
  m.Version = r.Version;
  m.Entry = r.Entry;
  m.Files.reserve(r.Files.size());
  // Paths are told apart without regard to letter case, as on the game's
  // own file system.
  std::set<std::string> folded;
  for (const installedFile& f : r.Files) {
    if (!ValidPath(f.Path) || !IsDigest(f.SHA256) || f.Size < 0) return std::nullopt;
    // A second spelling such as "Data/a.bin" after "data/A.bin" rejects the whole receipt, as both
    // would name one file.
    if (!folded.insert(base::simpleFold(f.Path)).second) return std::nullopt;
    m.Files.push_back({f.Path, f.Size, f.SHA256, {}});
  }
  if (!folded.contains(base::simpleFold(r.Entry))) return std::nullopt;
  return m;
}

bool intactReceipt(const installStore& store, const base::Context& ctx, std::string_view identity) {
  if (ctx.done()) return false;
  const std::string dir = fmt::format("{}/{}", kVersionsDir, identity);
  if (store.check(dir, false)) return false;
  auto receipt = readReceipt(store, identity);
  if (!receipt) return false;
  std::optional<Manifest> release = receiptRelease(identity, *receipt);
  if (!release) return false;
  auto now = inspectVersion(store, dir, *release);
  // Equal counts must be settled first, because the loop below indexes both lists by the same i.
  // The comparison is by position, so a different order also counts as not intact.
  if (!now || now->Files.size() != receipt->Files.size()) return false;
  for (size_t i = 0; i < now->Files.size(); ++i)
    if (!(now->Files[i] == receipt->Files[i])) return false;
  return !ctx.done();
}

}  // namespace clientdist
