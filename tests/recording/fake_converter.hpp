#pragma once
// ffmpeg and ffprobe played by a FakeRunner: "encoding" and "decoding" copy the input file, so
// tests can read the result back as WAV and see exactly which samples went in.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fake_runner.hpp"

namespace kestan::testing {

// What a cut-short encode leaves: the file type box and the start of the media data box.
inline const std::string kPartialMp4 = std::string("\0\0\0\x18" "ftypM4A \0\0\x02\0" "isomM4A ", 24) +
                                       std::string("\0\x10\0\0" "mdat", 8) + std::string(40, '\x5a');

struct CopyingConverter {
    bool encode_ok = true;
    bool decode_ok = true;
    std::optional<double> probe_seconds;  // ffprobe's answer; none makes it fail

    FakeRunner runner{[this](const ProcessCall& c) { return answer(c); }};

    CopyingConverter() = default;
    CopyingConverter(const CopyingConverter&) = delete;
    CopyingConverter& operator=(const CopyingConverter&) = delete;

    static bool is_encode(const ProcessCall& c) {
        for (const auto& a : c.args)
            if (a == "-c:a") return true;
        return false;
    }
    std::size_t encode_calls() const {
        std::size_t n = 0;
        for (const auto& c : runner.calls()) n += is_encode(c);
        return n;
    }

private:
    std::expected<platform::ProcessResult, std::string> answer(const ProcessCall& c) const {
        if (c.args.size() == 1 && c.args[0] == "-version") {
            if (c.program != "ffmpeg") return std::unexpected(std::string("not found"));
            return exited(0);
        }
        if (c.program == "ffprobe") {
            if (!probe_seconds) return exited(1, "no duration");
            return exited(0, {}, std::to_string(*probe_seconds) + "\n");
        }
        std::string input;
        for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
            if (c.args[i] == "-i") input = c.args[i + 1].substr(c.args[i + 1].rfind("file:", 0) == 0 ? 5 : 0);
        }
        if (is_encode(c) && !encode_ok) {
            // ffmpeg creates its output before it encodes: a failed run leaves the start of
            // an MP4 that no reader accepts.
            std::ofstream(output_path_of(c), std::ios::binary) << kPartialMp4;
            return exited(1, "fake converter refused");
        }
        if (!is_encode(c) && !decode_ok) return exited(1, "fake converter refused");
        std::error_code ec;
        std::filesystem::copy_file(input, output_path_of(c), std::filesystem::copy_options::overwrite_existing, ec);
        return exited(ec ? 1 : 0, ec.message());
    }
};

}  // namespace kestan::testing
