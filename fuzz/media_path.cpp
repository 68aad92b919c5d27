// The media route's path confinement: a path as the server hands it over (the rest after
// "/media/", decoded once) against a data root and a legacy root that hold audio files, with
// links and files outside both. Whatever is served must be a file inside a root: every inside
// file holds only "I" bytes, every outside one only "O" bytes. The byte range reader is checked
// on the side.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/context.hpp"
#include "api/media_routes.hpp"

using namespace kestan;
namespace fs = std::filesystem;

namespace {

fs::path base;
api::ApiContext context;

[[noreturn]] void fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "%s: %s\n", what, path.c_str());
    std::abort();
}

void file(const fs::path& p, char fill) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(64, fill);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = (fs::temp_directory_path() / "kestan-fuzz-media-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    base = tmpl;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(base, ec);
    });
    const fs::path data = base / "data", legacy = base / "home" / ".kestan" / "datas", out = base / "outside";
    ::setenv("KESTAN_DATA_DIR", data.c_str(), 1);
    context.data_root = core::DataRoot(data);
    ::setenv("HOME", (base / "home").c_str(), 1);
    file(data / "recordings" / "rec_2026-03-01_14-05-09.m4a", 'I');
    file(data / "recordings" / "rec_2026-03-01_14-15-09.wav", 'I');
    file(data / "Sessions" / "session_1_1700000000.m4a", 'I');
    file(data / "imported" / "talk.mp3", 'I');
    file(legacy / "recordings" / "recording_1700000000.wav", 'I');
    file(legacy / "Sessions" / "old.ogg", 'I');
    file(out / "secret.wav", 'O');
    file(out / "recordings" / "other.m4a", 'O');
    file(base / "data-evil" / "x.wav", 'O');  // a sibling whose name starts like the root
    fs::create_symlink(out / "secret.wav", data / "recordings" / "link.wav");
    fs::create_directory_symlink(out, data / "linked");
    fs::create_directory_symlink(legacy / "Sessions", data / "legacy_sessions");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // An optional Range header after the first newline.
    std::string raw = input.substr(0, input.find('\n'));
    std::string range = raw.size() < input.size() ? input.substr(raw.size() + 1) : std::string();

    api::Request req{api::http::verb::get, "/media/" + raw, 11};
    if (!range.empty() && range.find_first_of("\r\n") == std::string::npos) req.set(api::http::field::range, range);
    api::RequestContext rc{req, std::string_view(req.target().data(), req.target().size()), {}, {}, context};
    rc.params.values.emplace_back("path", api::percent_decode(raw, false));

    api::Response res = api::serve_media(rc);
    const unsigned status = res.result_int();
    if (status == 200 || status == 206) {
        if (res.body().find_first_not_of('I') != std::string::npos) fail("served a file outside the roots", raw);
        if (res.body().empty()) fail("served nothing", raw);
    } else if (status != 404 && status != 416) {
        fail("answered with another status", raw);
    }

    for (std::uint64_t file_size : {0ull, 1ull, 64ull, 18446744073709551615ull}) {
        if (auto r = api::parse_byte_range(range, file_size); r && r->first <= r->last) {
            if (r->last >= file_size) fail("a range past the end of the file", range);
        }
    }
    return 0;
}
