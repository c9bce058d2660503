// A release laid out by hand in an install root, as an install would leave
// it: its files under versions/<identity> and the receipt in .ready, so
// Ready and the full content check pass without any download.
#pragma once

#include <string>
#include <string_view>

#include "clientdist/manifest.h"
#include "support/manifest_builder.h"
#include "support/test_signer.h"

namespace testsupport {

// A small release of its own content (seed), with the entry given.
ManifestBuilder smallRelease(std::string_view seed, std::string entry = "bin/Client.exe");

// Writes b's files below root/versions/<identity> and its receipt (root and
// .ready created as needed). Records a test failure when it cannot.
void layOutRelease(const std::string& root, const ManifestBuilder& b);

}  // namespace testsupport
