// The managed edition's rule for a verified control document: one managed
// CDN mirror, and a launcher update (when offered) from the managed CDN.
#pragma once

#include "base/error.h"
#include "launchercontrol210/control210.h"

namespace duskgate {

// No error outside a managed build. Otherwise "遠端設定沒有提供有效的單一 CDN
// 下載線路" unless Mirrors is exactly one managed CDN URL, then
// "遠端設定提供了無效的登入器更新地址" unless an offered update's URL is a
// managed CDN URL of an executable. Reads the build settings in force.
base::Error validateManagedVHMPolicy241(const launchercontrol210::Document& d);

}  // namespace duskgate
