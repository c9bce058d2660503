/*
 * Answers every lookup with no file, whatever name is asked.
 */
#include "ui/theme_asset.h"

namespace ui {

std::optional<std::span<const uint8_t>> embeddedFile(std::string_view) { return std::nullopt; }

}  // namespace ui
