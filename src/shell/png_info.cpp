#include "shell/png_info.hpp"

#include <array>

namespace kestan::shell {

namespace {

std::uint32_t be32(std::string_view b, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

std::uint32_t crc32(std::string_view data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char ch : data) c = table[(c ^ ch) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

}  // namespace

std::expected<PngInfo, std::string> read_png_info(std::string_view b) {
    constexpr std::string_view kSig("\x89PNG\r\n\x1a\n", 8);
    if (b.size() < 8 + 25 || b.substr(0, 8) != kSig) return std::unexpected("invalid PNG signature");
    if (be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return std::unexpected("PNG header chunk missing");
    if (crc32(b.substr(12, 17)) != be32(b, 29)) return std::unexpected("PNG header checksum mismatch");
    PngInfo info{be32(b, 16), be32(b, 20), static_cast<unsigned char>(b[24]), static_cast<unsigned char>(b[25])};
    if (info.width == 0 || info.height == 0) return std::unexpected("PNG image has no pixels");
    // Walk the chunks: image data must be present before the end marker, all within the bytes.
    std::size_t at = 33;
    bool data = false;
    while (at + 12 <= b.size()) {
        std::uint32_t len = be32(b, at);
        if (len > b.size() - at - 12) return std::unexpected("PNG chunk runs past the end");
        std::string_view type = b.substr(at + 4, 4);
        if (type == "IDAT") data = true;
        if (type == "IEND") {
            if (!data) return std::unexpected("PNG image data missing");
            return info;
        }
        at += 12 + len;
    }
    return std::unexpected("PNG end marker missing");
}

}  // namespace kestan::shell
