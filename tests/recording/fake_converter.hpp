#pragma once
// ffmpeg and ffprobe played by a FakeRunner: "encoding" and "decoding" copy the input file (or
// the samples fed on standard input), so tests can read the result back as WAV and see exactly
// which samples went in.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_runner.hpp"
#include "recording/wav.hpp"

namespace kestan::testing {

// What a cut-short encode leaves: the file type box and the start of the media data box.
inline const std::string kPartialMp4 = std::string(
                                           "\0\0\0\x18"
                                           "ftypM4A \0\0\x02\0"
                                           "isomM4A ",
                                           24) +
                                       std::string(
                                           "\0\x10\0\0"
                                           "mdat",
                                           8) +
                                       std::string(40, '\x5a');

struct CopyingConverter {
    bool encode_ok = true;
    bool decode_ok = true;
    std::optional<double> probe_seconds;  // ffprobe's answer; none makes it fail
    std::set<std::string> undecodable;    // file names the decoder rejects as damaged
    std::set<std::string> out_of_space;   // file names whose decode finds the disk full
    bool decoder_found = true;            // false: no ffmpeg answers "-version"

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
    // Raw 16-bit samples fed on standard input ("-f s16le -ar <rate>") come out as a WAV.
    static std::expected<platform::ProcessResult, std::string> copy_raw_input(const ProcessCall& c) {
        std::uint32_t rate = 0;
        for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
            if (c.args[i] == "-ar") rate = static_cast<std::uint32_t>(std::stoul(c.args[i + 1]));
        }
        std::vector<std::int16_t> samples(c.input.size() / 2);
        std::memcpy(samples.data(), c.input.data(), samples.size() * 2);
        auto w = recording::write_wav_file(output_path_of(c), samples, rate);
        return exited(w ? 0 : 1, w ? std::string() : w.error());
    }

    std::expected<platform::ProcessResult, std::string> answer(const ProcessCall& c) const {
        if (c.args.size() == 1 && c.args[0] == "-version") {
            if (c.program != "ffmpeg" || !decoder_found) return std::unexpected(std::string("not found"));
            return exited(0);
        }
        if (c.program == "ffprobe") {
            if (!probe_seconds) return exited(1, "no duration");
            return exited(0, {}, std::to_string(*probe_seconds) + "\n");
        }
        // Inputs follow "-i"; every other "file:" argument is an output, the k-th for the k-th
        // input (one decoder run may take several files).
        std::vector<std::string> inputs, outputs;
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            const std::string& a = c.args[i];
            const std::string path = a.substr(a.rfind("file:", 0) == 0 ? 5 : 0);
            if (i > 0 && c.args[i - 1] == "-i")
                inputs.push_back(path);
            else if (a.rfind("file:", 0) == 0)
                outputs.push_back(path);
        }
        const std::string input = inputs.empty() ? std::string() : inputs.back();
        if (is_encode(c) && !encode_ok) {
            // ffmpeg creates its output before it encodes: a failed run leaves the start of
            // an MP4 that no reader accepts.
            std::ofstream(output_path_of(c), std::ios::binary) << kPartialMp4;
            return exited(1, "fake converter refused");
        }
        if (!is_encode(c) && !decode_ok) return exited(1, "fake converter refused");
        if (input == "pipe:0") return copy_raw_input(c);
        for (const auto& in : inputs) {
            // Like ffmpeg, a run stops at an input it cannot open, before any output.
            const std::string name = std::filesystem::path(in).filename().string();
            if (undecodable.count(name)) {
                return exited(1, "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55] moov atom not found\n" + in +
                                     ": Invalid data found when processing input");
            }
            if (out_of_space.count(name)) return exited(1, "Error writing frame: No space left on device");
        }
        if (inputs.size() != outputs.size()) return exited(1, "inputs and outputs do not pair up");
        std::error_code ec;
        for (std::size_t k = 0; k < inputs.size() && !ec; ++k) {
            std::filesystem::copy_file(inputs[k], outputs[k], std::filesystem::copy_options::overwrite_existing, ec);
        }
        return exited(ec ? 1 : 0, ec.message());
    }
};

}  // namespace kestan::testing
