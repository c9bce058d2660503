#include "clientdist/receipt.h"

#include <fmt/format.h>

#include <algorithm>

#include "clientdist/file_hash.h"
#include "clientdist/seals.h"

namespace clientdist {
namespace {

std::string receiptPath(std::string_view identity) {
  return fmt::format("{}/{}{}", kReadyDir, identity, kReceiptSuffix);
}

// An existing destination must be a regular file of ours; a missing one is fine.
base::Error checkReadyDestination(const installStore& store, std::string_view rel) {
  if (base::Error err = store.check(rel, true)) return err;
  auto existing = store.openRegular(rel, platform::kReadOnly, 0);
  if (!existing && !platform::isNotFound(existing.error())) return existing.error();
  return {};
}

// Removes the temporary name unless the rename took it.
class PartFileGuard {
 public:
  PartFileGuard(const installStore& store, std::string rel) : store_(store), rel_(std::move(rel)) {}
  ~PartFileGuard() {
    if (!moved_) (void)platform::unlinkAt(store_.r, rel_);
  }
  PartFileGuard(const PartFileGuard&) = delete;
  PartFileGuard& operator=(const PartFileGuard&) = delete;
  void moved() { moved_ = true; }

 private:
  const installStore& store_;
  std::string rel_;
  bool moved_ = false;
};

}  // namespace

base::Result<installReceipt> readReceipt(const installStore& store, std::string_view identity) {
  auto opened = store.openRegular(receiptPath(identity), platform::kReadOnly, 0);
  if (!opened) return opened.error();
  auto data = platform::readUpTo(opened->File, kMaxReceiptSize + 1);
  opened->File.reset();
  if (!data) return data.error();
  if (data->size() > kMaxReceiptSize) return base::newError("install receipt exceeds limit");
  return base::json::decode<installReceipt>(
      *data, base::json::ReadOptions{base::json::Mode::strict, "trailing install receipt data"});
}

base::Error writeReceipt(const installStore& store, std::string_view identity,
                         const installReceipt& r) {
  if (base::Error err = writeReadyFile(store, receiptPath(identity), base::json::encode(r)))
    return err;
  // A seal list that cannot be written only costs hashing on the next check.
  if (!r.seals.empty()) (void)writeVerifiedSeals(store, identity, r.seals);
  return {};
}

base::Error writeReadyFile(const installStore& store, std::string_view rel,
                           std::string_view bytes) {
  auto nonce = installNonce();
  if (!nonce) return nonce.error();
  std::string part = fmt::format("{}/{}{}", kReadyDir, kPartPrefix, *nonce);
  auto created = store.openRegular(
      part, platform::kWriteOnly | platform::kCreate | platform::kExclusive, 0600);
  if (!created) return created.error();
  PartFileGuard guard(store, part);
  platform::Fd f = std::move(created->File);
  if (base::Error err = platform::writeAll(f, bytes)) return err;
  if (base::Error err = platform::syncFile(f)) return err;
  f.reset();
  if (base::Error err = checkReadyDestination(store, rel)) return err;
  // renameAt also syncs the .ready folder: once we return, the new record is
  // what a power cut leaves.
  if (base::Error err = platform::renameAt(store.r, part, store.r, rel)) return err;
  guard.moved();
  return {};
}

}  // namespace clientdist
