/*
 * Reads named sections of an ELF64 file as resources, without mapping or running it. open checks
 * the ELF header, loads the section header table and the name table, and keeps name, type, offset
 * and size per section. read builds a section name, has find locate and check it, and then fetches
 * the bytes; readExact takes a span directly. The table position saved by open is what lets find
 * refuse a section that overlaps it.
 */
#include <cstring>
#include <limits>

#include "platform/resources.h"

namespace platform {
namespace {

constexpr uint64_t kElfHeaderBytes = 64;
constexpr uint64_t kSectionHeaderBytes = 64;
constexpr uint32_t kSectionNoBits = 8;       // SHT_NOBITS
constexpr uint32_t kSectionStrtab = 3;       // SHT_STRTAB
constexpr uint16_t kIndexExtended = 0xffff;  // SHN_XINDEX
// Real executables carry a few dozen sections and a name table of a few
// hundred bytes; these caps keep a hostile header from costing memory.
constexpr uint64_t kMaxSections = 65536;
constexpr uint64_t kMaxNameTableBytes = 1 << 20;

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift, so a high top byte cannot run into the sign bit of an
// int. Assembling by bytes also works for any alignment and host byte order.
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// [offset, offset+size) lies inside a file of fileSize bytes.
bool inside(uint64_t offset, uint64_t size, uint64_t fileSize) {
  // Written as a subtraction because offset + size could wrap. In a 100-byte file, offset 90 with
  // size 20 fails as 20 > 10.
  return offset <= fileSize && size <= fileSize - offset;
}

bool overlaps(uint64_t aOff, uint64_t aSize, uint64_t bOff, uint64_t bSize) {
  // The ranges are half-open, so 0..64 and a range starting at 64 only touch, and an empty range
  // overlaps nothing. The sums could wrap on raw header values, so callers test inside first.
  return aSize != 0 && bSize != 0 && aOff < bOff + bSize && bOff < aOff + aSize;
}

// Reads exactly n bytes at offset; a short read is malformed input (the file
// is shorter than its headers claim or shrank meanwhile).
base::Result<std::string> readRange(const Fd& fd, uint64_t offset, uint64_t n) {
  // The whole buffer is allocated before reading, so callers must bound n beforehand.
  std::string out(size_t(n), '\0');
  size_t done = 0;
  while (done < out.size()) {
    auto got =
        readAt(fd, std::span<char>(out.data() + done, out.size() - done), int64_t(offset + done));
    if (!got) return got.error();
    if (*got == 0) return ErrBadElfHeaders;
    done += *got;
  }
  return out;
}

struct RawSection {
  uint32_t name = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
};

RawSection sectionAt(const std::string& table, uint64_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(table.data()) + i * kSectionHeaderBytes;
  // The caller must ensure that entry i lies within table; nothing is checked here.
  return RawSection{le32(p), le32(p + 4), le64(p + 24), le64(p + 32), le32(p + 40)};
}

}  // namespace

std::string resourceSectionName(uint16_t type, uint32_t id) {
  std::string kind = type == kResourceTypeRcdata ? "rcdata" : std::to_string(type);
  return ".rsrc." + kind + "." + std::to_string(id);
}

base::Result<ResourceImage> ResourceImage::open(std::string_view absPath) {
  ResourceImage img;
  auto fd = openPath(absPath, kReadOnly | kNonBlock);
  if (!fd) return fd.error();
  img.fd_ = std::move(*fd);
  auto st = statFd(img.fd_);
  if (!st) return st.error();
  if (!st->isRegular() || st->size < 0) return ErrNotElf64;
  img.fileSize_ = uint64_t(st->size);
  if (img.fileSize_ < kElfHeaderBytes) return ErrNotElf64;

  auto header = readRange(img.fd_, 0, kElfHeaderBytes);
  // The size was checked above, so a short read means the file shrank since; with no full header
  // it is reported as not ELF.
  if (!header) {
    if (base::is(header.error(), ErrBadElfHeaders)) return ErrNotElf64;
    return header.error();
  }
  const auto* h = reinterpret_cast<const unsigned char*>(header->data());
  // Magic, ELFCLASS64, ELFDATA2LSB, EV_CURRENT.
  if (std::memcmp(h,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      h[4] != 2 || h[5] != 1 || h[6] != 1) {
    return ErrNotElf64;
  }
  uint64_t shoff = le64(h + 40);
  uint16_t shentsize = le16(h + 58);
  uint64_t shnum = le16(h + 60);
  uint32_t shstrndx = le16(h + 62);
  if (shoff == 0) {
    // No section table: a valid file without resources.
    return img;
  }
  // One whole header must fit, because section 0 may be read next, before the real count is known.
  if (shentsize != kSectionHeaderBytes || shoff < kElfHeaderBytes ||
      !inside(shoff, kSectionHeaderBytes, img.fileSize_)) {
    return ErrBadElfHeaders;
  }
  if (shnum == 0 || shstrndx == kIndexExtended) {
    // Extended numbering: the real values sit in section 0.
    auto first = readRange(img.fd_, shoff, kSectionHeaderBytes);
    if (!first) return first.error();
    RawSection s0 = sectionAt(*first, 0);
    if (shnum == 0) shnum = s0.size;
    if (shstrndx == kIndexExtended) shstrndx = s0.link;
  }
  // The cap is tested before the multiplication, since a count taken from section 0 is a full
  // 64-bit value. At the cap the table takes 65536 * 64 bytes, 4 MiB.
  if (shnum == 0 || shnum > kMaxSections ||
      !inside(shoff, shnum * kSectionHeaderBytes, img.fileSize_) || shstrndx >= shnum) {
    return ErrBadElfHeaders;
  }
  img.tableOffset_ = shoff;
  img.tableSize_ = shnum * kSectionHeaderBytes;
  auto table = readRange(img.fd_, shoff, img.tableSize_);
  if (!table) return table.error();

  RawSection names = sectionAt(*table, shstrndx);
  if (names.type != kSectionStrtab || names.size > kMaxNameTableBytes ||
      !inside(names.offset, names.size, img.fileSize_) ||
      overlaps(names.offset, names.size, 0, kElfHeaderBytes) ||
      overlaps(names.offset, names.size, img.tableOffset_, img.tableSize_)) {
    return ErrBadElfHeaders;
  }
  auto nameTable = readRange(img.fd_, names.offset, names.size);
  if (!nameTable) return nameTable.error();

  img.sections_.reserve(size_t(shnum));
  for (uint64_t i = 0; i < shnum; ++i) {
    RawSection s = sectionAt(*table, i);
    if (i == 0) continue;  // the null section (or the extended counts)
    // The name must start inside the table and, as tested below, end there with a NUL.
    if (s.name >= nameTable->size()) return ErrBadElfHeaders;
    size_t end = nameTable->find('\0', s.name);
    if (end == std::string::npos) return ErrBadElfHeaders;
    // Offset and size are stored unchecked, so a bad extent in some unrelated section does not
    // stop the file from opening; find checks the one it is asked for.
    img.sections_.push_back(
        Section{nameTable->substr(s.name, end - s.name), s.type, s.offset, s.size});
  }
  return img;
}

base::Result<std::optional<ResourceSpan>> ResourceImage::find(std::string_view sectionName) const {
  const Section* hit = nullptr;
  for (const Section& s : sections_) {
    if (s.name != sectionName) continue;
    // The scan goes on after a match just to notice a second one.
    if (hit != nullptr) return ErrBadElfHeaders;
    hit = &s;
  }
  if (hit == nullptr) return std::optional<ResourceSpan>();
  if (hit->type == kSectionNoBits || !inside(hit->offset, hit->size, fileSize_) ||
      overlaps(hit->offset, hit->size, 0, kElfHeaderBytes) ||
      overlaps(hit->offset, hit->size, tableOffset_, tableSize_)) {
    return ErrBadElfHeaders;
  }
  return std::optional<ResourceSpan>(ResourceSpan{hit->offset, hit->size});
}

base::Result<std::optional<std::string>> ResourceImage::read(uint16_t type, uint32_t id,
                                                             size_t maxBytes) const {
  auto span = find(resourceSectionName(type, id));
  if (!span) return span.error();
  if (!*span) return std::optional<std::string>();
  // Refusing here, before readRange, keeps an oversized section from being allocated; exactly
  // maxBytes is still accepted.
  if ((*span)->size > maxBytes) return ErrResourceTooLarge;
  auto bytes = readRange(fd_, (*span)->offset, (*span)->size);
  if (!bytes) return bytes.error();
  return std::optional<std::string>(std::move(*bytes));
}

bool ResourceImage::readExact(const ResourceSpan& span, std::string& out) const {
  // The span comes from the caller and may not stem from find, so it is checked against the file
  // again. The size_t test matters where size_t is narrower than 64 bits. out is assigned only
  // after a full read and keeps its old content on failure.
  if (!fd_.valid() || !inside(span.offset, span.size, fileSize_) ||
      span.size > std::numeric_limits<size_t>::max()) {
    return false;
  }
  auto bytes = readRange(fd_, span.offset, span.size);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

}  // namespace platform
