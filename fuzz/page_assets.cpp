// The page-served asset lookup: a request path against a small table of brotli streams, one of
// them damaged. The answer is an asset of the table under one of the rule's candidates, with its
// own bytes, or nothing; never another asset's bytes, never a path outside the table.
#include <brotli/encode.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/assets.hpp"

using namespace kestan;

namespace {

struct Page {
    std::string path;
    std::string bytes;
    std::string compressed;
};

std::vector<Page> pages;
std::vector<shell::EmbeddedAsset> assets;
shell::AssetTable table;
const shell::AssetProvider* provider = nullptr;

std::string compress(const std::string& s) {
    std::string out(BrotliEncoderMaxCompressedSize(s.size()), '\0');
    std::size_t n = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                               reinterpret_cast<const std::uint8_t*>(s.data()), &n,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        std::abort();
    out.resize(n);
    return out;
}

[[noreturn]] void fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "%s: %s\n", what, path.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const char* p : {"/index.html", "/settings.html", "/assets/app-1a2b.js", "/assets/style.css",
                          "/help/index.html", "/icon.png", "/a b.html", "/%41.html", "/100%.html"}) {
        pages.push_back({p, std::string("content of ") + p, {}});
    }
    for (auto& p : pages) p.compressed = compress(p.bytes);
    pages.push_back({"/broken.html", "", std::string("\x1b\x03\x00\xf8", 4)});  // a cut stream
    for (const auto& p : pages) assets.push_back({p.path, p.compressed});
    table.assets = assets;
    provider = new shell::AssetProvider(table);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string request(reinterpret_cast<const char*>(data), size);
    auto served = shell::resolve_asset_request(*provider, request);
    if (!served) return 0;
    const Page* page = nullptr;
    for (const auto& p : pages)
        if (p.path == served->path) page = &p;
    if (!page) fail("served a path that is not in the table", request);
    if (served->bytes != page->bytes) fail("served another asset's bytes", request);
    if (served->mime_type != shell::mime_type(served->path)) fail("the type is not the asset's", request);
    return 0;
}
