#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "shell/app_icon.hpp"
#include "shell/assets.hpp"
#include "support/temp_env.hpp"

extern char** environ;

namespace kestan::shell::testing {

// Built from tests/shell/pages whatever the program embeds.
const AssetTable& fixture_pages();

namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file of the folder, keyed by its served path.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) files["/" + e.path().lexically_relative(dir).generic_string()] = read_bytes(e.path());
    }
    return files;
}

std::string sha256_digest_text(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string b64(64, '\0');
    b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, n));
    return "'sha256-" + b64 + "'";
}

void expect_table_matches_folder(const AssetTable& table, const fs::path& dir) {
    auto files = folder_files(dir);
    ASSERT_FALSE(files.empty());
    AssetProvider provider(table);
    auto entries = provider.entries();
    ASSERT_EQ(entries.size(), files.size());
    ASSERT_EQ(table.assets.size(), files.size());
    auto file = files.begin();
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.path);
        EXPECT_EQ(entry.path, file->first);
        EXPECT_TRUE(entry.bytes == file->second) << "served bytes differ from the file";
        auto got = provider.get(entry.path);
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == file->second);
        ++file;
    }
    EXPECT_TRUE(std::ranges::is_sorted(table.assets, {}, &EmbeddedAsset::path));

    // One digest per script, in path order, each of the script's plain bytes.
    std::vector<std::string> expected;
    for (const auto& [path, bytes] : files) {
        if (path.ends_with(".js")) expected.push_back(sha256_digest_text(bytes));
    }
    std::vector<std::string> digests(table.script_digests.begin(), table.script_digests.end());
    EXPECT_EQ(digests, expected);
    for (const auto& d : digests) EXPECT_EQ(d.size(), 53u) << d;
    EXPECT_TRUE(table.page_digests.empty());
}

TEST(EmbeddedAssets, ProgramTableHoldsItsPageFolderBitForBit) {
    expect_table_matches_folder(embedded_pages(), KESTAN_PROGRAM_PAGES_DIR);
}

TEST(EmbeddedAssets, FixtureTableHoldsEveryFileWithScriptDigests) {
    expect_table_matches_folder(fixture_pages(), KESTAN_TEST_PAGES_DIR);
    // The fixture's one script; its digest is what digests() gives for any page.
    AssetProvider provider(fixture_pages());
    auto script = provider.get("/assets/harness.js");
    ASSERT_TRUE(script);
    for (std::string_view page : {"/index.html", "/silence-dialog.html", "/nothing"}) {
        auto digests = provider.digests(page);
        ASSERT_EQ(digests.size(), 1u) << page;
        EXPECT_EQ(digests[0], sha256_digest_text(*script));
    }
}

// The noise image does not compress, so its stored stream is longer than the file; the icon
// is the application's own.
TEST(EmbeddedAssets, ImagesAreServedBitExactAlsoWhenStoredLarger) {
    AssetProvider provider(fixture_pages());
    for (std::string_view path : {"/assets/noise.png", "/assets/icon.png"}) {
        SCOPED_TRACE(path);
        const std::string file = read_bytes(fs::path(KESTAN_TEST_PAGES_DIR) / path.substr(1));
        auto stored = std::ranges::find(fixture_pages().assets, path, &EmbeddedAsset::path);
        ASSERT_NE(stored, fixture_pages().assets.end());
        if (path == "/assets/noise.png") {
            EXPECT_GT(stored->compressed.size(), file.size());
        }
        auto served = resolve_asset_request(provider, path);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->mime_type, "image/png");
        EXPECT_TRUE(served->bytes == file);
    }
    EXPECT_TRUE(*provider.get("/assets/icon.png") == app_icon_png());
}

TEST(EmbeddedAssets, RequestPathsFollowTheServingRule) {
    AssetProvider provider(fixture_pages());
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"//", "/index.html"},
        {"index.html", "/index.html"},
        {"silence-dialog.html", "/silence-dialog.html"},
        {"/silence-dialog.html", "/silence-dialog.html"},
        {"//silence-dialog.html", "/silence-dialog.html"},
        {"/silence-dialog", "/silence-dialog.html"},
        {"/silence-dialog/", "/silence-dialog.html"},
        {"/silence-dialog//", "/index.html"},  // only one trailing "/" goes
        {"/assets/harness.js", "/assets/harness.js"},
        {"/assets/harness.js/", "/assets/harness.js"},
        {"/guide", "/guide/index.html"},
        {"/guide/", "/guide/index.html"},
        {"/guide/index", "/guide/index.html"},
        {"/nothing/here", "/index.html"},
        {"/assets", "/index.html"},
        {"/Index.html", "/index.html"},  // exact, case and all: falls back
        // Escapes are decoded once.
        {"/silence%2Ddialog.html", "/silence-dialog.html"},
        {"/silence%2ddialog", "/silence-dialog.html"},
        {"%2Fassets%2Fharness.js", "/assets/harness.js"},
        {"/silence%252Ddialog.html", "/index.html"},
        // A path that does not decode matches nothing and gets the main page.
        {"/silence-dialog.html%", "/index.html"},
        {"/silence-dialog.html%4", "/index.html"},
        {"/silence%zzdialog.html", "/index.html"},
        {"/silence-dialog.html%00", "/index.html"},
        {"/assets/harness.js%00.html", "/index.html"},
    };
    for (const auto& [request, expected] : cases) {
        SCOPED_TRACE(std::string("request \"") + std::string(request) + "\"");
        auto served = resolve_asset_request(provider, request);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->path, expected);
        EXPECT_EQ(served->bytes, read_bytes(fs::path(KESTAN_TEST_PAGES_DIR) / expected.substr(1)));
        EXPECT_EQ(served->mime_type, mime_type(expected));
    }
}

TEST(EmbeddedAssets, MimeTypesByExtensionInAnyCase) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/INDEX.HTML", "text/html; charset=utf-8"},
        {"/old.htm", "text/html; charset=utf-8"},
        {"/assets/main-CjEZeI5I.js", "text/javascript"},
        {"/assets/x.mjs", "text/javascript"},
        {"/assets/main-asx6mP4h.css", "text/css"},
        {"/assets/icon.png", "image/png"},
        {"/assets/Icon.PnG", "image/png"},
        {"/logo.svg", "image/svg+xml"},
        {"/favicon.ico", "image/x-icon"},
        {"/data.json", "application/json"},
        {"/f.woff", "font/woff"},
        {"/f.woff2", "font/woff2"},
        {"/f.ttf", "font/ttf"},
        {"/f.otf", "font/otf"},
        {"/a.mp3", "audio/mpeg"},
        {"/a.wav", "audio/wav"},
        {"/a.ogg", "audio/ogg"},
        {"/a.m4a", "audio/mp4"},
        {"/a.flac", "audio/flac"},
        {"/a.opus", "audio/opus"},
        {"/archive.tar.gz", "application/octet-stream"},
        {"/README", "application/octet-stream"},
        {"/assets.js/readme", "application/octet-stream"},  // the dot is in a folder name
        {"/trailing.", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mime_type(path), type) << path;
}

TEST(EmbeddedAssets, DamagedStreamGivesNone) {
    AssetProvider fixture(fixture_pages());
    const auto& good =
        *std::ranges::find(fixture_pages().assets, std::string_view("/assets/harness.js"), &EmbeddedAsset::path);
    const std::string stream(good.compressed);
    std::string flipped = stream;
    flipped[flipped.size() / 2] ^= 0x5a;
    const std::string cut = stream.substr(0, stream.size() - 3);
    const std::string trailing = stream + "x";
    const std::string garbage = "not a brotli stream at all";

    ASSERT_TRUE(brotli_decompress(stream));
    for (const auto& bad : {flipped, cut, trailing, garbage}) {
        EXPECT_FALSE(brotli_decompress(bad));
    }

    // A table whose main page is damaged: the page, the fallback to it and the listing leave
    // it out rather than serve something else.
    const EmbeddedAsset assets[] = {
        {"/assets/harness.js", good.compressed},
        {"/index.html", cut},
    };
    AssetProvider provider(AssetTable{assets, {}, {}});
    EXPECT_FALSE(provider.get("/index.html"));
    EXPECT_TRUE(provider.get("/assets/harness.js"));
    EXPECT_FALSE(resolve_asset_request(provider, "/"));
    EXPECT_FALSE(resolve_asset_request(provider, "/nothing"));
    EXPECT_TRUE(resolve_asset_request(provider, "/assets/harness.js"));
    auto entries = provider.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "/assets/harness.js");
}

TEST(EmbeddedAssets, TableWithoutMainPageServesNothingUnknown) {
    const auto& harness =
        *std::ranges::find(fixture_pages().assets, std::string_view("/assets/harness.js"), &EmbeddedAsset::path);
    // Out of order on purpose: the provider does not rely on the table being sorted.
    const EmbeddedAsset assets[] = {
        {"/z.js", harness.compressed},
        {"/assets/harness.js", harness.compressed},
    };
    AssetProvider provider(AssetTable{assets, {}, {}});
    EXPECT_TRUE(provider.get("/z.js"));
    EXPECT_TRUE(provider.get("/assets/harness.js"));
    EXPECT_FALSE(provider.get("/a"));
    EXPECT_FALSE(resolve_asset_request(provider, "/"));
    EXPECT_FALSE(resolve_asset_request(provider, "/missing"));
}

TEST(AppIcon, DefaultWindowIconIsThe32PixelRgbaOfTheAppIcon) {
    auto rgba = default_window_icon_rgba();
    ASSERT_EQ(rgba.size(), 4096u);
    auto pixel = [&](int x, int y) { return rgba.subspan((y * 32 + x) * 4, 4); };
    int opaque = 0;
    for (int i = 0; i < 32 * 32; ++i) opaque += rgba[i * 4 + 3] != 0;
    EXPECT_GT(opaque, 0);
    EXPECT_LT(opaque, 32 * 32);  // the corners around the round icon stay transparent
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(31, 31)[3], 0);
    // The blue ring, below the centre and right of it: opaque, with blue above red and green.
    for (auto [x, y] : {std::pair{16, 25}, std::pair{25, 16}}) {
        auto p = pixel(x, y);
        SCOPED_TRACE(::testing::Message() << x << "," << y);
        EXPECT_EQ(p[3], 255);
        EXPECT_GT(p[2], p[0] + 80);
        EXPECT_GT(p[2], p[1]);
    }
    // The white inner disc.
    for (int c = 0; c < 4; ++c) EXPECT_GE(pixel(16, 16)[c], 250) << c;
}

// Runs the generator with its error output in err_file; its exit code.
int run_generator(const std::vector<std::string>& args, const fs::path& err_file) {
    std::vector<char*> argv;
    std::string tool = KESTAN_EMBED_ASSETS_TOOL;
    argv.push_back(tool.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EmbedAssetsTool, RefusesMissingOrEmptyFolder) {
    kestan::testing::TempDir tmp;
    fs::create_directories(tmp.path() / "empty/sub");  // folders only: still no file
    const fs::path out = tmp.path() / "out.cpp";
    const fs::path err = tmp.path() / "err.txt";
    for (const fs::path& dir : {tmp.path() / "missing", tmp.path() / "empty"}) {
        SCOPED_TRACE(dir.string());
        EXPECT_EQ(run_generator({"pages", dir.string(), out.string(), "kestan::shell::embedded_pages"}, err), 1);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_NE(read_bytes(err).find(dir.string()), std::string::npos) << read_bytes(err);
    }
    // The same folder with one file is accepted.
    kestan::testing::write_text(tmp.path() / "empty/sub/a.js", "export {};\n");
    EXPECT_EQ(run_generator({"pages", (tmp.path() / "empty").string(), out.string(), "f"}, err), 0) << read_bytes(err);
    EXPECT_NE(read_bytes(out).find("\"/sub/a.js\""), std::string::npos);
    EXPECT_NE(read_bytes(out).find(sha256_digest_text("export {};\n")), std::string::npos);
}

TEST(EmbedAssetsTool, RefusesAnIconThatIsNotAPng) {
    kestan::testing::TempDir tmp;
    const fs::path out = tmp.path() / "icon.cpp";
    const fs::path err = tmp.path() / "err.txt";
    kestan::testing::write_text(tmp.path() / "icon.png", "GIF89a not a png");
    EXPECT_EQ(run_generator({"icon", (tmp.path() / "icon.png").string(), out.string()}, err), 1);
    EXPECT_EQ(run_generator({"icon", (tmp.path() / "none.png").string(), out.string()}, err), 1);
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace kestan::shell::testing
