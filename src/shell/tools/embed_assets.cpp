// Build-time generator of the embedded tables:
//   kestan_embed_assets pages <input-dir> <output.cpp> <function-name>
//   kestan_embed_assets icon <icon.png> <output.cpp>
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Failure("cannot read " + path.string());
    return bytes;
}

// Written beside the target and renamed, so a failed run leaves no half file for the build.
void write_file(const fs::path& path, const std::string& text) {
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) throw Failure("cannot write " + tmp.string());
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw Failure("cannot write " + path.string());
    }
}

// Every file is stored compressed, even where that makes it larger, so the reader has one path.
std::string brotli_compress(std::string_view plain) {
    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
    if (!state || !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, 11) ||
        !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, 22) ||
        !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT,
                                   static_cast<std::uint32_t>(std::min<std::size_t>(plain.size(), 1u << 30))))
        throw Failure("cannot set up the brotli encoder");

    std::string out;
    std::array<std::uint8_t, 64 * 1024> chunk;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(plain.data());
    std::size_t available_in = plain.size();
    do {
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        if (!BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out,
                                         &next_out, nullptr))
            throw Failure("brotli compression failed");
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    } while (!BrotliEncoderIsFinished(state.get()) || BrotliEncoderHasMoreOutput(state.get()));
    return out;
}

std::string script_digest(std::string_view plain) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(plain.data(), plain.size(), digest, &length, EVP_sha256(), nullptr))
        throw Failure("SHA-256 failed");
    std::string b64(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length));
    b64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + b64 + "'";
}

// A C++ string literal of the bytes, in lines of adjacent literals. Octal escapes always take
// three digits, so a following digit can never join them; '?' is escaped against trigraphs.
std::string string_literal(std::string_view bytes, std::size_t per_line = 96) {
    std::string out = "\"";
    std::size_t on_line = 0;
    for (unsigned char c : bytes) {
        if (on_line == per_line) {
            out += "\"\n    \"";
            on_line = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        }
        ++on_line;
    }
    out += "\"";
    return out;
}

// "a::b::f" -> {"a::b", "f"}.
std::pair<std::string, std::string> split_function_name(std::string_view name) {
    std::size_t sep = name.rfind("::");
    if (sep == std::string_view::npos) return {"", std::string(name)};
    return {std::string(name.substr(0, sep)), std::string(name.substr(sep + 2))};
}

bool valid_identifier_path(std::string_view name) {
    if (name.empty()) return false;
    bool at_start = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == ':' && i + 1 < name.size() && name[i + 1] == ':' && !at_start) {
            ++i;
            at_start = true;
            continue;
        }
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!(alpha || (digit && !at_start))) return false;
        at_start = false;
    }
    return !at_start;
}

struct PageFile {
    std::string path;  // "/" + relative path
    std::string plain;
};

std::vector<PageFile> collect_pages(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Failure("no page folder at " + dir.string());
    std::vector<PageFile> files;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string rel = it->path().lexically_relative(dir).generic_string();
        files.push_back({"/" + rel, read_file(it->path())});
    }
    if (ec) throw Failure("cannot list " + dir.string() + ": " + ec.message());
    if (files.empty()) throw Failure("the page folder " + dir.string() + " holds no file");
    // std::string compares as unsigned bytes, so this is byte order of the paths.
    std::ranges::sort(files, {}, &PageFile::path);
    return files;
}

std::string generate_pages(const fs::path& dir, std::string_view function_name) {
    auto [ns, fn] = split_function_name(function_name);
    if (!valid_identifier_path(function_name)) throw Failure("not a function name: " + std::string(function_name));
    std::vector<PageFile> files = collect_pages(dir);

    std::ostringstream out;
    out << "// Generated by kestan_embed_assets from the page folder; edit the pages, not this file.\n"
        << "#include <span>\n#include <string_view>\n\n#include \"shell/assets.hpp\"\n\n"
        << "namespace {\n\n";
    std::vector<std::string> digests;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const PageFile& file = files[i];
        std::string compressed = brotli_compress(file.plain);
        out << "// " << string_literal(file.path) << ": " << file.plain.size() << " bytes, stored " << compressed.size()
            << "\n"
            << "constexpr char kData" << i << "[] =\n    " << string_literal(compressed) << ";\n\n";
        if (file.path.ends_with(".js")) digests.push_back(script_digest(file.plain));
    }
    out << "constexpr kestan::shell::EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    {std::string_view(" << string_literal(files[i].path) << ", " << files[i].path.size()
            << "), std::string_view(kData" << i << ", sizeof kData" << i << " - 1)},\n";
    }
    out << "};\n\n";
    if (!digests.empty()) {
        out << "constexpr std::string_view kScriptDigests[] = {\n";
        for (const auto& d : digests) out << "    " << string_literal(d) << ",\n";
        out << "};\n\n";
    }
    out << "}  // namespace\n\n";
    if (!ns.empty()) out << "namespace " << ns << " {\n\n";
    out << "const kestan::shell::AssetTable& " << fn << "() {\n"
        << "    static const kestan::shell::AssetTable table{\n"
        << "        std::span<const kestan::shell::EmbeddedAsset>(kAssets),\n"
        << "        " << (digests.empty() ? "{}" : "std::span<const std::string_view>(kScriptDigests)") << ",\n"
        << "        {},\n"
        << "    };\n"
        << "    return table;\n"
        << "}\n";
    if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
    return out.str();
}

// The default window icon: the bundle icon scaled to 32 x 32, 8-bit RGBA, rows packed (128 bytes).
std::string window_icon_rgba(const fs::path& png) {
    constexpr int kSize = 32;
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!loaded) {
        std::string msg = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        throw Failure("cannot load " + png.string() + ": " + msg);
    }
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> source(loaded, &g_object_unref);
    if (gdk_pixbuf_get_bits_per_sample(source.get()) != 8) throw Failure(png.string() + " is not an 8-bit image");
    if (!gdk_pixbuf_get_has_alpha(source.get())) {
        GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(source.get(), FALSE, 0, 0, 0);
        if (!with_alpha) throw Failure("cannot add an alpha channel to " + png.string());
        source.reset(with_alpha);
    }
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> scaled(
        gdk_pixbuf_scale_simple(source.get(), kSize, kSize, GDK_INTERP_HYPER), &g_object_unref);
    if (!scaled || gdk_pixbuf_get_n_channels(scaled.get()) != 4 || !gdk_pixbuf_get_has_alpha(scaled.get()) ||
        gdk_pixbuf_get_width(scaled.get()) != kSize || gdk_pixbuf_get_height(scaled.get()) != kSize)
        throw Failure("cannot scale " + png.string());

    const guint8* pixels = gdk_pixbuf_read_pixels(scaled.get());
    const int stride = gdk_pixbuf_get_rowstride(scaled.get());
    std::string rgba;
    rgba.reserve(kSize * kSize * 4);
    for (int y = 0; y < kSize; ++y)
        rgba.append(reinterpret_cast<const char*>(pixels + static_cast<std::size_t>(y) * stride), kSize * 4);
    return rgba;
}

std::string generate_icon(const fs::path& png) {
    std::string bytes = read_file(png);
    static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
    if (!std::string_view(bytes).starts_with(kSignature)) throw Failure(png.string() + " is not a PNG file");
    std::string rgba = window_icon_rgba(png);

    std::ostringstream out;
    out << "// Generated by kestan_embed_assets from icons/icon.png; replace the PNG, not this file.\n"
        << "#include <cstdint>\n#include <span>\n#include <string_view>\n\n#include \"shell/app_icon.hpp\"\n\n"
        << "namespace kestan::shell {\n\nnamespace {\n\n"
        << "constexpr char kPng[] =\n    " << string_literal(bytes) << ";\n\n"
        << "constexpr std::uint8_t kWindowIcon[" << rgba.size() << "] = {";
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x,", static_cast<unsigned char>(rgba[i]));
        out << (i % 24 == 0 ? "\n    " : "") << hex;
    }
    out << "\n};\n\n}  // namespace\n\n"
        << "std::string_view app_icon_png() { return {kPng, sizeof kPng - 1}; }\n\n"
        << "std::span<const std::uint8_t> default_window_icon_rgba() { return kWindowIcon; }\n\n"
        << "}  // namespace kestan::shell\n";
    return out.str();
}

int usage() {
    std::fputs(
        "usage: kestan_embed_assets pages <input-dir> <output.cpp> <function-name>\n"
        "       kestan_embed_assets icon <icon.png> <output.cpp>\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    try {
        if (args.size() == 4 && args[0] == "pages") {
            write_file(fs::path(args[2]), generate_pages(fs::path(args[1]), args[3]));
        } else if (args.size() == 3 && args[0] == "icon") {
            write_file(fs::path(args[2]), generate_icon(fs::path(args[1])));
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestan_embed_assets: %s\n", e.what());
        return 1;
    }
    return 0;
}
