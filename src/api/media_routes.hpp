#pragma once
// Audio files of the data folders (fragments, session audio, imported sessions) by path.
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/router.hpp"

namespace kestan::api {

// GET /media/*path. The path arrives decoded once; NUL, control characters, absolute paths
// and ".." are refused, and the file found must lie, canonicalised, inside the data root or
// the legacy root. A single byte range is answered 206 so audio elements can seek.
Response serve_media(RequestContext& rc);

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// One "bytes=" range against a file of `size` bytes. None: no usable range header (the whole
// file is sent); first > last marks an unsatisfiable range (416).
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace kestan::api
