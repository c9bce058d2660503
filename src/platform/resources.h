// Resources of an executable, read without loading or running it.
//
// On Linux a resource is a named section of the ELF64 file: type and
// numeric identifier map to the section name resourceSectionName(type, id),
// ".rsrc.rcdata.<id>" for raw data (type 10) and ".rsrc.<type>.<id>" for
// any other type, e.g. ".rsrc.rcdata.300" (the engine image in the native
// shell) and ".rsrc.rcdata.304" (the partner marker). The builder adds them
// with `objcopy --add-section .rsrc.rcdata.304=marker.bin`.
//
// Only little-endian ELF64 files are read. Every header is checked before
// use: offsets and sizes must lie inside the file without overflow, the
// section header table may not overlap the ELF header, a resource section
// must hold file bytes (not SHT_NOBITS) and may overlap neither the ELF
// header nor the section header table, and a resource name that appears
// twice is refused rather than guessed at. All reads are pread on one
// read-only descriptor. Nothing here keeps state beyond the open image;
// an image may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"

namespace platform {

inline constexpr uint16_t kResourceTypeRcdata = 10;

std::string resourceSectionName(uint16_t type, uint32_t id);

// Where a section's bytes lie in the file.
struct ResourceSpan {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Errors of the reader (besides the system errors of open, stat and read).
inline const base::Error ErrNotElf64 = base::newError("not a little-endian ELF64 file");
inline const base::Error ErrBadElfHeaders = base::newError("malformed ELF section headers");
inline const base::Error ErrResourceTooLarge = base::newError("resource larger than allowed");

// An executable opened for reading its resources. Move-only; the file is
// closed when it goes.
class ResourceImage {
 public:
  // Opens absPath read-only (no link in the last component, no blocking on a
  // FIFO), requires a regular file and checks the ELF and section headers.
  // Errors: the system error of open/stat/read, ErrNotElf64 or
  // ErrBadElfHeaders.
  static base::Result<ResourceImage> open(std::string_view absPath);

  // The section of that name: none when absent; ErrBadElfHeaders when the
  // name appears twice or the section breaks the rules above.
  base::Result<std::optional<ResourceSpan>> find(std::string_view sectionName) const;

  // The resource's bytes: none when absent, ErrResourceTooLarge when its
  // size exceeds maxBytes, ErrBadElfHeaders as find, or the read's error
  // (a file that shrank meanwhile reads short and fails with
  // ErrBadElfHeaders).
  base::Result<std::optional<std::string>> read(uint16_t type, uint32_t id, size_t maxBytes) const;

  // Reads exactly span.size bytes at span.offset into out; false on any
  // failure or short read (no exception, no partial answer).
  bool readExact(const ResourceSpan& span, std::string& out) const;

  uint64_t fileSize() const { return fileSize_; }

 private:
  struct Section {
    std::string name;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
  };
  Fd fd_;
  uint64_t fileSize_ = 0;
  uint64_t tableOffset_ = 0;
  uint64_t tableSize_ = 0;
  std::vector<Section> sections_;
};

}  // namespace platform
