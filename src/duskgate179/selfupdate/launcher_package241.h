// Whether a launcher executable on disk is exactly the one a signed update
// names: its size, its SHA-256 and, in the partner edition, its marker.
#pragma once

#include <string_view>

#include "base/error.h"
#include "duskgate179/selfupdate/update_files210.h"
#include "launchercontrol210/control210.h"

namespace duskgate {

inline const base::Error errPackageSize =
    base::newError("existing launcher does not match signed size");
inline const base::Error errPackageDigest =
    base::newError("existing launcher does not match signed digest");

// securePath210 and the open (their errors unchanged), then a regular file
// of exactly update.Size bytes (errPackageSize) whose digest is
// update.SHA256 (errPackageDigest); in the partner edition also the marker
// (errKorrinMismatch). The file is closed on every way out.
base::Error verifyNativeLauncherPackage241(std::string_view path,
                                           const launchercontrol210::Update& update);

// The same checks on a file held open and hashed through its handle; path
// names it for the partner marker.
base::Error verifyHeldLauncherPackage241(const HeldUpdateFile& file, std::string_view path,
                                         const launchercontrol210::Update& update);

}  // namespace duskgate
