// The voice-profile channels: enrollment against a scripted capture, with the recorder paused
// around it, the quality gates at their edges, and the threshold and delete channels.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "ai/voice_profile.hpp"
#include "ai/voice_synth.hpp"
#include "bridge_fixture.hpp"
#include "core/paths.hpp"
#include "core/time_format.hpp"
#include "recording/wav.hpp"

namespace kestan::shell {
namespace {

namespace fs = std::filesystem;
using kestan::testing::read_text;
using recording::RecorderState;
using testing::kBridgeNow;

constexpr const char* kTooShort = "录样时间太短，请完整朗读固定文案后再试";
constexpr const char* kTooQuiet = "录样声音太小，请靠近麦克风并提高音量后重试";
constexpr const char* kTooFewVoiced = "有效语音占比太低，请在安静环境里连续朗读固定文案";
constexpr const char* kClipped = "录样出现明显爆音，请稍微远离麦克风后重试";

// n samples of a 200 Hz sine (period 80 samples) of the given amplitude.
std::vector<float> sine(std::size_t n, float amplitude) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 80.0));
    }
    return out;
}

// 1000 frames (160240 samples): a loud sine over the first `voiced` frames, silence after.
std::vector<float> voiced_frames(std::size_t voiced) {
    std::vector<float> out(160240, 0.0f);
    const auto loud = sine(160 * (voiced - 1) + 80, 0.5f);
    std::copy(loud.begin(), loud.end(), out.begin());
    return out;
}

// A 12 s sine with `clipped` samples pushed to 0.99, spread over the take.
std::vector<float> clipped_take(std::size_t clipped) {
    auto out = sine(192000, 0.5f);
    for (std::size_t k = 0; k < clipped; ++k) out[k * 33 + 7] = 0.99f;
    return out;
}

std::string iso(std::int64_t secs) { return core::rfc3339_offset(testing::unix_time(secs)); }

class BridgeVoice : public testing::BridgeTest {
protected:
    void listening() { recorder->set_recorder_state(RecorderState::Listening); }

    std::optional<std::string> file_text(const fs::path& p) const {
        if (!fs::exists(p)) return std::nullopt;
        return read_text(p);
    }

    json status_without_profile() const {
        return json{{"capture_seconds", 12},
                    {"enrolled", false},
                    {"max_threshold", 0.98},
                    {"min_threshold", 0.55},
                    {"quality", nullptr},
                    {"script_id", "self-voice-cn-v1"},
                    {"script_text", std::string(ai::kVoiceScriptText)},
                    {"threshold", 0.92},
                    {"updated_at", nullptr}};
    }

    json enroll(std::vector<float> take) {
        next_capture = std::move(take);
        return answer("voice-profile:enroll");
    }
};

TEST_F(BridgeVoice, EnrollmentWhileListeningPausesTheRecorderAndStoresTheTake) {
    // Edge values of the 16-bit conversion lead the take: clamp to [-1, 1], x 32767, halves
    // away from zero.
    const std::vector<std::pair<float, std::int16_t>> edges = {
        {0.0f, 0},       {0.5f, 16384},        {-0.5f, -16384},      {0.25f, 8192},
        {-0.25f, -8192}, {1.0f, 32767},        {-1.0f, -32767},      {1.7f, 32767},
        {-3.0f, -32767}, {1.0f / 32767.0f, 1}, {0.4f / 32767.0f, 0}, {-0.6f / 32767.0f, -1},
    };
    auto take = kestan::testing::synth_voice(kestan::testing::kVoiceLow, 12.0, 1);
    for (std::size_t i = 0; i < edges.size(); ++i) take[i] = edges[i].first;

    listening();
    const json status = enroll(take);
    EXPECT_EQ(captures, 1);
    EXPECT_EQ(state_during_capture, RecorderState::Stopped);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(recorder->get_recorder_state(), RecorderState::Listening);

    const auto quality = ai::compute_sample_quality(take);
    json expected = status_without_profile();
    expected["enrolled"] = true;
    expected["updated_at"] = "2026-12-15T10:00:00+00:00";
    expected["quality"] = {{"clipping_ratio", quality.clipping_ratio},
                           {"peak", quality.peak},
                           {"rms", quality.rms},
                           {"sample_duration_sec", 12.0},
                           {"voiced_ratio", quality.voiced_ratio}};
    EXPECT_EQ(status, expected);

    auto stored = ai::load_voice_profile(root(), clock);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->created_at, "2026-12-15T10:00:00+00:00");
    EXPECT_EQ(stored->threshold, 0.92);
    EXPECT_EQ(stored->embedding, ai::compute_voice_embedding(take).value());
    EXPECT_EQ(answer("voice-profile:get"), expected);

    auto wav = recording::read_wav_mono(root().voice_sample());
    ASSERT_TRUE(wav.has_value()) << wav.error();
    EXPECT_EQ(wav->sample_rate, 16000u);
    ASSERT_EQ(wav->samples.size(), take.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(wav->samples[i], edges[i].second) << "sample " << edges[i].first;
    }
    for (std::size_t i = edges.size(); i < take.size(); i += 1009) {
        EXPECT_EQ(wav->samples[i], static_cast<std::int16_t>(std::lround(take[i] * 32767.0f))) << i;
    }
    auto info = recording::read_wav_info(root().voice_sample());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->channels, 1);
    EXPECT_EQ(info->bits_per_sample, 16);
}

TEST_F(BridgeVoice, GatesAtTheirEdges) {
    auto quiet_with_spike = sine(192000, 0.02f);
    quiet_with_spike[1000] = 0.5f;
    struct Case {
        const char* name;
        std::vector<float> take;
        const char* error;  // none: enrolled
    };
    const Case cases[] = {
        {"exactly 10 s", sine(160000, 0.5f), nullptr},
        {"one sample short of 10 s", sine(159999, 0.5f), kTooShort},
        {"peak 0.079 despite a high rms", sine(192000, 0.079f), kTooQuiet},
        {"rms below 0.015 despite a loud peak", quiet_with_spike, kTooQuiet},
        {"voiced ratio exactly 0.35", voiced_frames(350), nullptr},
        {"voiced ratio 0.349", voiced_frames(349), kTooFewVoiced},
        {"clipping exactly 0.03", clipped_take(5760), nullptr},
        {"clipping just above 0.03", clipped_take(5761), kClipped},
    };
    std::int64_t now = kBridgeNow;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto q = ai::compute_sample_quality(c.take);
        // The edge cases really sit on the edge.
        if (std::string_view(c.name).starts_with("voiced ratio exactly")) {
            ASSERT_EQ(q.voiced_ratio, 0.35);
        }
        if (std::string_view(c.name).starts_with("clipping exactly")) {
            ASSERT_EQ(q.clipping_ratio, 0.03);
        }

        clock.set(testing::unix_time(now += 60));
        const auto profile_before = file_text(root().voice_profile());
        const auto sample_before = file_text(root().voice_sample());
        listening();
        starts = stops = 0;
        next_capture = c.take;
        auto r = call("voice-profile:enroll");
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(file_text(root().voice_profile()), profile_before);
            EXPECT_EQ(file_text(root().voice_sample()), sample_before);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ((*r)["updated_at"], iso(now));
        }
        // Listening is back whatever the gates said.
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(recorder->get_recorder_state(), RecorderState::Listening);
    }
}

TEST_F(BridgeVoice, FailedCaptureStillRestoresListening) {
    listening();
    next_capture = std::unexpected(std::string("没有采集到有效音频，请检查麦克风权限或设备输入"));
    EXPECT_EQ(rejection("voice-profile:enroll"), "没有采集到有效音频，请检查麦克风权限或设备输入");
    EXPECT_EQ(state_during_capture, RecorderState::Stopped);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(recorder->get_recorder_state(), RecorderState::Listening);
    EXPECT_FALSE(fs::exists(root().voice_profile()));
    EXPECT_FALSE(fs::exists(root().voice_sample()));
}

TEST_F(BridgeVoice, EnrollmentIsRefusedWhileRecording) {
    recorder->set_recorder_state(RecorderState::Recording);
    next_capture = kestan::testing::synth_voice(kestan::testing::kVoiceLow, 12.0, 1);
    EXPECT_EQ(rejection("voice-profile:enroll"), "请先结束当前录音，再录入你的声纹");
    EXPECT_EQ(captures, 0);
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(recorder->get_recorder_state(), RecorderState::Recording);
    EXPECT_FALSE(fs::exists(root().voice_profile()));
}

TEST_F(BridgeVoice, EnrollmentWhileStoppedLeavesTheRecorderStopped) {
    const json status = enroll(kestan::testing::synth_voice(kestan::testing::kVoiceLow, 12.0, 1));
    EXPECT_EQ(status["enrolled"], true);
    EXPECT_EQ(captures, 1);
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(recorder->get_recorder_state(), RecorderState::Stopped);
}

TEST_F(BridgeVoice, ReEnrollmentKeepsTheFirstCreationAndTheUsersThreshold) {
    ASSERT_EQ(enroll(kestan::testing::synth_voice(kestan::testing::kVoiceLow, 12.0, 1))["enrolled"], true);
    clock.set(testing::unix_time(kBridgeNow + 3600));
    EXPECT_EQ(answer("voice-profile:set-threshold", {{"threshold", 0.7}})["threshold"], 0.7);
    clock.set(testing::unix_time(kBridgeNow + 7200));
    const json status = enroll(kestan::testing::synth_voice(kestan::testing::kVoiceHigh, 12.0, 2));
    EXPECT_EQ(status["threshold"], 0.7);
    EXPECT_EQ(status["updated_at"], iso(kBridgeNow + 7200));
    auto stored = ai::load_voice_profile(root(), clock);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->created_at, iso(kBridgeNow));
    EXPECT_EQ(stored->threshold, 0.7);
}

TEST_F(BridgeVoice, TheStoredScriptIdSaysWhichTextWasRead) {
    struct Case {
        json payload;
        const char* stored;  // none: refused before the capture
    };
    const Case cases[] = {
        {nullptr, "self-voice-cn-v1"},
        {json::object(), "self-voice-cn-v1"},
        {{{"script_id", nullptr}}, "self-voice-cn-v1"},
        {{{"script_id", "self-voice-en-v1"}}, "self-voice-en-v1"},
        {{{"script_id", "self-voice-ar-v1"}}, "self-voice-ar-v1"},
        {{{"script_id", "self-voice-fr-v1"}}, nullptr},
        {{{"script_id", 7}}, nullptr},
        {json::array({"self-voice-en-v1"}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::dump_compact(c.payload));
        listening();
        captures = stops = starts = 0;
        next_capture = kestan::testing::synth_voice(kestan::testing::kVoiceLow, 12.0, 1);
        auto r = call("voice-profile:enroll", c.payload);
        if (!c.stored) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(captures, 0);
            EXPECT_EQ(stops, 0);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        // The status names the native text whatever was read; the file keeps the id.
        EXPECT_EQ((*r)["script_id"], "self-voice-cn-v1");
        auto stored = ai::load_voice_profile(root(), clock);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->script_id, c.stored);
    }
}

TEST_F(BridgeVoice, ThresholdIsClampedAndNeedsAProfile) {
    EXPECT_EQ(rejection("voice-profile:set-threshold", {{"threshold", 0.8}}), "请先录入你的声纹，再调整识别阈值");
    ASSERT_EQ(enroll(kestan::testing::synth_voice(kestan::testing::kVoiceLow, 12.0, 1))["enrolled"], true);
    const std::string before = read_text(root().voice_profile());

    for (const json& payload : {json(nullptr), json({{"threshold", "0.8"}}), json({{"threshold", nullptr}}),
                                json({{"value", 0.8}}), json::array({0.8}), json(0.8)}) {
        SCOPED_TRACE(core::dump_compact(payload));
        EXPECT_EQ(rejection("voice-profile:set-threshold", payload), "missing threshold");
    }
    EXPECT_EQ(read_text(root().voice_profile()), before);

    struct Case {
        json value;
        double stored;
    };
    const Case cases[] = {{2, 0.98}, {0, 0.55}, {0.8, 0.8}, {-1e300, 0.55}, {0.55, 0.55}, {0.98, 0.98}};
    std::int64_t now = kBridgeNow;
    for (const auto& c : cases) {
        SCOPED_TRACE(core::dump_compact(c.value));
        clock.set(testing::unix_time(now += 60));
        const json status = answer("voice-profile:set-threshold", {{"threshold", c.value}});
        EXPECT_EQ(status["threshold"], c.stored);
        EXPECT_EQ(status["updated_at"], iso(now));
        auto on_disk = ai::deserialize_voice_profile(read_text(root().voice_profile()));
        ASSERT_TRUE(on_disk.has_value());
        EXPECT_EQ(on_disk->threshold, c.stored);
        EXPECT_EQ(on_disk->created_at, iso(kBridgeNow));
    }
}

TEST_F(BridgeVoice, DeleteRemovesBothFilesAndAnswersNoProfile) {
    EXPECT_EQ(answer("voice-profile:get"), status_without_profile());
    EXPECT_EQ(answer("voice-profile:delete"), status_without_profile());

    ASSERT_EQ(enroll(kestan::testing::synth_voice(kestan::testing::kVoiceLow, 12.0, 1))["enrolled"], true);
    ASSERT_TRUE(fs::exists(root().voice_sample()));
    EXPECT_EQ(answer("voice-profile:delete", {{"keep", true}}), status_without_profile());
    EXPECT_FALSE(fs::exists(root().voice_profile()));
    EXPECT_FALSE(fs::exists(root().voice_sample()));
    EXPECT_EQ(answer("voice-profile:get"), status_without_profile());
}

}  // namespace
}  // namespace kestan::shell
