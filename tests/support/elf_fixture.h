// Small little-endian ELF64 files built at run time, with chosen sections,
// for the resource reader and the marker checks. Layout: the 64-byte ELF
// header, each section's bytes in order, the section-name table, then the
// section header table (null entry, the sections, the name table last).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr uint32_t kElfProgbits = 1;
inline constexpr uint32_t kElfStrtab = 3;
inline constexpr uint32_t kElfNobits = 8;

struct ElfSection {
  std::string name;
  std::string bytes;
  uint32_t type = kElfProgbits;
};

struct ElfFile {
  std::string bytes;
  uint64_t tableOffset = 0;  // e_shoff
  // Section header i (0 = null, 1.. = the sections, last = the name table).
  uint64_t headerOffset(uint64_t i) const { return tableOffset + i * 64; }
  // Overwrites n little-endian bytes of value at offset.
  void put(uint64_t offset, uint64_t value, int n);
};

// Field offsets for ElfFile::put.
inline constexpr uint64_t kElfShoff = 40, kElfShentsize = 58, kElfShnum = 60, kElfShstrndx = 62;
inline constexpr uint64_t kShName = 0, kShType = 4, kShOffset = 24, kShSize = 32;

ElfFile makeElf(const std::vector<ElfSection>& sections);

}  // namespace testsupport
