// Small pieces shared by every clean-up of an install root: the name forms
// the launcher gives its own working files, listing a folder of the root, and
// deleting a cache file or emptied folders without ever following a link.
// Nothing here takes the install lock; callers hold it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "clientdist/install_store.h"

namespace clientdist {

// True when s is exactly n hexadecimal characters, either letter case.
bool isHexOfLength(std::string_view s, size_t n);

// ".part-" and 32 hexadecimal characters: a temporary file of ours.
bool isPartName(std::string_view name);

// "<identity>-" and 32 hexadecimal characters: a stage or quarantine folder
// of that release. False for an empty identity.
bool isStageName(std::string_view name, std::string_view identity);

// The names in folder rel of the root, sorted: check(rel) first (its error
// unchanged, a missing folder's not-found included), then the folder opened
// without following links and listed (those errors unchanged).
base::Result<std::vector<std::string>> listInstallDir(const installStore& store,
                                                      std::string_view rel);

// Deletes regular file rel if it is there: a missing file (at the open or
// at the deletion) is no error. Errors: openRegular's (a link, a folder or a
// hard-linked file is refused and left alone), the close error, the
// deletion's error.
base::Error removeCacheFile(const installStore& store, std::string_view rel);

// Deletes each of folders that is still a folder, passes the path check and
// is empty, longest path first so emptied children go before their parents.
// Every failure (a folder that is not empty among them) is ignored.
void removeEmptyDirs(const installStore& store, const std::set<std::string>& folders);

}  // namespace clientdist
