#pragma once
// ffmpeg and ffprobe played by a FakeRunner: "encoding" and "decoding" copy the input file, so
// tests can read the result back as WAV and see exactly which samples went in.
#include <filesystem>
#include <optional>
#include <string>

#include "fake_runner.hpp"

namespace kestan::testing {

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
        if (!(is_encode(c) ? encode_ok : decode_ok)) return exited(1, "fake converter refused");
        std::error_code ec;
        std::filesystem::copy_file(input, output_path_of(c), std::filesystem::copy_options::overwrite_existing, ec);
        return exited(ec ? 1 : 0, ec.message());
    }
};

}  // namespace kestan::testing
