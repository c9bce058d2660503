// File checks and moves shared by the desktop installation and the public
// configuration copy. Symbolic links and mount points stand for the
// reparse points these checks keep out.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"

namespace duskgate {

// The open file is a regular file with exactly one hard link and is no mount
// point; else "啟動器檔案包含連結或不是普通檔案". A failed status is
// returned unchanged.
base::Error shortcutRegular(const platform::Fd& file);

// Without following its last element, the absolute path names a regular
// file; else "啟動器檔案路徑包含連結或非普通檔案".
// A failed status (a missing file included) is returned unchanged as the system
// error, so callers can tell absence apart with platform::isNotFound.
base::Error shortcutNoReparse(std::string_view path);

// 12 bytes of the cryptographic random source as 24 lower-case hex
// characters, or the random source's error.
base::Result<std::string> shortcutNonce();

// Moves the file at the absolute path from to the absolute path to, then
// syncs the folders so the move survives a crash. Without replace it fails
// with a system error that platform::isExists accepts when to exists. Neither path's last element
// is followed.
base::Error shortcutMove(std::string_view from, std::string_view to, bool replace);

}  // namespace duskgate
