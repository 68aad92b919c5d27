#include "api/media_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "api/blocking_pool.hpp"
#include "api/context.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace kestan::api {

namespace fs = std::filesystem;

namespace {

const char* content_type_for(const std::string& ext) {
    if (ext == ".m4a") return "audio/mp4";
    if (ext == ".wav") return "audio/wav";
    if (ext == ".aac") return "audio/aac";
    if (ext == ".mp3") return "audio/mpeg";
    if (ext == ".ogg") return "audio/ogg";
    return nullptr;
}

// What the route refuses before looking at the disk.
bool refused_path(std::string_view p) {
    if (p.empty()) return true;
    for (unsigned char c : p)
        if (c < 0x20 || c == 0x7f) return true;  // NUL and the other control characters
    if (p.find("..") != std::string_view::npos) return true;
    if (p.front() == '/' || p.front() == '\\') return true;
    // A drive prefix such as "C:" names another volume on the platforms that have them.
    if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) return true;
    return false;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// The first candidate that is a regular file and, once canonical, lies inside an allowed root.
std::optional<std::pair<fs::path, fs::path>> find_media(const core::DataRoot& root, const std::string& p) {
    fs::path rel(p);
    // The last named component: "a/frag.wav/" and "a/frag.wav/." both name frag.wav.
    fs::path name;
    for (const auto& part : rel)
        if (!part.empty() && part != ".") name = part;
    if (name.empty()) name = rel;
    const fs::path data = root.dir();
    const fs::path legacy = core::legacy_data_root();
    std::vector<fs::path> roots;
    for (const auto& r : {data, legacy})
        if (auto c = canonical_of(r)) roots.push_back(*c);
    const fs::path candidates[] = {
        data / rel,
        data / "recordings" / name,
        data / "Sessions" / name,
        legacy / "recordings" / name,
        legacy / "Sessions" / name,
        legacy / rel,
    };
    for (const auto& c : candidates) {
        std::error_code ec;
        if (!fs::is_regular_file(c, ec)) continue;
        auto canon = canonical_of(c);
        if (!canon) continue;
        bool inside = false;
        for (const auto& r : roots) inside = inside || core::path_is_within(*canon, r);
        // A link that leads out of the data folders is not served.
        if (!inside) continue;
        return std::pair{c, *canon};
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// The open file when it still holds the whole part, else none.
std::shared_ptr<OpenFile> open_part(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto file = std::make_shared<OpenFile>(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < offset + length) return nullptr;
    return file;
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size) {
    std::string_view h = core::trim(header);
    if (!h.starts_with("bytes=")) return std::nullopt;
    h.remove_prefix(6);
    if (h.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: the whole file
    h = core::trim(h);
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = core::trim(h.substr(0, dash)), b = core::trim(h.substr(dash + 1));
    const ByteRange unsatisfiable{1, 0};
    if (a.empty()) {
        auto suffix = parse_u64(b);
        if (!suffix) return std::nullopt;
        if (*suffix == 0 || size == 0) return unsatisfiable;
        std::uint64_t n = std::min(*suffix, size);
        return ByteRange{size - n, size - 1};
    }
    auto first = parse_u64(a);
    if (!first) return std::nullopt;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        auto l = parse_u64(b);
        if (!l || *l < *first) return std::nullopt;
        last = std::min(*l, last);
    }
    if (*first >= size) return unsatisfiable;
    return ByteRange{*first, last};
}

Response serve_media(RequestContext& rc) {
    const std::string* p = rc.params.get("path");
    if (!p || refused_path(*p)) return empty_response(404);
    auto found = find_media(rc.api.data_root, *p);
    if (!found) return empty_response(404);
    const char* type = content_type_for(found->first.extension().string());
    if (!type) return empty_response(404);

    std::error_code ec;
    std::uint64_t size = fs::file_size(found->second, ec);
    if (ec) return empty_response(500);

    std::optional<ByteRange> range;
    if (auto it = rc.req.find(http::field::range); it != rc.req.end())
        range = parse_byte_range(std::string_view(it->value().data(), it->value().size()), size);
    if (range && range->first > range->last) {
        Response res = empty_response(416);
        res.set(http::field::content_range, fmt::format("bytes */{}", size));
        res.set(http::field::accept_ranges, "bytes");
        return res;
    }
    std::uint64_t offset = range ? range->first : 0;
    std::uint64_t length = range ? range->last - range->first + 1 : size;

    // The file is opened on the pool's lane for file reads; the server then streams the part
    // from it, piece by piece.
    return answer_file_from_pool(rc, Lane::Read, [path = found->second, type, range, offset, length, size] {
        auto file = open_part(path, offset, length);
        if (!file) return Answer{empty_response(500), std::nullopt};
        Response res{range ? http::status::partial_content : http::status::ok, 11};
        res.set(http::field::content_type, type);
        res.set(http::field::accept_ranges, "bytes");
        if (range) res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range->first, range->last, size));
        return Answer{std::move(res), FileBody{std::move(file), offset, length}};
    });
}

}  // namespace kestan::api
