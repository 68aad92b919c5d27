#include "ai/voice_profile.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/paths.hpp"
#include "recording/capture.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"
#include "voice_synth.hpp"

namespace kestan::ai {
namespace {

namespace fs = std::filesystem;
using kestan::testing::read_text;
using kestan::testing::synth_voice;
using kestan::testing::write_text;

platform::ManualClock clock_at(std::int64_t unix_seconds) {
    return platform::ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}

// 2026-12-15T10:00:00+00:00
constexpr std::int64_t kNow = 1797328800;

VoiceProfile sample_profile() {
    VoiceProfile p;
    p.threshold = 0.8;
    p.created_at = "2026-12-01T08:00:00+00:00";
    p.updated_at = "2026-12-02T09:30:00.5+00:00";
    p.embedding = {0.1f, -0.25f, 1e-5f, 0.3333333f};
    p.quality = {12.0, 0.031, 0.2, 0.67, 0.0};
    return p;
}

std::string profile_text(const std::string& version, const std::string& threshold, const std::string& embedding,
                         const std::string& extra = "") {
    return "{\"enrolled\": true, \"version\": " + version + ", \"threshold\": " + threshold +
           ", \"script_id\": \"self-voice-cn-v1\", \"created_at\": \"2026-12-01T08:00:00+00:00\", "
           "\"updated_at\": \"2026-12-02T09:30:00+00:00\", \"embedding\": " +
           embedding +
           ", \"quality\": {\"sample_duration_sec\": 12.0, \"rms\": 0.03, \"peak\": 0.2, \"voiced_ratio\": 0.6, "
           "\"clipping_ratio\": 0.0}" +
           extra + "}";
}

void write_sample_wav(const core::DataRoot& root, const std::vector<float>& samples, std::uint32_t rate = 16000) {
    std::vector<std::int16_t> pcm;
    for (float s : samples) pcm.push_back(recording::float_to_i16(s));
    fs::create_directories(root.voice_sample().parent_path());
    ASSERT_TRUE(recording::write_wav_file(root.voice_sample(), pcm, rate).has_value());
}

TEST(VoiceProfileRecord, FileTextInDeclaredOrderWithShortestNumbers) {
    EXPECT_EQ(serialize_voice_profile(sample_profile()),
              "{\n"
              "  \"enrolled\": true,\n"
              "  \"version\": 7,\n"
              "  \"threshold\": 0.8,\n"
              "  \"script_id\": \"self-voice-cn-v1\",\n"
              "  \"created_at\": \"2026-12-01T08:00:00+00:00\",\n"
              "  \"updated_at\": \"2026-12-02T09:30:00.5+00:00\",\n"
              "  \"embedding\": [\n"
              "    0.1,\n"
              "    -0.25,\n"
              "    1e-05,\n"
              "    0.3333333\n"
              "  ],\n"
              "  \"quality\": {\n"
              "    \"sample_duration_sec\": 12.0,\n"
              "    \"rms\": 0.031,\n"
              "    \"peak\": 0.2,\n"
              "    \"voiced_ratio\": 0.67,\n"
              "    \"clipping_ratio\": 0.0\n"
              "  }\n"
              "}");
    auto back = deserialize_voice_profile(serialize_voice_profile(sample_profile()));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, sample_profile());
}

TEST(VoiceProfileRecord, ReaderRules) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"complete", profile_text("7", "0.9", "[0.5, 1]"), true},
        {"integer threshold", profile_text("7", "1", "[0.5]"), true},
        {"unknown key skipped", profile_text("7", "0.9", "[0.5]", ", \"extra\": {\"a\": 1}"), true},
        {"repeated key", profile_text("7", "0.9", "[0.5]", ", \"threshold\": 0.7"), false},
        {"trailing text", profile_text("7", "0.9", "[0.5]") + " x", false},
        {"version as float", profile_text("7.0", "0.9", "[0.5]"), false},
        {"negative version", profile_text("-7", "0.9", "[0.5]"), false},
        {"threshold as text", profile_text("7", "\"0.9\"", "[0.5]"), false},
        {"embedding with text", profile_text("7", "0.9", "[0.5, \"a\"]"), false},
        {"embedding not an array", profile_text("7", "0.9", "0.5"), false},
        {"not an object", "[1, 2]", false},
        {"half a file", profile_text("7", "0.9", "[0.5]").substr(0, 60), false},
    };
    for (const auto& c : cases) EXPECT_EQ(deserialize_voice_profile(c.text).has_value(), c.ok) << c.name;

    // Every one of the eight keys and the five quality keys is required.
    const std::string full = serialize_voice_profile(sample_profile());
    for (const char* key : {"enrolled", "version", "threshold", "script_id", "created_at", "updated_at", "embedding",
                            "quality", "sample_duration_sec", "rms", "peak", "voiced_ratio", "clipping_ratio"}) {
        auto j = core::parse_strict_ordered(full).value();
        if (j.contains(key)) {
            j.erase(key);
        } else {
            j["quality"].erase(key);
        }
        auto r = deserialize_voice_profile(core::dump_pretty(j));
        ASSERT_FALSE(r.has_value()) << key;
        EXPECT_NE(r.error().find(key), std::string::npos) << r.error();
    }
}

TEST(VoiceProfileRecord, ThresholdClamp) {
    for (auto [in, out] : std::vector<std::pair<double, double>>{
             {0.3, 0.55}, {0.55, 0.55}, {0.8, 0.8}, {0.98, 0.98}, {1.2, 0.98}, {2.0, 0.98}, {0.0, 0.55}}) {
        EXPECT_EQ(clamp_voice_threshold(in), out) << in;
    }
}

TEST(VoiceProfileStatusRecord, WithAndWithoutProfile) {
    const auto none = voice_profile_status(std::nullopt);
    EXPECT_FALSE(none.enrolled);
    EXPECT_EQ(none.threshold, 0.92);
    EXPECT_FALSE(none.updated_at.has_value());
    EXPECT_FALSE(none.quality.has_value());
    auto j = serialize_voice_profile_status(none).value();
    EXPECT_EQ(core::dump_compact(j),
              "{\"capture_seconds\":12,\"enrolled\":false,\"max_threshold\":0.98,\"min_threshold\":0.55,"
              "\"quality\":null,\"script_id\":\"self-voice-cn-v1\",\"script_text\":\"" +
                  std::string(kVoiceScriptText) + "\",\"threshold\":0.92,\"updated_at\":null}");
    EXPECT_EQ(std::string(kVoiceScriptText).size(), 135u);

    VoiceProfile p = sample_profile();
    p.script_id = "something-else";  // the status always shows the current text id
    const auto s = voice_profile_status(p);
    EXPECT_TRUE(s.enrolled);
    EXPECT_EQ(s.threshold, 0.8);
    EXPECT_EQ(s.script_id, "self-voice-cn-v1");
    EXPECT_EQ(s.updated_at, p.updated_at);
    EXPECT_EQ(s.quality, p.quality);
    j = serialize_voice_profile_status(s).value();
    EXPECT_EQ(core::dump_compact(j["quality"]),
              "{\"clipping_ratio\":0.0,\"peak\":0.2,\"rms\":0.031,\"sample_duration_sec\":12.0,\"voiced_ratio\":0.67}");
    EXPECT_EQ(j["updated_at"], "2026-12-02T09:30:00.5+00:00");
}

TEST(VoiceEnrollmentGates, InOrderWithTheirTexts) {
    const VoiceSampleQuality good{12.0, 0.05, 0.5, 0.6, 0.0};
    struct Case {
        const char* name;
        VoiceSampleQuality q;
        std::optional<std::string> error;
    };
    auto with = [&](auto change) {
        VoiceSampleQuality q = good;
        change(q);
        return q;
    };
    const std::vector<Case> cases = {
        {"good", good, std::nullopt},
        {"exactly 10 s", with([](auto& q) { q.sample_duration_sec = 10.0; }), std::nullopt},
        {"9.99 s", with([](auto& q) { q.sample_duration_sec = 9.99; }), "录样时间太短，请完整朗读固定文案后再试"},
        {"too short and too quiet: the first gate speaks", with([](auto& q) {
             q.sample_duration_sec = 5.0;
             q.rms = 0.0;
         }),
         "录样时间太短，请完整朗读固定文案后再试"},
        {"quiet rms", with([](auto& q) { q.rms = 0.0149; }), "录样声音太小，请靠近麦克风并提高音量后重试"},
        {"low peak despite a high rms", with([](auto& q) {
             q.peak = 0.079;
             q.rms = 0.5;
         }),
         "录样声音太小，请靠近麦克风并提高音量后重试"},
        {"voiced ratio", with([](auto& q) { q.voiced_ratio = 0.349; }),
         "有效语音占比太低，请在安静环境里连续朗读固定文案"},
        {"voiced ratio exactly 0.35", with([](auto& q) { q.voiced_ratio = 0.35; }), std::nullopt},
        {"clipping exactly 0.03", with([](auto& q) { q.clipping_ratio = 0.03; }), std::nullopt},
        {"clipping", with([](auto& q) { q.clipping_ratio = 0.0301; }), "录样出现明显爆音，请稍微远离麦克风后重试"},
    };
    for (const auto& c : cases) EXPECT_EQ(enrollment_quality_error(c.q), c.error) << c.name;
}

class VoiceProfileFiles : public kestan::testing::TempEnvTest {};

TEST_F(VoiceProfileFiles, SaveLoadRoundTripAndAbsentFiles) {
    auto clock = clock_at(kNow);
    EXPECT_FALSE(load_voice_profile(root(), clock).has_value());  // no file

    ASSERT_TRUE(save_voice_profile(root(), sample_profile()).has_value());  // creates the data root
    EXPECT_EQ(read_text(root().voice_profile()), serialize_voice_profile(sample_profile()));
    EXPECT_EQ(load_voice_profile(root(), clock), sample_profile());

    VoiceProfile wild = sample_profile();
    wild.threshold = 1.5;
    ASSERT_TRUE(save_voice_profile(root(), wild).has_value());
    EXPECT_EQ(deserialize_voice_profile(read_text(root().voice_profile()))->threshold, 0.98);

    for (const std::string& broken : {std::string("not json"), std::string(""), profile_text("7", "0.9", "[]"),
                                      profile_text("7", "0.9", "[0.5]").substr(0, 80)}) {
        write_text(root().voice_profile(), broken);
        EXPECT_FALSE(load_voice_profile(root(), clock).has_value()) << broken;
    }
    // Quality missing: no profile; an extra key: loads.
    auto j = core::parse_strict_ordered(serialize_voice_profile(sample_profile())).value();
    j.erase("quality");
    write_text(root().voice_profile(), core::dump_pretty(j));
    EXPECT_FALSE(load_voice_profile(root(), clock).has_value());
    write_text(root().voice_profile(), profile_text("7", "0.9", "[0.5]", ", \"note\": \"x\""));
    EXPECT_TRUE(load_voice_profile(root(), clock).has_value());
}

TEST_F(VoiceProfileFiles, StoredThresholdIsClampedOnReadOnly) {
    auto clock = clock_at(kNow);
    for (auto [stored, read] : {std::pair{"0.3", 0.55}, std::pair{"1.2", 0.98}}) {
        const std::string text = profile_text("7", stored, "[0.5, 0.25]");
        write_text(root().voice_profile(), text);
        auto p = load_voice_profile(root(), clock);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->threshold, read);
        EXPECT_EQ(read_text(root().voice_profile()), text);
    }
}

TEST_F(VoiceProfileFiles, OlderVersionIsRebuiltFromTheSample) {
    auto clock = clock_at(kNow);
    const std::string old = profile_text("6", "0.3", "[0.5, 0.25]");
    write_text(root().voice_profile(), old);

    // No sample: no profile, file untouched.
    EXPECT_FALSE(load_voice_profile(root(), clock).has_value());
    EXPECT_EQ(read_text(root().voice_profile()), old);

    // A sample shorter than two seconds: the same.
    write_sample_wav(root(), synth_voice(kestan::testing::kVoiceLow, 1.5, 1));
    EXPECT_FALSE(load_voice_profile(root(), clock).has_value());
    EXPECT_EQ(read_text(root().voice_profile()), old);

    // A readable sample (stored at 48 kHz, resampled on the way in).
    const auto voice16 = synth_voice(kestan::testing::kVoiceLow, 4.0, 1);
    std::vector<float> voice48;
    for (float v : voice16) voice48.insert(voice48.end(), 3, v);
    write_sample_wav(root(), voice48, 48000);
    auto p = load_voice_profile(root(), clock);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->version, 7u);
    EXPECT_EQ(p->threshold, 0.55);
    EXPECT_EQ(p->created_at, "2026-12-01T08:00:00+00:00");
    EXPECT_EQ(p->updated_at, "2026-12-15T10:00:00+00:00");
    ASSERT_EQ(p->embedding.size(), kVoiceEmbeddingSize);
    EXPECT_NEAR(p->quality.sample_duration_sec, 4.0, 1e-3);

    // Expected from the same path: WAV samples, to float, resampled.
    auto decoded = recording::read_wav_mono(root().voice_sample()).value();
    const auto samples = recording::resample_to_16k(recording::samples_i16_to_f32(decoded.samples), 48000);
    EXPECT_EQ(p->embedding, *compute_voice_embedding(samples));
    EXPECT_EQ(p->quality, compute_sample_quality(samples));

    // Saved as version 7; the next load reads it as it is.
    EXPECT_EQ(deserialize_voice_profile(read_text(root().voice_profile())).value(), *p);
    auto later = clock_at(kNow + 60);
    EXPECT_EQ(load_voice_profile(root(), later), p);
}

TEST_F(VoiceProfileFiles, OlderVersionNeedsEightVoicedFramesInTheSample) {
    auto clock = clock_at(kNow);
    const std::string old = profile_text("6", "0.9", "[0.5, 0.25]");
    // 3 s of silence with one loud flat burst starting at sample 16,000: every 25 ms frame
    // that touches the burst is voiced, the rest is not. A burst of 160 x m samples touches
    // m + 2 frames.
    struct Case {
        const char* name;
        std::size_t burst;
        bool rebuilt;
    } cases[] = {
        {"seven voiced frames", 5 * 160, false},
        {"eight voiced frames", 6 * 160, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> sample(48000, 0.0f);
        std::fill_n(sample.begin() + 16000, c.burst, 0.5f);
        ASSERT_GE(sample.size(), kVoiceMinEmbeddingSamples);
        write_sample_wav(root(), sample);
        write_text(root().voice_profile(), old);

        auto p = load_voice_profile(root(), clock);
        EXPECT_EQ(p.has_value(), c.rebuilt);
        if (c.rebuilt) {
            ASSERT_TRUE(p.has_value());
            EXPECT_EQ(p->version, 7u);
            EXPECT_EQ(p->embedding.size(), kVoiceEmbeddingSize);
            EXPECT_NE(read_text(root().voice_profile()), old);
        } else {
            EXPECT_EQ(read_text(root().voice_profile()), old);
        }
    }
}

TEST_F(VoiceProfileFiles, EnrollmentBuildsAndKeepsCreationAndThreshold) {
    auto clock = clock_at(kNow);
    const auto take = synth_voice(kestan::testing::kVoiceLow, 12.0, 1);
    auto first = enroll_voice_profile(root(), take, clock);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->enrolled);
    EXPECT_EQ(first->version, 7u);
    EXPECT_EQ(first->threshold, 0.92);
    EXPECT_EQ(first->script_id, "self-voice-cn-v1");
    EXPECT_EQ(first->created_at, "2026-12-15T10:00:00+00:00");
    EXPECT_EQ(first->updated_at, first->created_at);
    EXPECT_EQ(first->embedding, *compute_voice_embedding(take));
    EXPECT_EQ(first->quality, compute_sample_quality(take));
    EXPECT_EQ(load_voice_profile(root(), clock), *first);

    // The sample is stored as 16-bit PCM at 16 kHz with the fragment conversion.
    auto wav = recording::read_wav_mono(root().voice_sample()).value();
    EXPECT_EQ(wav.sample_rate, 16000u);
    ASSERT_EQ(wav.samples.size(), take.size());
    for (std::size_t i = 0; i < take.size(); i += 997) EXPECT_EQ(wav.samples[i], recording::float_to_i16(take[i]));

    // The user moves the threshold; a second enrollment keeps it and the creation time.
    auto later = clock_at(kNow + 3600);
    auto tuned = set_voice_profile_threshold(root(), 0.7, later);
    ASSERT_TRUE(tuned.has_value());
    EXPECT_EQ(tuned->updated_at, "2026-12-15T11:00:00+00:00");
    auto again_clock = clock_at(kNow + 7200);
    auto second = enroll_voice_profile(root(), synth_voice(kestan::testing::kVoiceHigh, 12.0, 2), again_clock);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->created_at, "2026-12-15T10:00:00+00:00");
    EXPECT_EQ(second->threshold, 0.7);
    EXPECT_EQ(second->updated_at, "2026-12-15T12:00:00+00:00");
    EXPECT_NE(second->embedding, first->embedding);
}

TEST_F(VoiceProfileFiles, FailedGateLeavesTheStoredProfileAlone) {
    auto clock = clock_at(kNow);
    ASSERT_TRUE(save_voice_profile(root(), sample_profile()).has_value());
    const std::string before = read_text(root().voice_profile());

    auto quiet = synth_voice(kestan::testing::kVoiceLow, 12.0, 1);
    for (float& v : quiet) v *= 0.1f;
    EXPECT_EQ(enroll_voice_profile(root(), quiet, clock).error(), "录样声音太小，请靠近麦克风并提高音量后重试");
    EXPECT_EQ(enroll_voice_profile(root(), synth_voice(kestan::testing::kVoiceLow, 9.0, 1), clock).error(),
              "录样时间太短，请完整朗读固定文案后再试");
    EXPECT_EQ(read_text(root().voice_profile()), before);
    EXPECT_FALSE(fs::exists(root().voice_sample()));
}

TEST_F(VoiceProfileFiles, ThresholdChangeAndDelete) {
    auto clock = clock_at(kNow);
    EXPECT_EQ(set_voice_profile_threshold(root(), 0.8, clock).error(), "请先录入你的声纹，再调整识别阈值");
    ASSERT_TRUE(save_voice_profile(root(), sample_profile()).has_value());
    for (auto [in, stored] : {std::pair{2.0, 0.98}, std::pair{0.0, 0.55}, std::pair{0.8, 0.8}}) {
        auto p = set_voice_profile_threshold(root(), in, clock);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->threshold, stored);
        auto on_disk = deserialize_voice_profile(read_text(root().voice_profile())).value();
        EXPECT_EQ(on_disk.threshold, stored);
        EXPECT_EQ(on_disk.updated_at, "2026-12-15T10:00:00+00:00");
        EXPECT_EQ(on_disk.embedding, sample_profile().embedding);
    }

    write_sample_wav(root(), std::vector<float>(100, 0.1f));
    ASSERT_TRUE(delete_voice_profile(root()).has_value());
    EXPECT_FALSE(fs::exists(root().voice_profile()));
    EXPECT_FALSE(fs::exists(root().voice_sample()));
    EXPECT_TRUE(delete_voice_profile(root()).has_value());  // nothing to remove
    EXPECT_FALSE(load_voice_profile(root(), clock).has_value());
}

// --- enrollment capture ---

// A clock for the capture's poll loop: every sleep first lets the device deliver what the
// interval holds (pumped on the polling thread), then moves the clock on.
class PumpingClock final : public platform::Clock {
public:
    explicit PumpingClock(std::shared_ptr<recording::ScriptedDevice> device) : device_(std::move(device)) {}
    std::chrono::system_clock::time_point now() const override { return inner_.now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return inner_.steady_now(); }
    void sleep_for(std::chrono::nanoseconds d) override {
        ++sleeps_;
        if (auto* stream = device_->last_stream()) {
            stream->pump(1);
            if (error_after_ && sleeps_ == *error_after_) stream->raise_error(error_text_);
        }
        inner_.advance(d);
    }
    void fail_at_sleep(int n, std::string text) {
        error_after_ = n;
        error_text_ = std::move(text);
    }
    int sleeps() const { return sleeps_; }

private:
    std::shared_ptr<recording::ScriptedDevice> device_;
    platform::ManualClock inner_;
    int sleeps_ = 0;
    std::optional<int> error_after_;
    std::string error_text_;
};

// One buffer per 40 ms poll.
std::shared_ptr<recording::ScriptedDevice> device_of(std::uint32_t rate, std::uint16_t channels,
                                                     recording::ScriptedDevice::Samples samples) {
    return std::make_shared<recording::ScriptedDevice>("mic", rate, channels, std::move(samples), rate / 25);
}

TEST(VoiceEnrollmentCapture, StereoSixteenBitIsMixedAndScaled) {
    // 12 s of stereo frames (1000, -3000) at 16 kHz: mean -1000 / 32768 per frame.
    std::vector<std::int16_t> frames;
    for (int i = 0; i < 16000 * 13; ++i) {
        frames.push_back(1000);
        frames.push_back(-3000);
    }
    auto device = device_of(16000, 2, frames);
    recording::ScriptedCaptureHost host;
    host.add_device(device);
    PumpingClock clock(device);
    auto got = capture_enrollment_sample(host, clock);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(clock.sleeps(), 300);  // 12 s / 40 ms
    ASSERT_EQ(got->size(), 300u * 640u);
    EXPECT_EQ(got->front(), (1000.0f / 32768.0f + -3000.0f / 32768.0f) / 2.0f);
    EXPECT_EQ(got->back(), got->front());
    EXPECT_EQ(device->last_stream(), nullptr);  // the stream was released
}

TEST(VoiceEnrollmentCapture, FloatAndThirtyTwoBitDevicesAndResampling) {
    {
        // Floats pass unscaled; 48 kHz comes back at 16 kHz.
        std::vector<float> samples(48000 * 13, 0.75f);
        auto device = device_of(48000, 1, samples);
        recording::ScriptedCaptureHost host;
        host.add_device(device);
        PumpingClock clock(device);
        auto got = capture_enrollment_sample(host, clock);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->size(), 300u * 1920u / 3u);
        EXPECT_EQ(got->at(100), 0.75f);
    }
    {
        std::vector<std::int32_t> samples(16000 * 13, 1 << 30);
        auto device = device_of(16000, 1, samples);
        recording::ScriptedCaptureHost host;
        host.add_device(device);
        PumpingClock clock(device);
        auto got = capture_enrollment_sample(host, clock);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->at(5), 0.5f);
    }
}

TEST(VoiceEnrollmentCapture, StreamErrorEndsTheCaptureAtTheNextPoll) {
    auto device = device_of(16000, 1, std::vector<float>(16000 * 13, 0.1f));
    recording::ScriptedCaptureHost host;
    host.add_device(device);
    PumpingClock clock(device);
    clock.fail_at_sleep(90, "device unplugged");  // in the fourth second
    auto got = capture_enrollment_sample(host, clock);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "录样失败: device unplugged");
    EXPECT_EQ(clock.sleeps(), 90);  // seen at the next check, without another sleep
    EXPECT_EQ(device->last_stream(), nullptr);
}

// A device whose configuration the scripted source cannot express.
class OddFormatDevice final : public recording::InputDevice {
public:
    std::expected<std::string, std::string> name() const override { return "odd"; }
    std::expected<recording::InputConfig, std::string> default_input_config() const override {
        return recording::InputConfig{44100, 1, recording::SampleFormat::Other};
    }
    std::expected<std::unique_ptr<recording::InputStream>, std::string> build_input_stream(
        const recording::InputConfig&, recording::DataCallback, recording::ErrorCallback) override {
        ADD_FAILURE() << "no stream should be opened";
        return std::unexpected(std::string("no"));
    }
};

class OneDeviceHost final : public recording::CaptureHost {
public:
    explicit OneDeviceHost(std::shared_ptr<recording::InputDevice> d) : device_(std::move(d)) {}
    std::shared_ptr<recording::InputDevice> default_input_device() override { return device_; }
    std::vector<std::shared_ptr<recording::InputDevice>> input_devices() override { return {device_}; }

private:
    std::shared_ptr<recording::InputDevice> device_;
};

TEST(VoiceEnrollmentCapture, SetUpFailures) {
    platform::ManualClock clock;
    recording::ScriptedCaptureHost empty;
    EXPECT_EQ(capture_enrollment_sample(empty, clock).error(), "没有可用的输入设备，请检查麦克风权限");

    struct Case {
        const char* name;
        void (*arrange)(recording::ScriptedDevice&);
        const char* error;
    };
    const std::vector<Case> cases = {
        {"configuration", [](auto& d) { d.set_config_error("no config"); }, "无法读取麦克风配置: no config"},
        {"open", [](auto& d) { d.set_build_error("busy"); }, "无法启动麦克风采集: busy"},
        {"start", [](auto& d) { d.set_start_error("denied"); }, "无法开始录样: denied"},
    };
    for (const auto& c : cases) {
        auto device = device_of(16000, 1, std::vector<float>(16000, 0.1f));
        c.arrange(*device);
        recording::ScriptedCaptureHost host;
        host.add_device(device);
        EXPECT_EQ(capture_enrollment_sample(host, clock).error(), c.error) << c.name;
        EXPECT_EQ(device->last_stream(), nullptr) << c.name;
    }

    // A device that delivers nothing in the 12 s.
    auto silent = device_of(16000, 1, std::vector<float>{});
    recording::ScriptedCaptureHost host;
    host.add_device(silent);
    PumpingClock pumping(silent);
    EXPECT_EQ(capture_enrollment_sample(host, pumping).error(), "没有采集到有效音频，请检查麦克风权限或设备输入");

    OneDeviceHost odd(std::make_shared<OddFormatDevice>());
    EXPECT_EQ(capture_enrollment_sample(odd, clock).error(), "暂不支持的麦克风采样格式: Other");
}

// The whole enrollment through the scripted capture source: capture, gates, profile files.
class VoiceEnrollmentFlow : public kestan::testing::TempEnvTest {};

TEST_F(VoiceEnrollmentFlow, CapturedVoiceBecomesTheProfile) {
    auto take = synth_voice(kestan::testing::kVoiceLow, 12.5, 1);
    std::vector<std::int16_t> pcm;
    for (float v : take) pcm.push_back(recording::float_to_i16(v));
    auto device = device_of(16000, 1, pcm);
    recording::ScriptedCaptureHost host;
    host.add_device(device);
    PumpingClock clock(device);

    auto samples = capture_enrollment_sample(host, clock);
    ASSERT_TRUE(samples.has_value()) << samples.error();
    EXPECT_EQ(samples->size(), 192000u);
    auto p = enroll_voice_profile(root(), *samples, clock);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(load_voice_profile(root(), clock), *p);
    EXPECT_NEAR(p->quality.sample_duration_sec, 12.0, 1e-9);
    const auto status = voice_profile_status(load_voice_profile(root(), clock));
    EXPECT_TRUE(status.enrolled);
    EXPECT_EQ(status.threshold, 0.92);

    // The stored sample rebuilds to the same vector (it holds the same 16-bit samples).
    auto wav = recording::read_wav_mono(root().voice_sample()).value();
    const auto back = recording::samples_i16_to_f32(wav.samples);
    EXPECT_EQ(back, *samples);
}

}  // namespace
}  // namespace kestan::ai
