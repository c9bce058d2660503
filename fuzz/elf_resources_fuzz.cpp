// Resources of an executable: the input is written as a file and opened as
// the reader opens any executable. Every section found must lie inside the
// file, clear of the ELF header and of the section header table, and read
// as exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "duskgate179/control/korrin_pair.h"
#include "duskgate179/startup/build_settings.h"
#include "fuzz_input.h"
#include "fuzz_key.h"
#include "platform/resources.h"

namespace {

using fuzzing::fault;

constexpr uint64_t kElfHeaderSize = 64;

template <class T>
T field(std::string_view bytes, size_t at) {
  T v{};
  if (at + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

void checkSpan(std::string_view bytes, const platform::ResourceImage& img,
               const platform::ResourceSpan& span) {
  if (span.offset > img.fileSize() || span.size > img.fileSize() - span.offset)
    fault("a resource lies outside the file");
  if (span.size == 0) return;
  const uint64_t table = field<uint64_t>(bytes, 0x28);
  const uint64_t tableSize = uint64_t(field<uint16_t>(bytes, 0x3A)) * field<uint16_t>(bytes, 0x3C);
  if (span.offset < kElfHeaderSize) fault("a resource overlaps the ELF header");
  if (span.offset < table + tableSize && table < span.offset + span.size)
    fault("a resource overlaps the section header table");
  std::string out;
  if (!img.readExact(span, out) || out.size() != span.size) fault("a resource did not read whole");
  if (out != bytes.substr(span.offset, span.size)) fault("a resource read other bytes");
}

}  // namespace

// A partner build, so the marker check reads and compares the marker.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  duskgate::BuildSettings s = duskgate::BuildSettings::compiled();
  s.korrinMarkerTag = "KORRIN-MARKER15";
  static duskgate::ScopedBuildSettings build(s);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const std::string path = fuzzing::scratchFolder() + "/image";
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  fuzzing::putFile(path, data);
  auto img = platform::ResourceImage::open(path);
  if (!img) return 0;
  fuzzing::reached("image opened");
  if (img->fileSize() != size) fault("the image size is not the file size");
  const struct {
    uint16_t type;
    uint32_t id;
  } wanted[] = {{platform::kResourceTypeRcdata, 300},
                {platform::kResourceTypeRcdata, duskgate::kKorrinMarkerResource},
                {3, 1},
                {14, 7}};
  for (const auto& w : wanted) {
    const std::string name = platform::resourceSectionName(w.type, w.id);
    auto span = img->find(name);
    if (span && *span) fuzzing::reached("resource found");
    if (span && *span) checkSpan(data, *img, **span);
    auto read = img->read(w.type, w.id, 4096);
    if (read && *read && (!span || !*span || (*read)->size() != (*span)->size))
      fault("a resource read disagrees with its section");
    if (span && *span && (*span)->size <= 4096 && !read) fault("a found resource did not read");
  }
  if (duskgate::hasKorrinMarker(*img)) fuzzing::reached("marker");
  return 0;
}
