#include "recording/fragment_encoder.hpp"

#include <gtest/gtest.h>

#include "fake_converter.hpp"
#include "fake_runner.hpp"
#include "gated_encoder.hpp"
#include "recorder_harness.hpp"
#include "recording/retention.hpp"

namespace kestan::recording {
namespace {

using namespace kestan::testing;
using namespace kestan::testing::harness;

TEST(FragmentEncoderTest, RotationKeepsRecordingWhileTheEncoderRuns) {
    GatedEncoder gate;
    FakeRunner runner([&](const ProcessCall& c) { return gate.run(c); });
    TempDir tmp;
    platform::ManualClock clock(scenario_start());
    core::RecorderSettings settings;
    settings.save_dir = tmp.path();
    auto handle = std::make_shared<RecorderHandle>(settings);
    handle->set_recorder_state(RecorderState::Listening);
    MemoryLevels levels;
    FragmentEncoder encoder(handle, runner);
    GatedEncoder::ReleaseOnExit release{gate};
    StreamRecorder rec({*handle, clock, levels, encoder}, settings, {16000, 1, SampleFormat::F32}, "mic");
    rec.on_stream_started();

    // One second of a square wave, one second of a faint one: never taken for silence.
    std::vector<float> loud(1600), faint(1600);
    for (std::size_t i = 0; i < loud.size(); ++i) {
        loud[i] = (i % 40 < 20) ? 0.05f : -0.05f;
        faint[i] = loud[i] / 50.0f;
    }
    int tick = 0;
    bool talking = false;
    auto feed = [&](double seconds) {
        for (int i = 0; i < seconds * 10; ++i, ++tick) {
            clock.advance(std::chrono::milliseconds(100));
            rec.on_buffer(talking && (tick / 10) % 2 ? loud : faint);
        }
    };
    feed(12);  // the floor is learned from the faint background
    talking = true;
    handle->manual_start_requested = true;
    feed(1);
    ASSERT_TRUE(rec.has_open_recording());
    const auto first_wav = rec.open_recording()->wav_path;
    feed(600);  // past the rotation
    ASSERT_TRUE(rec.has_open_recording());
    ASSERT_NE(rec.open_recording()->wav_path, first_wav);

    ASSERT_TRUE(gate.wait_entered(1));  // the first fragment's encoder is running, and blocked
    const auto before = rec.open_recording()->wav.frames_written();
    feed(5);
    // The recorder thread was never held up: the new fragment kept growing.
    EXPECT_GE(rec.open_recording()->wav.frames_written() - before, 5u * 16000u - kBlockSamples);
    EXPECT_TRUE(fs::exists(first_wav));

    gate.release();
    encoder.drain();
    EXPECT_FALSE(fs::exists(first_wav));
    EXPECT_TRUE(fs::exists(fs::path(first_wav).replace_extension(".m4a")));
    EXPECT_FALSE(handle->take_last_error());
}

TEST(FragmentEncoderTest, FailedEncodingKeepsTheWavAndReportsIt) {
    TempDir tmp;
    auto handle = std::make_shared<RecorderHandle>(core::RecorderSettings{});
    // Like ffmpeg cut short: the output was created and partly written before the failure.
    FakeRunner failing([](const ProcessCall& c) {
        write_text(output_path_of(c), std::string(200, 'm'));
        return exited(1, "No space left on device");
    });
    fs::path wav = tmp.path() / "rec_a.wav";
    ASSERT_TRUE(write_wav_file(wav, std::vector<std::int16_t>(1600), 16000));
    {
        FragmentEncoder encoder(handle, failing);
        encoder.submit({wav, tmp.path() / "rec_a.m4a"});
        // A fragment whose WAV is gone is skipped without a call.
        encoder.submit({tmp.path() / "gone.wav", tmp.path() / "gone.m4a"});
    }  // dropping the encoder finishes what was queued
    EXPECT_TRUE(fs::exists(wav));
    // Nothing but the WAV: no broken m4a hides it from the lookups that try the m4a first.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{wav});
    EXPECT_EQ(handle->take_last_error(), std::optional<std::string>(kErrM4aConversionFailed));
    EXPECT_EQ(failing.calls().size(), 1u);
}

// An encoder that hangs (asleep, as a stopped or wedged one would be) is ended after the stall limit: the fragment
// stays a WAV for the next start, and a stop waiting for the encoder is not held for good.
TEST(FragmentEncoderTest, AWedgedEncoderIsEndedAndTheWavStays) {
    class Wedged final : public platform::ProcessRunner {
    public:
        std::expected<platform::ProcessResult, std::string> run(const std::string&,
                                                                const std::vector<std::string>&) override {
            return real.run("sleep", {"30"});
        }
        platform::SpawnProcessRunner real{std::chrono::milliseconds(500)};
    } wedged;
    TempDir tmp;
    auto handle = std::make_shared<RecorderHandle>(core::RecorderSettings{});
    fs::path wav = tmp.path() / "rec_w.wav";
    ASSERT_TRUE(write_wav_file(wav, std::vector<std::int16_t>(1600), 16000));
    ::testing::internal::CaptureStderr();
    {
        FragmentEncoder encoder(handle, wedged);
        encoder.submit({wav, tmp.path() / "rec_w.m4a"});
        encoder.drain();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[audio] ffmpeg encode failed: the program took nothing for 500 ms and was ended"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::exists(wav));
    EXPECT_FALSE(fs::exists(tmp.path() / "rec_w.m4a"));
    EXPECT_EQ(handle->take_last_error(), std::optional<std::string>(kErrM4aConversionFailed));
}

// Two copies of the program on one data folder: the second one's start-up recovery runs while
// the first records, and again while the first one's fragment waits for its encoder.
class TwoCopiesOnOneFolder : public TempEnvTest {};

TEST_F(TwoCopiesOnOneFolder, TheSecondStartLeavesTheFirstCopysFragmentWhole) {
    GatedEncoder gate;
    FakeRunner runner([&](const ProcessCall& c) { return gate.run(c); });
    platform::ManualClock clock(scenario_start());
    core::RecorderSettings settings;
    settings.save_dir = data() / "recordings";
    auto handle = std::make_shared<RecorderHandle>(settings);
    handle->set_recorder_state(RecorderState::Listening);
    MemoryLevels levels;
    FragmentEncoder encoder(handle, runner);
    GatedEncoder::ReleaseOnExit release{gate};
    StreamRecorder rec({*handle, clock, levels, encoder}, settings, {16000, 1, SampleFormat::F32}, "mic");
    rec.on_stream_started();

    std::vector<float> loud(1600), faint(1600);
    for (std::size_t i = 0; i < loud.size(); ++i) {
        loud[i] = (i % 40 < 20) ? 0.05f : -0.05f;
        faint[i] = loud[i] / 50.0f;
    }
    int tick = 0;
    std::uint64_t speech_samples = 0;
    auto feed = [&](double seconds, bool talking) {
        for (int i = 0; i < seconds * 10; ++i, ++tick) {
            clock.advance(std::chrono::milliseconds(100));
            rec.on_buffer(talking && (tick / 10) % 2 ? loud : faint);
            if (rec.has_open_recording()) speech_samples += 1600;
        }
    };
    feed(12, false);
    handle->manual_start_requested = true;
    feed(30, true);
    ASSERT_TRUE(rec.has_open_recording());
    const fs::path wav = rec.open_recording()->wav_path;
    const fs::path m4a = rec.open_recording()->m4a_path;

    CopyingConverter second;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(recover_orphan_wavs(root(), second.runner), 0u);
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find(wav.string() + " is being recorded by a running copy, left alone"), std::string::npos) << said;
    EXPECT_EQ(second.encode_calls(), 0u);
    ASSERT_TRUE(fs::exists(wav));

    feed(40, true);
    handle->manual_stop_requested = true;
    feed(1, true);
    ASSERT_FALSE(rec.has_open_recording());
    // Closed but not yet encoded: still the first copy's.
    ASSERT_TRUE(gate.wait_entered(1));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(recover_orphan_wavs(root(), second.runner), 0u);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(second.encode_calls(), 0u);
    auto whole = read_wav_mono(wav);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    // Every block of the 70 s after the start is there (and the pre-roll before it).
    EXPECT_GE(whole->samples.size(), speech_samples - kBlockSamples);
    EXPECT_EQ(read_wav_info(wav)->total_samples(), whole->samples.size());

    gate.release();
    encoder.drain();
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_TRUE(fs::exists(m4a));
    EXPECT_FALSE(handle->take_last_error());
}

}  // namespace
}  // namespace kestan::recording
