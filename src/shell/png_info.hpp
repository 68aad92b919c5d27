#pragma once
// The header of a PNG image: enough for a backend without an image library to refuse a
// broken icon the way decoding would.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestan::shell {

struct PngInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;  // 6 = RGBA
};

// Checks the signature, the IHDR chunk and its CRC, and that image data follows.
std::expected<PngInfo, std::string> read_png_info(std::string_view bytes);

}  // namespace kestan::shell
