#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>

namespace kestan::shell {

AssetProvider::AssetProvider(const AssetTable& table) : table_(table) {
    // The generated table is sorted already; a hand-made one need not be.
    sorted_.reserve(table_.assets.size());
    for (const auto& asset : table_.assets) sorted_.push_back(&asset);
    std::ranges::stable_sort(sorted_, {}, &EmbeddedAsset::path);
}

const EmbeddedAsset* AssetProvider::find(std::string_view path) const {
    auto it = std::ranges::lower_bound(sorted_, path, {}, &EmbeddedAsset::path);
    if (it == sorted_.end() || (*it)->path != path) return nullptr;
    return *it;
}

bool AssetProvider::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<std::string> AssetProvider::get(std::string_view path) const {
    const EmbeddedAsset* asset = find(path);
    if (!asset) return std::nullopt;
    return brotli_decompress(asset->compressed);
}

std::vector<AssetEntry> AssetProvider::entries() const {
    std::vector<AssetEntry> out;
    out.reserve(sorted_.size());
    for (const EmbeddedAsset* asset : sorted_) {
        if (auto bytes = brotli_decompress(asset->compressed))
            out.push_back({std::string(asset->path), std::move(*bytes)});
    }
    return out;
}

std::vector<std::string_view> AssetProvider::digests(std::string_view page_path) const {
    std::vector<std::string_view> out;
    for (const auto& page : table_.page_digests) {
        if (page.page == page_path) out.insert(out.end(), page.digests.begin(), page.digests.end());
    }
    out.insert(out.end(), table_.script_digests.begin(), table_.script_digests.end());
    return out;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    std::string out;
    std::array<std::uint8_t, 64 * 1024> chunk;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    std::size_t available_in = compressed.size();
    for (;;) {
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the entry is not what the build wrote.
                if (available_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // cut short
            case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
        }
    }
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes every "%XX" once; none for a malformed escape or a decoded NUL.
std::optional<std::string> percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            if (i + 2 >= in.size()) return std::nullopt;
            int hi = hex_value(in[i + 1]);
            int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string_view mime_type(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"json", "application/json"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},
        {"opus", "audio/opus"},
        {"m4a", "audio/mp4"},
        {"flac", "audio/flac"},
    };
    std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    std::ranges::transform(ext, ext.begin(), ascii_lower);
    for (const auto& [known, type] : kTypes) {
        if (ext == known) return type;
    }
    return "application/octet-stream";
}

std::optional<ServedAsset> resolve_asset_request(const AssetProvider& provider, std::string_view request_path) {
    if (request_path.ends_with('/')) request_path.remove_suffix(1);

    std::vector<std::string> candidates;
    if (auto decoded = percent_decode(request_path)) {
        std::string_view path = *decoded;
        while (path.starts_with('/')) path.remove_prefix(1);
        std::string base = "/" + std::string(path.empty() ? "index.html" : path);
        candidates = {base, base + ".html", base + "/index.html"};
    }
    candidates.push_back("/index.html");

    for (auto& candidate : candidates) {
        if (!provider.contains(candidate)) continue;
        auto bytes = provider.get(candidate);
        // A matched asset that does not decode is an error, not a reason to show another page.
        if (!bytes) return std::nullopt;
        std::string_view type = mime_type(candidate);
        return ServedAsset{std::move(candidate), std::move(*bytes), type};
    }
    return std::nullopt;
}

}  // namespace kestan::shell
