#include "duskgate179/release/install_location.h"

#include <vector>

#include "base/text.h"
#include "platform/path.h"

namespace duskgate {
namespace {

bool usablePath(std::string_view p) {
  return platform::isAbsolutePath(p) &&
         p.find_first_of(std::string_view("\"\r\n\0", 4)) == std::string_view::npos;
}

// True when inner is outer or lies below it; both cleaned and absolute.
bool within(std::string_view outer, std::string_view inner) {
  std::vector<std::string> o = platform::pathElements(outer);
  std::vector<std::string> i = platform::pathElements(inner);
  if (o.size() > i.size()) return false;
  for (size_t k = 0; k < o.size(); k++) {
    if (!base::equalFold(o[k], i[k])) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> checkInstallLocation(std::string_view root, std::string_view userDir) {
  if (!usablePath(root) || !usablePath(userDir)) return base::newError("請選擇有效的絕對路徑。");
  std::string cleanRoot = platform::cleanPath(root);
  std::string cleanUser = platform::cleanPath(userDir);
  if (cleanRoot == "/") return base::newError("請選擇磁碟下的遊戲資料夾。");
  if (within(cleanRoot, cleanUser) || within(cleanUser, cleanRoot))
    return base::newError("遊戲安裝目錄必須與遊戲資料目錄分開。");
  return cleanRoot;
}

}  // namespace duskgate
