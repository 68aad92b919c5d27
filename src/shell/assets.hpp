#pragma once
// The pages, scripts, style sheet and icon compiled into the program as brotli streams, and
// the rule that turns a window's request path into one of them.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestan::shell {

struct EmbeddedAsset {
    std::string_view path;        // "/" + path relative to the page folder, "/" separators
    std::string_view compressed;  // one brotli stream
};

// Further digests of one page (no page has an inline script, so the table holds none).
struct PageDigests {
    std::string_view page;
    std::span<const std::string_view> digests;
};

struct AssetTable {
    std::span<const EmbeddedAsset> assets;             // sorted by path
    std::span<const std::string_view> script_digests;  // "'sha256-…'", in order of script path
    std::span<const PageDigests> page_digests;
};

// The program's own table, generated at build time from the built pages.
const AssetTable& embedded_pages();

struct AssetEntry {
    std::string path;
    std::string bytes;
};

// Decompresses on every request. The table's data must outlive the provider.
class AssetProvider {
public:
    explicit AssetProvider(const AssetTable& table);

    bool contains(std::string_view path) const;
    // The plain bytes of the asset with exactly this path; none when missing or when its
    // stream does not decode.
    std::optional<std::string> get(std::string_view path) const;
    // Every entry that decodes, in path order.
    std::vector<AssetEntry> entries() const;
    // The page's own digests followed by the script digests.
    std::vector<std::string_view> digests(std::string_view page_path) const;

private:
    const EmbeddedAsset* find(std::string_view path) const;

    AssetTable table_;
    std::vector<const EmbeddedAsset*> sorted_;
};

// One complete brotli stream; none for a damaged or cut stream or bytes after its end.
std::optional<std::string> brotli_decompress(std::string_view compressed);

// The content type of a file by its extension (any case).
std::string_view mime_type(std::string_view path);

struct ServedAsset {
    std::string path;  // the matched asset
    std::string bytes;
    std::string_view mime_type;
};

// The serving rule: one trailing "/" removed, percent-escapes decoded once, empty meaning
// "index.html"; then the exact path, path + ".html", path + "/index.html", and finally
// "/index.html". A path that does not decode (bad escape, NUL) matches nothing and so gets
// the main page. None when no candidate exists or the matched asset does not decode.
std::optional<ServedAsset> resolve_asset_request(const AssetProvider& provider, std::string_view request_path);

}  // namespace kestan::shell
