// Whether a launcher executable on disk is exactly the one a signed update
// names: its size, its SHA-256 and, in the partner edition, its marker.
#pragma once

#include <string_view>

#include "base/error.h"
#include "duskgate179/selfupdate/native_package241.h"
#include "duskgate179/selfupdate/update_files210.h"
#include "launchercontrol210/control210.h"

namespace duskgate {

// The checks of verifyNativeLauncherPackage241 (ErrSiblingSize,
// ErrSiblingDigest, the partner marker) on a file held open and hashed
// through its handle; path names it for the partner marker.
base::Error verifyHeldLauncherPackage241(const HeldUpdateFile& file, std::string_view path,
                                         const launchercontrol210::Update& update);

}  // namespace duskgate
