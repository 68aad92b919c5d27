#include "recording/wav.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fake_runner.hpp"
#include "support/small_volume.hpp"
#include "support/temp_env.hpp"

namespace kestan::recording {
namespace {

using kestan::testing::exited;
using kestan::testing::FakeRunner;
using kestan::testing::ProcessCall;
using kestan::testing::TempDir;

std::uint32_t u32_at(const std::string& bytes, std::size_t off) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + off, 4);
    return v;
}

std::string slurp(const fs::path& p) { return kestan::testing::read_text(p); }

void write_bytes(const fs::path& p, const std::string& bytes) { kestan::testing::write_text(p, bytes); }

std::string le16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// A hand-built WAV with optional chunks before "fmt " and "data".
std::string build_wav(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples,
                      const std::string& extra_chunks = {}) {
    std::string data;
    for (auto s : samples) data += le16(static_cast<std::uint16_t>(s));
    std::string fmt = "fmt " + le32(16) + le16(1) + le16(channels) + le32(rate) + le32(rate * channels * 2) +
                      le16(static_cast<std::uint16_t>(channels * 2)) + le16(16);
    std::string body = "WAVE" + extra_chunks + fmt + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

TEST(WavHeader, EmptyFragmentHeaderBytes) {
    auto h = wav_header(0, 16000, 1);
    std::string s(h.begin(), h.end());
    std::string want = "RIFF" + le32(36) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) + le32(32000) +
                       le16(2) + le16(16) + "data" + le32(0);
    EXPECT_EQ(s, want);
}

TEST(WavSamples, FloatToI16Rounding) {
    struct Case {
        float in;
        std::int16_t out;
    } cases[] = {{1.5f, 32767}, {-1.5f, -32767}, {0.5f, 16384}, {-0.5f, -16384}, {0.0f, 0}, {NAN, 0}};
    for (const auto& c : cases) EXPECT_EQ(float_to_i16(c.in), c.out) << c.in;
    // The reverse direction uses 32768, so the two are not exact inverses.
    EXPECT_FLOAT_EQ(samples_i16_to_f32(std::vector<std::int16_t>{16384})[0], 0.5f);
}

TEST(WavReader, StereoAveragesTowardZeroAndSkipsUnknownChunks) {
    TempDir tmp;
    struct Case {
        std::vector<std::int16_t> frames;
        std::vector<std::int16_t> mono;
    } cases[] = {{{3, -4}, {0}}, {{-3, -4}, {-3}}, {{100, 200, 7}, {150, 3}}};  // last: a short final group
    for (const auto& c : cases) {
        // A LIST chunk (as ffmpeg writes) sits before fmt; an odd-sized one needs its pad byte.
        std::string list = "LIST" + le32(5) + "INFOx" + std::string(1, '\0');
        fs::path p = tmp.path() / "s.wav";
        write_bytes(p, build_wav(2, 44100, c.frames, list));
        auto got = read_wav_mono(p);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->samples, c.mono);
        EXPECT_EQ(got->sample_rate, 44100u);
    }
}

TEST(WavReader, ErrorsAndUnreadableSamples) {
    TempDir tmp;
    auto missing = read_wav_mono(tmp.path() / "none.wav");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Cannot open WAV " + (tmp.path() / "none.wav").string() + ": "));

    write_bytes(tmp.path() / "junk.wav", "hello world, not a wav file at all........");
    EXPECT_FALSE(read_wav_mono(tmp.path() / "junk.wav"));

    // 32-bit float data cannot be read as 16-bit: empty, not an error.
    std::string fmt = "fmt " + le32(16) + le16(3) + le16(1) + le32(16000) + le32(64000) + le16(4) + le16(32);
    std::string body = "WAVE" + fmt + "data" + le32(8) + std::string(8, '\0');
    write_bytes(tmp.path() / "f.wav", "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body);
    auto f = read_wav_mono(tmp.path() / "f.wav");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->samples.empty());

    // Compressed WAV (IMA ADPCM, 4 bits) is refused by the reader and by the duration probe.
    std::string adpcm =
        "fmt " + le32(20) + le16(0x11) + le16(1) + le32(16000) + le32(8110) + le16(256) + le16(4) + le16(2) + le16(505);
    std::string abody = "WAVE" + adpcm + "data" + le32(256) + std::string(256, '\x11');
    write_bytes(tmp.path() / "a.wav", "RIFF" + le32(static_cast<std::uint32_t>(abody.size())) + abody);
    auto a = read_wav_mono(tmp.path() / "a.wav");
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("unsupported format tag 17"), std::string::npos) << a.error();
    auto d = audio_duration(tmp.path() / "a.wav");
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().starts_with("Cannot read WAV: ")) << d.error();
}

// The fmt chunk's stated size comes from the file: a damaged one is refused or skipped, never
// allocated (the largest odd size once wrapped its padded length to 0 and overran the buffer).
TEST(WavReader, FmtChunkSizeFromADamagedHeader) {
    TempDir tmp;
    const std::string fields = le16(1) + le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16);
    const std::string data = "data" + le32(4) + le16(1000) + le16(static_cast<std::uint16_t>(-1000));
    auto file = [&](std::uint32_t stated, const std::string& after_fields) {
        std::string body = "WAVE" + ("fmt " + le32(stated) + fields + after_fields) + data;
        return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
    };
    struct Case {
        const char* what;
        std::uint32_t stated;
        std::string after_fields;
    } refused[] = {
        {"the largest odd size", 0xFFFFFFFFu, std::string(64, '\x7f')},
        {"half the address space", 0x7FFFFFF0u, {}},
        {"past the end by one", static_cast<std::uint32_t>(16 + 4 + 8 + 4 + 1), {}},
    };
    for (const auto& c : refused) {
        fs::path p = tmp.path() / "bad.wav";
        write_bytes(p, file(c.stated, c.after_fields));
        auto info = read_wav_info(p);
        ASSERT_FALSE(info) << c.what;
        EXPECT_EQ(info.error(), "fmt chunk truncated") << c.what;
        EXPECT_FALSE(read_wav_mono(p)) << c.what;
    }
    // A longer fmt chunk of odd size (with its pad byte) is read past its fields.
    fs::path p = tmp.path() / "long.wav";
    write_bytes(p, file(16 + 7, std::string("extra..\0", 8)));
    auto got = read_wav_mono(p);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->samples, (std::vector<std::int16_t>{1000, -1000}));
}

TEST(WavFiles, WriteReadRoundTripAndDuration) {
    TempDir tmp;
    std::vector<std::int16_t> samples(8000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7 - 20000);
    fs::path p = tmp.path() / "CAPS.WAV";
    ASSERT_TRUE(write_wav_file(p, samples, 16000));
    auto got = read_wav_mono(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->samples, samples);
    auto d = audio_duration(p);  // upper-case extension still reads the header
    ASSERT_TRUE(d) << d.error();
    EXPECT_DOUBLE_EQ(*d, 0.5);

    write_bytes(tmp.path() / "x.mp3", "abc");
    auto mp3 = audio_duration(tmp.path() / "x.mp3");
    ASSERT_FALSE(mp3);
    EXPECT_EQ(mp3.error(), "unsupported or unreadable audio: " + (tmp.path() / "x.mp3").string());

    auto bad = write_wav_file(tmp.path() / "no" / "dir.wav", samples, 16000);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Cannot create WAV: "));
}

TEST(WavResample, WholeFileEdgeCases) {
    std::vector<float> three{0.25f, 0.5f, 0.75f};
    EXPECT_TRUE(resample_to_16k({}, 48000).empty());
    EXPECT_TRUE(resample_to_16k(three, 0).empty());
    EXPECT_EQ(resample_to_16k(three, 16000), three);
    EXPECT_EQ(resample_to_16k(three, 48000), std::vector<float>{0.25f});
    // Upsampling holds the last sample: 8 kHz -> 16 kHz doubles the length.
    auto up = resample_to_16k(std::vector<float>{0.0f, 1.0f}, 8000);
    EXPECT_EQ(up, (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
}

TEST(WavResample, CaptureMixing) {
    // Stereo frames average; a trailing partial frame is divided by the full count.
    EXPECT_EQ(mix_to_mono(std::vector<float>{0.5f, 0.25f, 1.0f}, 2), (std::vector<float>{0.375f, 0.5f}));
    EXPECT_EQ(mix_to_mono(std::vector<float>{0.3f, 0.3f, 0.3f}, 3), (std::vector<float>{0.3f}));
}

TEST(StreamResamplerTest, PiecesOfAnyLengthGiveWhatTheJoinedStreamGives) {
    // Output i lies at input position i x rate / 16000, linear between its two neighbours; the
    // last input sample is held for the positions on it. Written out once, for any cut.
    auto reference = [](const std::vector<float>& s, std::uint32_t rate) {
        std::vector<float> out;
        const double step = rate / 16000.0;
        for (std::size_t i = 0;; ++i) {
            const double pos = static_cast<double>(i) * step;
            const auto idx = static_cast<std::size_t>(pos);
            if (idx >= s.size()) break;
            if (idx + 1 < s.size()) {
                const auto frac = static_cast<float>(pos - static_cast<double>(idx));
                out.push_back((1.0f - frac) * s[idx] + frac * s[idx + 1]);
            } else {
                out.push_back(s[idx]);
            }
        }
        return out;
    };
    std::uint32_t seed = 3;
    std::vector<float> input(300'000);
    for (auto& v : input) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
    struct Case {
        std::uint32_t rate;
        std::vector<std::size_t> pieces;  // lengths, used in turn
    } cases[] = {
        // 128 ms pieces as the sound server hands them out (5,644 or 5,645 frames at 44.1 kHz),
        // the old 10 and 20 ms pieces, single frames, and uneven cuts.
        {44100, {5644, 5645}},   {44100, {441}},       {44100, {882}},    {44100, {448}},        {44100, {1}},
        {44100, {1, 2, 3, 997}}, {48000, {6144}},      {48000, {480}},    {48000, {6143, 1, 7}}, {22050, {2822, 2823}},
        {32000, {4096, 5}},      {96000, {12288, 11}}, {8000, {1024, 3}}, {11025, {100, 1411}},  {16000, {2048, 13}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} Hz, pieces {}", c.rate, fmt::join(c.pieces, "/")));
        StreamResampler r(c.rate);
        std::vector<float> out;
        std::size_t at = 0;
        for (std::size_t k = 0; at < input.size(); ++k) {
            const std::size_t n = std::min(c.pieces[k % c.pieces.size()], input.size() - at);
            r.process(std::span<const float>(input.data() + at, n), out);
            at += n;
        }
        r.flush(out);
        EXPECT_EQ(r.frames_in(), input.size());
        // Every input frame is accounted for: ceil(frames x 16000 / rate) samples come out.
        const std::uint64_t want = (input.size() * 16000ull + c.rate - 1) / c.rate;
        EXPECT_EQ(out.size(), want);
        const auto ref = reference(input, c.rate);
        ASSERT_EQ(out.size(), ref.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < ref.size(); ++i) differ += std::abs(out[i] - ref[i]) > 1e-6f ? 1 : 0;
        EXPECT_EQ(differ, 0u);
    }
}

TEST(StreamResamplerTest, EmptyPiecesAndRateZeroProduceNothing) {
    StreamResampler r(44100);
    std::vector<float> out;
    r.process({}, out);
    r.flush(out);
    EXPECT_TRUE(out.empty());
    StreamResampler none(0);
    none.process(std::vector<float>(100, 0.5f), out);
    none.flush(out);
    EXPECT_TRUE(out.empty());
}

TEST(StreamWavTest, AppendRefreshAndFinish) {
    TempDir tmp;
    fs::path p = tmp.path() / "frag.wav";
    auto wav = create_stream_wav(p);
    ASSERT_TRUE(wav);
    std::vector<float> block(2048, 0.5f);
    ASSERT_TRUE(append_stream_wav(*wav, block));
    ASSERT_TRUE(append_stream_wav(*wav, {}));
    EXPECT_EQ(wav->frames_written(), 2048u);
    // Until a refresh the header still says 0 frames.
    EXPECT_EQ(u32_at(slurp(p), 40), 0u);
    ASSERT_TRUE(refresh_wav_header(*wav));
    EXPECT_EQ(u32_at(slurp(p), 40), 4096u);
    // The refresh left the write position at the end.
    ASSERT_TRUE(append_stream_wav(*wav, block));
    finish_stream_wav(*wav);
    EXPECT_FALSE(wav->is_open());
    std::string bytes = slurp(p);
    EXPECT_EQ(bytes.size(), 44u + 8192u);
    EXPECT_EQ(u32_at(bytes, 4), 36u + 8192u);
    EXPECT_EQ(u32_at(bytes, 40), 8192u);
    auto got = read_wav_mono(p);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->samples.size(), 4096u);
    EXPECT_EQ(got->samples.front(), 16384);

    EXPECT_FALSE(create_stream_wav(tmp.path() / "missing" / "x.wav"));
}

// The hold lives only in the recorder: a program it starts (the encoder of an earlier fragment)
// does not inherit the descriptor, so a recorder that dies leaves its WAV free even while such a
// program still runs.
TEST(StreamWavTest, ProgramsStartedMeanwhileDoNotInheritTheHold) {
    TempDir tmp;
    const fs::path p = tmp.path() / "held.wav";
    auto wav = create_stream_wav(p);
    ASSERT_TRUE(wav) << wav.error();
    auto taken = try_hold_wav(p);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_FALSE(*taken) << "a second hold while the recorder has it";
    platform::SpawnProcessRunner runner;
    auto fds = runner.run("sh", {"-c", "ls -l /proc/$$/fd/"});
    ASSERT_TRUE(fds && fds->success()) << (fds ? fds->err : fds.error());
    EXPECT_EQ(fds->out.find(p.string()), std::string::npos) << fds->out;
    EXPECT_NE(fds->out.find("/dev/null"), std::string::npos) << fds->out;  // the listing itself works
    WavHold hold = finish_stream_wav(*wav);
    EXPECT_TRUE(hold.held());
    EXPECT_FALSE(*try_hold_wav(p));
    hold = WavHold();
    auto free = try_hold_wav(p);
    ASSERT_TRUE(free);
    EXPECT_TRUE(*free && (*free)->held());
}

// On a full volume the fragment's name can be made but not its header: nothing is left behind,
// so each later trigger does not add another headerless file.
TEST(StreamWavTest, AFragmentWhoseHeaderCannotBeWrittenLeavesNoFile) {
    TempDir tmp;
    kestan::testing::SmallVolume volume(tmp.path() / "vol", "1m");
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << volume.error() << "); needs root";
    volume.fill(volume.path() / "filler");
    ASSERT_EQ(volume.free_bytes(), 0u);
    for (int i = 0; i < 3; ++i) {
        const fs::path p = volume.path() / fmt::format("rec_{}.wav", i);
        auto wav = create_stream_wav(p);
        ASSERT_FALSE(wav);
        EXPECT_EQ(wav.error(), "No space left on device");
        EXPECT_FALSE(fs::exists(p));
    }
}

TEST(WavRepair, StaleHeaderAfterCrashIsRepairedToFullLength) {
    TempDir tmp;
    fs::path p = tmp.path() / "rec_crashed.wav";
    {
        auto wav = create_stream_wav(p);
        ASSERT_TRUE(wav);
        std::vector<float> block(2048, 0.1f);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(append_stream_wav(*wav, block));
        ASSERT_TRUE(refresh_wav_header(*wav));  // last refresh at 10 blocks
        for (int i = 0; i < 15; ++i) ASSERT_TRUE(append_stream_wav(*wav, block));
        // Dropped without finishing, as when the process dies.
    }
    auto before = audio_duration(p);
    ASSERT_TRUE(before);
    EXPECT_DOUBLE_EQ(*before, 10 * 2048 / 16000.0);

    ASSERT_TRUE(repair_wav_header(p));
    auto after = audio_duration(p);
    ASSERT_TRUE(after);
    EXPECT_DOUBLE_EQ(*after, 25 * 2048 / 16000.0);
    EXPECT_EQ(read_wav_mono(p)->samples.size(), 25u * 2048u);

    // Sizes come straight from the file length.
    write_bytes(tmp.path() / "k.wav", std::string(reinterpret_cast<const char*>(wav_header(0, 16000, 1).data()), 44) +
                                          std::string(956, '\x11'));
    ASSERT_TRUE(repair_wav_header(tmp.path() / "k.wav"));
    std::string k = slurp(tmp.path() / "k.wav");
    EXPECT_EQ(u32_at(k, 4), 992u);
    EXPECT_EQ(u32_at(k, 40), 956u);

    struct Bad {
        std::string bytes;
        std::string error;
    } bad[] = {{std::string(40, 'x'), "file too small for WAV header"},
               {std::string(60, 'x'), "not a RIFF file"},
               {"RIFF" + le32(52) + "AVI " + std::string(48, '\0'), "not a WAVE file"},
               // Chunks but no data, and a chunk whose size runs past the end.
               {"RIFF" + le32(52) + "WAVE" + "LIST" + le32(40) + std::string(40, 'i'), "no data chunk"},
               {"RIFF" + le32(52) + "WAVE" + "LIST" + le32(4000) + std::string(40, 'i'), "no data chunk"}};
    for (const auto& b : bad) {
        write_bytes(tmp.path() / "bad.wav", b.bytes);
        auto r = repair_wav_header(tmp.path() / "bad.wav");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), b.error);
        EXPECT_EQ(slurp(tmp.path() / "bad.wav"), b.bytes);
    }
}

// A chunk as it stands in a file: name, size, payload and the pad byte of an odd size.
std::string chunk(const std::string& id, const std::string& payload, std::optional<std::uint32_t> stated = {}) {
    std::string c = id + le32(stated.value_or(static_cast<std::uint32_t>(payload.size()))) + payload;
    if (payload.size() % 2) c += '\0';
    return c;
}

std::string riff(const std::string& chunks, std::optional<std::uint32_t> stated = {}) {
    return "RIFF" + le32(stated.value_or(static_cast<std::uint32_t>(4 + chunks.size()))) + "WAVE" + chunks;
}

TEST(WavRepair, FindsTheDataChunkAndLeavesSoundFilesAlone) {
    TempDir tmp;
    const std::string fmt_chunk = chunk("fmt ", le16(1) + le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16));
    std::string pcm;  // 100 samples, none of them silent
    for (int i = 0; i < 100; ++i) pcm += le16(static_cast<std::uint16_t>(1000 + 37 * i));
    const std::string list = chunk("LIST", "INFOISFT" + le32(14) + "Lavf60.3.100\0\0");
    const std::string odd = chunk("junk", "abcde");  // size 5, a pad byte follows

    struct Case {
        const char* shape;
        std::string bytes;
        std::string want;  // the file after the repair
        std::size_t samples;
    } cases[] = {
        {"plain", riff(fmt_chunk + chunk("data", pcm)), riff(fmt_chunk + chunk("data", pcm)), 100},
        {"plain, cut off with empty sizes", riff(fmt_chunk + chunk("data", pcm, 0), 36),
         riff(fmt_chunk + chunk("data", pcm)), 100},
        {"plain, stale data size", riff(fmt_chunk + chunk("data", pcm, 40), 76), riff(fmt_chunk + chunk("data", pcm)),
         100},
        {"LIST before data", riff(fmt_chunk + list + chunk("data", pcm)), riff(fmt_chunk + list + chunk("data", pcm)),
         100},
        {"LIST before data, cut off", riff(fmt_chunk + list + chunk("data", pcm, 0), 36),
         riff(fmt_chunk + list + chunk("data", pcm)), 100},
        {"LIST after data", riff(fmt_chunk + chunk("data", pcm) + list), riff(fmt_chunk + chunk("data", pcm) + list),
         100},
        {"odd-sized chunk before data", riff(odd + fmt_chunk + chunk("data", pcm)),
         riff(odd + fmt_chunk + chunk("data", pcm)), 100},
        {"odd-sized chunk before data, cut off", riff(odd + fmt_chunk + chunk("data", pcm, 0), 0),
         riff(odd + fmt_chunk + chunk("data", pcm)), 100},
        {"odd-sized data, then LIST", riff(fmt_chunk + chunk("data", pcm + "x") + list),
         riff(fmt_chunk + chunk("data", pcm + "x") + list), 100},
        {"odd-sized chunk last, pad byte missing", riff(fmt_chunk + chunk("data", pcm)) + "junk" + le32(3) + "abc",
         riff(fmt_chunk + chunk("data", pcm), 4 + static_cast<std::uint32_t>(fmt_chunk.size() + 8 + pcm.size() + 11)) +
             "junk" + le32(3) + "abc",
         100},
        {"truncated data", riff(fmt_chunk + chunk("data", pcm, 400), 436), riff(fmt_chunk + chunk("data", pcm)), 100},
        {"truncated data after LIST, odd length",
         riff(fmt_chunk + list + "data" + le32(400) + pcm.substr(0, 101), 1000),
         riff(fmt_chunk + list + "data" + le32(101) + pcm.substr(0, 101)), 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        const fs::path p = tmp.path() / "shape.wav";
        write_bytes(p, c.bytes);
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
        fs::last_write_time(p, old);
        ASSERT_TRUE(repair_wav_header(p));
        EXPECT_EQ(slurp(p), c.want);
        if (c.bytes == c.want) {
            EXPECT_EQ(fs::last_write_time(p), old);
        }
        auto audio = read_wav_mono(p);
        ASSERT_TRUE(audio) << audio.error();
        EXPECT_EQ(audio->samples.size(), c.samples);
    }
}

TEST(WavConvert, EncoderSuccessNeedsARealOutputFile) {
    TempDir tmp;
    fs::path in = tmp.path() / "a.wav";
    ASSERT_TRUE(write_wav_file(in, std::vector<std::int16_t>(160), 16000));
    struct Case {
        int exit_code;
        std::size_t bytes;  // written to the output; 0 writes nothing
        bool spawn_fails;
        bool want;
    } cases[] = {
        {0, 32, false, true}, {0, 31, false, false}, {0, 0, false, false}, {1, 64, false, false}, {0, 0, true, false}};
    for (const auto& c : cases) {
        fs::path out = tmp.path() / "nested" / "out.m4a";
        fs::remove_all(tmp.path() / "nested");
        FakeRunner runner([&](const ProcessCall& call) -> std::expected<platform::ProcessResult, std::string> {
            if (c.spawn_fails) return std::unexpected(std::string("No such file or directory"));
            // The parent folder exists by the time the encoder runs.
            if (c.bytes) kestan::testing::write_text(kestan::testing::output_path_of(call), std::string(c.bytes, 'm'));
            return exited(c.exit_code, "boom");
        });
        EXPECT_EQ(wav_to_m4a(in, out, runner), c.want) << c.exit_code << " " << c.bytes;
        EXPECT_TRUE(fs::exists(in));  // never deleted here
        auto calls = runner.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].program, "ffmpeg");
        // The output exists only after a success; a failed run leaves nothing, not even what
        // the encoder had written so far.
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(tmp.path() / "nested")) left.push_back(e.path());
        EXPECT_EQ(left, c.want ? std::vector<fs::path>{out} : std::vector<fs::path>{}) << c.exit_code << " " << c.bytes;
    }
}

TEST(WavConvert, ConverterErrorTextIsCutAtACharacterBoundary) {
    std::string err(799, 'a');
    err += "\xe4\xbd\xa0tail";  // a 3-byte character across byte 800
    EXPECT_EQ(converter_error_text(err), std::string(799, 'a'));
    EXPECT_EQ(converter_error_text("bad \xff byte"), "bad \xef\xbf\xbd byte");
}

TEST(WavConvert, DecodeUsesAPrivateFolderWithUniqueNames) {
    TempDir tmp;
    std::vector<std::string> outputs;
    FakeRunner runner([&](const ProcessCall& call) -> std::expected<platform::ProcessResult, std::string> {
        if (call.args == std::vector<std::string>{"-version"})
            return call.program == "ffmpeg"
                       ? exited(0)
                       : std::expected<platform::ProcessResult, std::string>(std::unexpected(std::string("not found")));
        std::string out = kestan::testing::output_path_of(call);
        outputs.push_back(out);
        std::vector<std::int16_t> s(1600, 5);
        if (!write_wav_file(out, s, 16000)) return exited(1);
        return exited(0);
    });
    auto a = m4a_to_wav(tmp.path() / "same.m4a", runner);
    auto b = m4a_to_wav(tmp.path() / "other" / "same.m4a", runner);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(a->path().filename(), "split_audio_same.wav");
    struct stat st{};
    ASSERT_EQ(::stat(a->path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::path dir = a->path().parent_path();
    a.reset();
    EXPECT_FALSE(fs::exists(dir));  // file and folder go together

    auto decoded = decode_audio_samples(tmp.path() / "x.M4A", runner);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->samples.size(), 1600u);
    EXPECT_FALSE(fs::exists(fs::path(outputs.back()).parent_path()));  // temporary removed after the read

    auto other = decode_audio_samples(tmp.path() / "x.ogg", runner);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "暂不支持的音频格式: ogg");

    FakeRunner failing([](const ProcessCall&) { return exited(1, "nope"); });
    auto none = decode_audio_samples(tmp.path() / "y.m4a", failing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "无法把 " + (tmp.path() / "y.m4a").string() + " 转为 WAV");
}

// A merge cut short leaves its decoded audio in the temporary folder; the next start removes
// the decode folders whose process has ended, and nothing else.
TEST(WavConvert, DecodeFoldersOfEndedRunsAreRemovedAtStart) {
    TempDir tmp;
    kestan::testing::ScopedEnv env;
    env.set("TMPDIR", tmp.path().string());
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

    auto folder = [&](const std::string& name) {
        fs::create_directories(tmp.path() / name);
        write_bytes(tmp.path() / name / "split_audio_a.wav", std::string(1000, 'a'));
        return tmp.path() / name;
    };
    const fs::path stale = folder(fmt::format("kestan-decode-{}-Qx3bZ1", ended));
    const std::vector<fs::path> kept = {
        folder(fmt::format("kestan-decode-{}-Kp9sT2", ::getpid())),  // a live copy's
        folder("kestan-decode-Ab12Cd"),                              // not named with a pid
        folder(fmt::format("kestan-decodes-{}-Zz", ended)),
        folder(fmt::format("other-{}-Yy", ended)),
    };
    fs::create_directories(tmp.path() / "elsewhere");
    write_bytes(tmp.path() / "elsewhere" / "keep.txt", "keep");
    const fs::path link = tmp.path() / fmt::format("kestan-decode-{}-link00", ended);
    fs::create_directory_symlink(tmp.path() / "elsewhere", link);
    const fs::path file = tmp.path() / fmt::format("kestan-decode-{}-file00", ended);
    write_bytes(file, "a file");

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(remove_stale_decode_dirs(), 1u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[kestan] removed 1 decode folder(s) of earlier runs\n");
    EXPECT_FALSE(fs::exists(stale));
    for (const auto& k : kept) EXPECT_TRUE(fs::exists(k / "split_audio_a.wav")) << k;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(tmp.path() / "elsewhere" / "keep.txt"), "keep");
    EXPECT_TRUE(fs::exists(file));

    // A decode made now is named for this process, so it is never taken while it is in use.
    FakeRunner runner([](const ProcessCall& call) -> std::expected<platform::ProcessResult, std::string> {
        if (call.args == std::vector<std::string>{"-version"}) return exited(0);
        if (!write_wav_file(kestan::testing::output_path_of(call), std::vector<std::int16_t>(16, 1), 16000))
            return exited(1);
        return exited(0);
    });
    auto decoded = m4a_to_wav(tmp.path() / "x.m4a", runner);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->path().parent_path().parent_path(), tmp.path());
    EXPECT_TRUE(
        decoded->path().parent_path().filename().string().starts_with(fmt::format("kestan-decode-{}-", ::getpid())));
    EXPECT_EQ(remove_stale_decode_dirs(), 0u);
    EXPECT_TRUE(fs::exists(decoded->path()));
}

TEST(WavConvert, ProbedDuration) {
    struct Case {
        std::expected<platform::ProcessResult, std::string> answer;
        std::optional<double> want;
    } cases[] = {{exited(0, "", " 12.5\n"), 12.5},
                 {exited(0, "", "N/A\n"), std::nullopt},
                 {exited(1, "", "3.0"), std::nullopt},
                 {std::unexpected(std::string("missing")), std::nullopt}};
    for (const auto& c : cases) {
        FakeRunner runner([&](const ProcessCall&) { return c.answer; });
        auto d = audio_duration("/x/y.m4a", runner);
        if (c.want) {
            ASSERT_TRUE(d);
            EXPECT_DOUBLE_EQ(*d, *c.want);
        } else {
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error(), "unsupported or unreadable audio: /x/y.m4a");
        }
        EXPECT_EQ(runner.calls().at(0).program, "ffprobe");
    }
}

bool have_program(const char* name) {
    platform::SpawnProcessRunner runner;
    auto r = runner.run(name, {"-version"});
    return r && r->success();
}

// ffmpeg writes the sizes of a WAV and the index of an MP4 last, and ends with success when
// that last write finds the disk full. Such an output is refused: an encode that would stand in
// for the fragment's WAV (which the encoder then removes) and a decode that would give the
// merge a cut-short or empty file both fail, and nothing is left under the output's name.
TEST(WavConvert, ARealConversionThatFindsTheDiskFullAtItsLastWriteFails) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    TempDir tmp;
    std::vector<std::int16_t> tone(16000 * 20);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / 16000.0));
    const fs::path wav = tmp.path() / "rec.wav", m4a = tmp.path() / "rec.m4a";
    ASSERT_TRUE(write_wav_file(wav, tone, 16000));
    ASSERT_TRUE(wav_to_m4a(wav, m4a));
    // Room left on the volume: none, part of the 160 KB of AAC, part of the 640 KB decode.
    for (const std::uint64_t room : {0ull, 20'000ull, 60'000ull, 300'000ull}) {
        SCOPED_TRACE(room);
        kestan::testing::SmallVolume volume(tmp.path() / "vol", "2m");
        if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << volume.error() << "); needs root";
        volume.fill(volume.path() / "filler");
        fs::resize_file(volume.path() / "filler", fs::file_size(volume.path() / "filler") - room);
        ::testing::internal::CaptureStderr();
        const fs::path out = volume.path() / "rec.m4a";
        const bool encoded = wav_to_m4a(wav, out);
        kestan::testing::ScopedEnv in_volume;
        in_volume.set("TMPDIR", volume.path().string());
        auto decoded = m4a_to_wav(m4a);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (room < 200'000) {
            EXPECT_FALSE(encoded) << err;
            EXPECT_FALSE(fs::exists(out));
            EXPECT_FALSE(fs::exists(encode_temp_path(out)));
        }
        if (room < 640'000) EXPECT_FALSE(decoded) << err;
        if (encoded) EXPECT_TRUE(audio_duration(out).has_value());
        decoded.reset();
        // Only the filler is left, and a whole encode.
        std::size_t left = 0;
        for (const auto& e : fs::directory_iterator(volume.path()))
            left += e.path().filename() != "filler" && !(encoded && e.path() == out);
        EXPECT_EQ(left, 0u);
    }
}

struct DecodeFaultCase {
    const char* what;
    std::expected<platform::ProcessResult, std::string> run;
    DecodeFault want;
};

// A decode that made nothing is told apart: an input the decoder refuses as damaged stays so
// (the merge leaves it out), while the machine's causes pass (the merge fails, to run again).
TEST(WavConvert, ADecodeFailureIsToldDamagedOrPassing) {
    using platform::ProcessResult;
    const std::string moov = "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5589] moov atom not found\n";
    const std::vector<DecodeFaultCase> cases = {
        {"cut short: no index", ProcessResult{1, "", moov + "rec.m4a: Invalid data found when processing input\n"},
         DecodeFault::Damaged},
        {"not audio at all", ProcessResult{1, "", "junk.m4a: Invalid data found when processing input\n"},
         DecodeFault::Damaged},
        {"index that contradicts itself",
         ProcessResult{1, "", "stream 0, contradictionary STSC and STCO\nerror reading header\n"},
         DecodeFault::Damaged},
        {"disk full while writing", ProcessResult{1, "", "Error writing frame: No space left on device\n"},
         DecodeFault::Passing},
        {"disk full, and then the input reads as invalid",
         ProcessResult{1, "", "No space left on device\nInvalid data found when processing input\n"},
         DecodeFault::Passing},
        {"output cannot be opened",
         ProcessResult{1, "", "Error opening output file out.wav.\nError opening output files: Permission denied\n"},
         DecodeFault::Passing},
        {"no memory", ProcessResult{1, "", "Cannot allocate memory\n"}, DecodeFault::Passing},
        {"stalled and ended", ProcessResult{-1, "", "the program took nothing for 60000 ms and was ended"},
         DecodeFault::Passing},
        {"killed without a word", ProcessResult{-1, "", ""}, DecodeFault::Passing},
        {"decoder not found", std::unexpected(std::string("No such file or directory")), DecodeFault::Passing},
        {"input gone meanwhile", ProcessResult{1, "", "rec.m4a: No such file or directory\n"}, DecodeFault::Passing},
        {"a cause it does not name", ProcessResult{1, "", "Conversion failed!\n"}, DecodeFault::Passing},
        {"success is no refusal", ProcessResult{0, "", ""}, DecodeFault::Passing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(classify_decode_failure(c.run), c.want);
    }

    // The real decoder on damaged files and on a full disk.
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    TempDir tmp;
    std::vector<std::int16_t> tone(16000 * 20);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / 16000.0));
    const fs::path wav = tmp.path() / "rec.wav", m4a = tmp.path() / "rec.m4a";
    ASSERT_TRUE(write_wav_file(wav, tone, 16000));
    ASSERT_TRUE(wav_to_m4a(wav, m4a));
    const std::string whole = slurp(m4a);
    write_bytes(tmp.path() / "cut.m4a", whole.substr(0, 3000));
    write_bytes(tmp.path() / "index_cut.m4a", whole.substr(0, whole.size() - 200));
    write_bytes(tmp.path() / "empty.m4a", "");
    std::string junk(3000, '\0');
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) % 251);
    write_bytes(tmp.path() / "junk.m4a", junk);
    const std::string decoder = find_decoder(platform::default_process_runner()).value_or("ffmpeg");
    ::testing::internal::CaptureStderr();
    for (const char* name : {"cut.m4a", "index_cut.m4a", "empty.m4a", "junk.m4a"}) {
        SCOPED_TRACE(name);
        auto r = m4a_to_wav_checked(tmp.path() / name, decoder, platform::default_process_runner());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().fault, DecodeFault::Damaged) << r.error().text;
    }
    kestan::testing::SmallVolume volume(tmp.path() / "vol", "2m");
    if (volume.mounted()) {
        for (const std::uint64_t room : {0ull, 60'000ull}) {
            SCOPED_TRACE(room);
            volume.fill(volume.path() / "filler");
            fs::resize_file(volume.path() / "filler", fs::file_size(volume.path() / "filler") - room);
            kestan::testing::ScopedEnv in_volume;
            in_volume.set("TMPDIR", volume.path().string());
            auto r = m4a_to_wav_checked(m4a, decoder, platform::default_process_runner());
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().fault, DecodeFault::Passing) << r.error().text;
            fs::remove(volume.path() / "filler");
        }
    }
    (void)::testing::internal::GetCapturedStderr();
    auto good = m4a_to_wav_checked(m4a, decoder, platform::default_process_runner());
    EXPECT_TRUE(good.has_value());
}

TEST(WavConvert, RealFfmpegRoundTripKeepsTheDuration) {
    if (!have_program("ffmpeg") || !have_program("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    TempDir tmp;
    // 3.2 s of a 440 Hz tone.
    std::vector<std::int16_t> samples(51200);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / 16000.0));
    fs::path wav = tmp.path() / "rec_2026-03-01_14-05-09.wav";
    fs::path m4a = tmp.path() / "out dir" / "rec_2026-03-01_14-05-09.m4a";
    ASSERT_TRUE(write_wav_file(wav, samples, 16000));
    ASSERT_TRUE(wav_to_m4a(wav, m4a));

    const double block = 2048 / 16000.0;
    auto probed = audio_duration(m4a);
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_NEAR(*probed, 3.2, block);

    auto decoded = decode_audio_samples(m4a);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, 16000u);
    EXPECT_NEAR(decoded->samples.size() / 16000.0, 3.2, block);
}

}  // namespace
}  // namespace kestan::recording
