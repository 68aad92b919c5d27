#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace kestan::shell {

// The encoded application icon (tray and windows).
std::string_view app_icon_png();

// The icon for windows that set none: 32 x 32, 8-bit RGBA, rows of 128 bytes (4,096 in all).
std::span<const std::uint8_t> default_window_icon_rgba();

}  // namespace kestan::shell
