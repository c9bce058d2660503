// The files the program carries inside itself: the window's background
// picture and its note, generated at build time (tools/theme_art).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ui {

// The bytes of an embedded file: "theme-background.png" or
// "theme-background.txt"; none for any other name.
std::optional<std::span<const uint8_t>> embeddedFile(std::string_view name);

}  // namespace ui
