#pragma once
// Audio file toolbox: the growing WAV fragment, whole-file WAV read and write, sample
// conversion, mixing and resampling, and m4a encode/decode/probe through ffmpeg and ffprobe.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kestan::recording {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kFragmentRate = 16000;
inline constexpr std::size_t kWavHeaderBytes = 44;

// The 44-byte PCM header for 16-bit samples (sizes modulo 2^32).
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint32_t frames, std::uint32_t sample_rate,
                                                     std::uint16_t channels);

// Float to 16-bit as fragments store it: clamp to [-1, 1], x 32767, round half away from zero.
std::int16_t float_to_i16(float s);

// A fragment's WAV taken by its recorder: an flock on the file, kept after the writer closed it
// until the fragment is encoded. The start-up recovery of another copy on the same folder
// leaves a held WAV alone; the kernel lets go of the lock when the holder dies, so a WAV left
// by a killed run is free. The descriptor is close-on-exec: an encoder never inherits it.
class WavHold {
public:
    WavHold() = default;
    explicit WavHold(int fd) : fd_(fd) {}
    WavHold(WavHold&& other) noexcept;
    WavHold& operator=(WavHold&& other) noexcept;
    WavHold(const WavHold&) = delete;
    WavHold& operator=(const WavHold&) = delete;
    ~WavHold();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Takes the hold of an existing WAV for a recovery. None while another process holds it.
std::expected<std::optional<WavHold>, std::string> try_hold_wav(const fs::path& path);

// The open fragment of a recording: 16-bit PCM, 16 kHz, mono. Move-only; dropping it closes
// the file (without touching the header) and lets go of its hold.
class StreamWav {
public:
    StreamWav() = default;
    StreamWav(StreamWav&& other) noexcept;
    StreamWav& operator=(StreamWav&& other) noexcept;
    StreamWav(const StreamWav&) = delete;
    StreamWav& operator=(const StreamWav&) = delete;
    ~StreamWav();

    bool is_open() const { return fd_ >= 0; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint32_t frames_written() const { return frames_written_; }
    std::uint16_t channels() const { return channels_; }

private:
    friend std::expected<StreamWav, std::string> create_stream_wav(const fs::path& path);
    friend std::expected<void, std::string> append_stream_wav(StreamWav& wav, std::span<const float> samples);
    friend std::expected<void, std::string> refresh_wav_header(StreamWav& wav);
    friend WavHold finish_stream_wav(StreamWav& wav);
    friend int stream_wav_fd(const StreamWav& wav);

    int fd_ = -1;
    std::uint32_t sample_rate_ = kFragmentRate;
    std::uint32_t frames_written_ = 0;
    std::uint16_t channels_ = 1;
};

// Creates (truncating) the file, held, and writes the header for 0 frames. A file another
// recorder holds is left as it is and refused.
std::expected<StreamWav, std::string> create_stream_wav(const fs::path& path);
// Converts the block and writes it in one complete write; frames count only on success.
std::expected<void, std::string> append_stream_wav(StreamWav& wav, std::span<const float> samples);
// Rewrites the header for the frames written so far and moves back to the end.
std::expected<void, std::string> refresh_wav_header(StreamWav& wav);
// Last header rewrite (errors ignored) and close; the fragment is finished on disk. The hold
// goes on in what is returned.
WavHold finish_stream_wav(StreamWav& wav);
// The open file, for flushing it to the disk from another thread (through a dup of it).
int stream_wav_fd(const StreamWav& wav);

// Mends the RIFF and data sizes of a WAV cut off by a crash: the RIFF size from the file size, the
// data size (of the data chunk wherever it stands) up to the end of the file unless the stated size
// already ends there or at chunks that fill the rest. A sound file is left untouched.
std::expected<void, std::string> repair_wav_header(const fs::path& path);

// --- whole files ---

struct DecodedAudio {
    std::vector<std::int16_t> samples;  // mono
    std::uint32_t sample_rate = 0;
};

// What the header of a WAV file says; the reader walks the chunks and skips unknown ones.
struct WavInfo {
    std::uint16_t format = 0;  // 1 integer PCM, 3 float, 0xFFFE extensible
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint64_t data_offset = 0;        // first byte of the samples
    std::uint32_t data_bytes = 0;         // as the header states it
    std::uint64_t total_samples() const;  // over all channels, from the header
};

std::expected<WavInfo, std::string> read_wav_info(const fs::path& path);

// 16-bit mono samples and the file's rate; more channels are averaged (truncating division).
// Reading stops at the first sample that cannot be read as 16-bit, without an error.
std::expected<DecodedAudio, std::string> read_wav_mono(const fs::path& path);

// A whole one-channel 16-bit WAV.
std::expected<void, std::string> write_wav_file(const fs::path& path, std::span<const std::int16_t> samples,
                                                std::uint32_t sample_rate);

// --- sample conversions ---

// s / 32768 (the capture callback's factor for 16-bit input, too).
std::vector<float> samples_i16_to_f32(std::span<const std::int16_t> samples);
std::vector<float> samples_i32_to_f32(std::span<const std::int32_t> samples);

// Whole-file resampling to 16 kHz (linear, output length rounded, last sample held).
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate);

// Capture path: interleaved frames to mono (sum / channels in single precision; a trailing
// partial frame is divided by the full count). One channel copies.
std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint16_t channels);
void mix_to_mono_into(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& out);

// Capture path: a stream at `native_rate` to 16 kHz, delivered in pieces of any length. Output
// sample i lies at input position i x step (step = native rate / 16,000), linear between the two
// input samples around it. The position and the last input sample are carried from piece to
// piece, so the pieces give exactly what one pass over the joined stream gives: no sample is
// lost at a piece's end and none invented. The step is kept as a reduced fraction, so the
// position never drifts however long the stream runs. 16 kHz passes through.
class StreamResampler {
public:
    explicit StreamResampler(std::uint32_t native_rate);

    // Appends to `out` every output sample that the input so far settles: the one whose
    // right-hand neighbour is still to come waits for the next piece.
    void process(std::span<const float> mono, std::vector<float>& out);
    // End of the stream: appends the samples that lie on the last input sample (it is held).
    void flush(std::vector<float>& out);

    std::uint64_t frames_in() const { return consumed_; }

private:
    std::uint32_t rate_;
    std::uint64_t whole_ = 0;  // step = whole_ + part_ / den_
    std::uint64_t part_ = 0;
    std::uint64_t den_ = 1;
    std::uint64_t next_ = 0;  // input index of the next output sample, from the stream's start
    std::uint64_t frac_ = 0;  // its fractional position, in 1 / den_ (< den_)
    std::uint64_t consumed_ = 0;
    float last_ = 0.0f;
};

// --- conversion through external programs ---

// A decoded temporary WAV in a private folder of its own; both go when this is dropped.
class TempWavFile {
public:
    TempWavFile(fs::path dir, fs::path file) : dir_(std::move(dir)), file_(std::move(file)) {}
    TempWavFile(TempWavFile&& other) noexcept;
    TempWavFile& operator=(TempWavFile&& other) noexcept;
    TempWavFile(const TempWavFile&) = delete;
    TempWavFile& operator=(const TempWavFile&) = delete;
    ~TempWavFile();
    const fs::path& path() const { return file_; }

private:
    void remove();
    fs::path dir_;
    fs::path file_;
};

// WAV to AAC in an MP4 (.m4a) container; true only when the output is a regular file of at
// least 32 bytes. The encoder writes encode_temp_path(output), renamed to `output` on success
// and removed on failure, so a failed encode never leaves a broken file under the output's
// name. The input is never deleted here.
bool wav_to_m4a(const fs::path& input, const fs::path& output,
                platform::ProcessRunner& runner = platform::default_process_runner());

// ".<stem>.m4a.part" beside the output: hidden, and with no audio extension, so nothing that
// looks for fragments (or scans a folder for .m4a files) takes it.
fs::path encode_temp_path(const fs::path& output);
bool is_encode_temp(const fs::path& path);

// 16-bit mono samples at one rate, encoded as they come to AAC in an MP4 (.m4a) container:
// the encoder reads them through a pipe, so no WAV of the whole is staged on disk. Success
// and failure, the hidden name beside the output and the log lines are those of wav_to_m4a.
class M4aStreamEncoder {
public:
    M4aStreamEncoder() = default;
    M4aStreamEncoder(const M4aStreamEncoder&) = delete;
    M4aStreamEncoder& operator=(const M4aStreamEncoder&) = delete;
    ~M4aStreamEncoder() { abandon(); }

    // False (logged unless told not to) when the encoder cannot be started. Starting again
    // abandons an earlier start.
    bool start(const fs::path& output, std::uint32_t sample_rate,
               platform::ProcessRunner& runner = platform::default_process_runner(), bool log_failure = true);
    bool started() const { return proc_ != nullptr; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    // False once the encoder no longer takes samples; finish() then reports the failure.
    bool write(std::span<const std::int16_t> samples);
    // Ends the input and waits; true when the output is in place.
    bool finish();
    // Stops the encoder and removes what it wrote.
    void abandon();

private:
    std::unique_ptr<platform::FedProcess> proc_;
    fs::path output_;
    fs::path temp_;
    std::uint32_t sample_rate_ = 0;
    bool write_failed_ = false;
    std::vector<char> bytes_;
};

// Decodes go to "<temp>/kestan-decode-<pid>-XXXXXX" folders.
inline constexpr const char* kDecodeDirPrefix = "kestan-decode-";
// Start-up: removes the decode folders (ours, in the temporary folder) whose process has ended;
// a merge cut short leaves its decoded audio there. Returns how many went.
std::size_t remove_stale_decode_dirs();

// The first decoder candidate that answers "-version", or none.
std::optional<std::string> find_decoder(platform::ProcessRunner& runner);

// m4a (or anything ffmpeg reads) to a 16 kHz mono 16-bit temporary WAV.
std::optional<TempWavFile> m4a_to_wav(const fs::path& input,
                                      platform::ProcessRunner& runner = platform::default_process_runner());
// The same with a decoder already found, for callers that decode many files.
std::optional<TempWavFile> m4a_to_wav(const fs::path& input, const std::string& decoder,
                                      platform::ProcessRunner& runner);
// Why a decode made no file. Damaged: the decoder refused the input itself (cut short, not
// audio at all), which no later run changes. Passing: what the machine could not do then (no
// space, no memory, a stalled or killed decoder, none found, a cause it did not name), so the
// file still holds audio for a later run.
enum class DecodeFault { Damaged, Passing };
struct DecodeError {
    DecodeFault fault = DecodeFault::Passing;
    std::string text;  // the decoder's own words, as logged
};
// Tells the two apart from the decoder's run: refused input with a message naming damaged data
// is Damaged unless the message also names a cause of the machine's; everything else Passing.
DecodeFault classify_decode_failure(const std::expected<platform::ProcessResult, std::string>& run);

// m4a_to_wav with the reason when nothing was made.
std::expected<TempWavFile, DecodeError> m4a_to_wav_checked(const fs::path& input, const std::string& decoder,
                                                           platform::ProcessRunner& runner);

// Several files in one decoder run (one start instead of one each; every file has its own
// decoder inside, so each result is the file m4a_to_wav makes). When that run fails, the files
// are decoded one by one: a damaged one loses only itself, while at the first that fails for a
// passing cause the rest are not tried (the merge fails on it, and a stalled decoder is not
// waited for once per file); they get that cause.
std::vector<std::expected<TempWavFile, DecodeError>> m4a_files_to_wav(const std::vector<fs::path>& inputs,
                                                                      const std::string& decoder,
                                                                      platform::ProcessRunner& runner);

// The decoder run itself, into `output`; only m4a_to_wav calls it.
std::optional<fs::path> run_ffmpeg_to_wav(const fs::path& input, const fs::path& output,
                                          platform::ProcessRunner& runner);

// "wav" reads the file, "m4a" decodes it first (extension compared in lower case).
std::expected<DecodedAudio, std::string> decode_audio_samples(
    const fs::path& path, platform::ProcessRunner& runner = platform::default_process_runner());

// Seconds: from the header for "wav", from ffprobe for "m4a" and the other formats an import
// takes ("mp3", "ogg", "aac").
std::expected<double, std::string> audio_duration(const fs::path& path,
                                                  platform::ProcessRunner& runner = platform::default_process_runner());

// A converter's standard error as logged: UTF-8 with replacement, cut to 800 bytes.
std::string converter_error_text(const std::string& err);

}  // namespace kestan::recording
