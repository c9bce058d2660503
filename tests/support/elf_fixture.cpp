/*
 * Builds an ELF64 image in memory: one pass over the sections lays out the name table, a second
 * the section bytes, and with the offsets known the header, body and section headers are written
 * in file order. Numbers are split into bytes by shifting, so the result does not depend on the
 * host's byte order.
 */
#include "support/elf_fixture.h"

#include <cstring>

namespace testsupport {
namespace {

void append(std::string& out, uint64_t value, int n) {
  for (int i = 0; i < n; ++i) out += char((value >> (8 * i)) & 0xff);
}

// The fields add up to 64 bytes, the stride that headerOffset and e_shentsize rely on.
void sectionHeader(std::string& out, uint32_t name, uint32_t type, uint64_t offset, uint64_t size) {
  append(out, name, 4);
  append(out, type, 4);
  append(out, 0, 8);  // flags
  append(out, 0, 8);  // addr
  append(out, offset, 8);
  append(out, size, 8);
  append(out, 0, 4);  // link
  append(out, 0, 4);  // info
  append(out, 1, 8);  // addralign
  append(out, 0, 8);  // entsize
}

}  // namespace

// Only replaces bytes: offset + n must stay within the file, which does not grow.
void ElfFile::put(uint64_t offset, uint64_t value, int n) {
  for (int i = 0; i < n; ++i) bytes[offset + uint64_t(i)] = char((value >> (8 * i)) & 0xff);
}

ElfFile makeElf(const std::vector<ElfSection>& sections) {
  // Offset 0 is the empty name used by the null entry; sections ".a" and ".b" would get 1 and 4,
  // the table's own name 7.
  std::string names(1, '\0');
  std::vector<uint32_t> nameAt;
  for (const ElfSection& s : sections) {
    nameAt.push_back(uint32_t(names.size()));
    names += s.name;
    names += '\0';
  }
  uint32_t tableName = uint32_t(names.size());
  names += ".shstrtab";
  names += '\0';

  std::string body;
  std::vector<uint64_t> offsets;
  for (const ElfSection& s : sections) {
    offsets.push_back(64 + body.size());
    // A NOBITS section takes no room in the file, though its header still gives bytes.size() as
    // its size.
    if (s.type != kElfNobits) body += s.bytes;
  }
  uint64_t namesOffset = 64 + body.size();
  body += names;

  ElfFile f;
  f.tableOffset = 64 + body.size();
  std::string& out = f.bytes;
  out.append(
      "\x7f"
      "ELF",
      4);
  out += char(2);  // 64-bit
  out += char(1);  // little-endian
  out += char(1);  // version
  out.append(9, '\0');
  append(out, 2, 2);   // ET_EXEC
  append(out, 62, 2);  // x86-64
  append(out, 1, 4);   // version
  append(out, 0, 8);   // entry
  append(out, 0, 8);   // phoff
  append(out, f.tableOffset, 8);
  append(out, 0, 4);   // flags
  append(out, 64, 2);  // ehsize
  append(out, 56, 2);  // phentsize
  append(out, 0, 2);   // phnum
  append(out, 64, 2);  // shentsize
  // Counts the null entry and the name table too: two sections make 4 headers, with the name table
  // at index 3.
  append(out, sections.size() + 2, 2);
  append(out, sections.size() + 1, 2);  // shstrndx
  out += body;
  sectionHeader(out, 0, 0, 0, 0);
  for (size_t i = 0; i < sections.size(); ++i) {
    sectionHeader(out, nameAt[i], sections[i].type, offsets[i], sections[i].bytes.size());
  }
  sectionHeader(out, tableName, kElfStrtab, namesOffset, names.size());
  return f;
}

}  // namespace testsupport
