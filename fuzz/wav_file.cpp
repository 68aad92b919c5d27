// A WAV file with any bytes: the header reader, the whole-file reader, the duration and the
// start-up repair of a cut-off fragment. Nothing may be read beyond the file, no allocation
// may follow a size the header states, and the repair changes only the RIFF size and the data
// chunk's size (a refused repair changes nothing).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "recording/wav.hpp"

using namespace kestan;
namespace fs = std::filesystem;

namespace {

fs::path work_dir;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void put(const fs::path& p, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A RAM-backed folder when there is one: the target writes a file per input.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "kestan-fuzz-wav-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) fail("no work folder");
    work_dir = tmpl;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(work_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path wav = work_dir / "input.wav";
    put(wav, data, size);

    if (auto info = recording::read_wav_info(wav)) {
        if (info->channels == 0) fail("a header without channels was taken");
        if (info->data_offset > size) fail("the data begins past the end of the file");
    }
    if (auto audio = recording::read_wav_mono(wav)) {
        // Never more samples than the bytes of the file could hold.
        if (audio->samples.size() > size) fail("more samples than bytes");
    }
    (void)recording::audio_duration(wav);

    const std::string before(reinterpret_cast<const char*>(data), size);
    const bool repaired = recording::repair_wav_header(wav).has_value();
    const std::string after = get(wav);
    if (after.size() != before.size()) fail("the repair changed the file's length");
    if (!repaired) {
        if (after != before) fail("a refused repair changed the file");
        return 0;
    }
    if (u32_at(after, 4) != static_cast<std::uint32_t>(size - 8)) fail("RIFF size not from the file size");
    // Past the RIFF size, only the size field of one data chunk may change, and never to more
    // bytes than follow that field.
    std::size_t first = size, last = 0;
    for (std::size_t i = 8; i < size; ++i) {
        if (after[i] == before[i]) continue;
        first = std::min(first, i);
        last = i;
    }
    if (first < size) {
        if (last - first >= 4) fail("the repair changed a byte outside the size fields");
        std::size_t field = 0;
        for (std::size_t k = std::max<std::size_t>(last >= 3 ? last - 3 : 0, 12); k <= first; ++k) {
            if (k + 4 <= size && before.compare(k - 4, 4, "data") == 0) field = k;
        }
        if (field == 0) fail("the repair changed a byte outside the size fields");
        if (u32_at(after, field) > size - (field + 4)) fail("data size beyond the end of the file");
    }
    (void)recording::read_wav_mono(wav);
    return 0;
}
