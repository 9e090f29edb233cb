#pragma once
// Files embedded at build time (see CMakeLists.txt): the status page,
// Brotli-compressed, and the window and tray images as raw RGBA.

#include <cstddef>
#include <cstdint>

extern const std::uint8_t sorvane_index_html_br[];
extern const std::size_t sorvane_index_html_br_size;
extern const std::uint8_t sorvane_icon_32_rgba[];
extern const std::size_t sorvane_icon_32_rgba_size;
extern const std::uint8_t sorvane_tray_icon_rgba[];
extern const std::size_t sorvane_tray_icon_rgba_size;
