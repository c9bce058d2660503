/*
 * Builds small repeatable releases and writes one to disk as an installed version. The files must
 * be in place before inspectVersion runs, since its result goes into the receipt.
 */
#include "support/laid_out_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "clientdist/install_store.h"
#include "clientdist/readiness.h"
#include "clientdist/receipt.h"

namespace testsupport {

ManifestBuilder smallRelease(std::string_view seed, std::string entry) {
  ManifestBuilder b;
  b.version(std::string(seed)).entry(entry);
  // The seed suffixes differ, so the two files of a release get different bytes.
  b.addFile(entry, noise(300, std::string(seed) + "-entry"));
  b.addFile("data/base.pak", noise(5000, std::string(seed) + "-pak"));
  return b;
}

void layOutRelease(const std::string& root, const ManifestBuilder& b) {
  clientdist::Manifest m = b.verifiedManifest();
  const std::string dir = "versions/" + m.Identity;
  std::filesystem::create_directories(root + "/.ready");
  for (const auto& [path, content] : b.contents()) {
    std::filesystem::path file = std::filesystem::path(root) / dir / path;
    // Release paths may be nested, as data/base.pak is, so each file's parent is created first.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    ::chmod(file.c_str(), 0600);
  }
  auto store = clientdist::openInstallStore(root, false);
  ASSERT_TRUE(store) << store.error().message();
  auto r = clientdist::inspectVersion(*store, dir, m);
  ASSERT_TRUE(r) << r.error().message();
  // A true value here is an error, hence ASSERT_FALSE.
  ASSERT_FALSE(clientdist::writeReceipt(*store, m.Identity, *r));
}

}  // namespace testsupport
