#include "recording/state_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "fake_runner.hpp"
#include "recorder_harness.hpp"

namespace kestan::recording {
namespace {

using namespace kestan::testing;
using namespace kestan::testing::harness;

// Fragment names carry local time: pin the zone so they are predictable.
class StateMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("TZ", "UTC");
        ::tzset();
    }
    void TearDown() override {}
    ~StateMachineTest() override { ::tzset(); }
    ScopedEnv env_;
};

std::size_t count_marker_rows(const RecorderHarness& h) {
    return static_cast<std::size_t>(std::count_if(h.levels.rows.begin(), h.levels.rows.end(), [](const LevelRow& r) {
        return r.is_recording && r.rms == 0.0 && r.file_path;
    }));
}

constexpr std::size_t kFullPreroll = 39 * kBlockSamples;  // 79,872 samples

struct Scenario {
    const char* name;
    InputConfig config;
    bool voice_guard;
    std::vector<Step> steps;
    std::function<void(RecorderHarness&)> check;
};

TEST_F(StateMachineTest, ScriptedScenarios) {
    const Scenario scenarios[] = {
        {"silence only: no fragment, one level row a second", stereo_48k(), false,
         {{Input::Background, 60}},
         [](RecorderHarness& h) {
             EXPECT_TRUE(h.finisher.closed.empty());
             EXPECT_FALSE(h.rec->has_open_recording());
             EXPECT_EQ(h.handle->get_recorder_state(), RecorderState::Listening);
             // A row at the first block at least 1 s after the previous one: every 8 blocks.
             EXPECT_NEAR(static_cast<double>(h.levels.rows.size()), 60.0 / (8 * kBlockSec), 1.0);
             for (const auto& r : h.levels.rows) {
                 EXPECT_FALSE(r.is_recording);
                 EXPECT_FALSE(r.file_path);
             }
             EXPECT_GT(h.handle->live_noise_floor(), 0.0);
             EXPECT_FALSE(fs::exists(h.tmp.path() / "recordings") && !fs::is_empty(h.tmp.path() / "recordings"));
         }},
        {"speech burst: one fragment with pre-roll, its name and marker row", stereo_48k(), false,
         {{Input::Background, 15}, {Input::Speech, 3}, {Input::Background, 45}},
         [](RecorderHarness& h) {
             ASSERT_EQ(h.finisher.closed.size(), 1u);
             ASSERT_EQ(h.recording_started_unix.size(), 1u);
             const double start = h.recording_started_unix[0];
             const auto& frag = h.finisher.closed[0];
             EXPECT_EQ(frag.m4a_path.filename().string(), "rec_" + local_stamp(start) + ".m4a");
             EXPECT_EQ(frag.wav_path.filename().string(), "rec_" + local_stamp(start) + ".wav");
             EXPECT_TRUE(std::regex_match(frag.m4a_path.filename().string(),
                                          std::regex(R"(rec_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.m4a)")));
             // Started on the onset (16 loud blocks into the burst), stopped by silence
             // W (10 s) + 20 s hangover after the burst.
             auto rec_at = h.first(RecorderState::Recording);
             ASSERT_TRUE(rec_at);
             EXPECT_NEAR(*rec_at, 15.0 + 16 * kBlockSec, 0.2);
             auto stop_at = h.first(RecorderState::Listening, *rec_at);
             ASSERT_TRUE(stop_at);
             EXPECT_GT(*stop_at, 18.0 + 28.0);
             EXPECT_LT(*stop_at, 18.0 + 34.0);
             // The marker row: level 0, recording, the m4a path, stamped at the first pre-roll sample.
             ASSERT_EQ(count_marker_rows(h), 1u);
             auto marker = std::find_if(h.levels.rows.begin(), h.levels.rows.end(),
                                        [](const LevelRow& r) { return r.is_recording && r.rms == 0.0; });
             EXPECT_EQ(marker->file_path, frag.m4a_path.string());
             EXPECT_NEAR(marker->timestamp, start - kFullPreroll / 16000.0, 1e-6);
             // Level rows while recording name the m4a path.
             EXPECT_TRUE(std::any_of(h.levels.rows.begin(), h.levels.rows.end(), [&](const LevelRow& r) {
                 return r.is_recording && r.rms > 0.0 && r.file_path == frag.m4a_path.string();
             }));
             // The file: full pre-roll, then every block until the stop, header finished.
             auto samples = h.fragment_samples(0);
             const double secs = static_cast<double>(samples.size()) / 16000.0;
             EXPECT_NEAR(secs, kFullPreroll / 16000.0 + (*stop_at - *rec_at), 0.3);
             EXPECT_EQ(samples.size() % kBlockSamples, 0u);
         }},
        {"manual start and stop", stereo_48k(), false,
         {{Input::Background, 2}, {Input::ManualStart}, {Input::Background, 5}, {Input::ManualStop},
          {Input::Background, 3}},
         [](RecorderHarness& h) {
             ASSERT_EQ(h.finisher.closed.size(), 1u);
             auto rec_at = h.first(RecorderState::Recording);
             ASSERT_TRUE(rec_at);
             // Taken at the next block although the floor is still being learned.
             EXPECT_NEAR(*rec_at, 2.0, 0.15);
             auto stop_at = h.first(RecorderState::Listening, *rec_at);
             ASSERT_TRUE(stop_at);
             EXPECT_NEAR(*stop_at, 7.0, 0.15);
             // Pre-roll of the first 2 s, then 5 s; the block during which the stop is seen is dropped.
             auto samples = h.fragment_samples(0);
             EXPECT_NEAR(samples.size() / 16000.0, 7.0, 0.3);
             EXPECT_EQ(count_marker_rows(h), 1u);
             EXPECT_FALSE(h.handle->manual_start_requested);
             EXPECT_FALSE(h.handle->manual_stop_requested);
             EXPECT_EQ(h.handle->get_recorder_state(), RecorderState::Listening);
         }},
        {"600 s rotation: two fragments, no lost sample", mono_16k(), false,
         {{Input::Background, 12}, {Input::Speech, 3}, {Input::Talk, 700}, {Input::Background, 160}},
         [](RecorderHarness& h) {
             ASSERT_EQ(h.finisher.closed.size(), 2u);
             EXPECT_NE(h.finisher.closed[0].m4a_path, h.finisher.closed[1].m4a_path);
             EXPECT_EQ(count_marker_rows(h), 1u);  // none for the rotated fragment
             auto a = h.fragment_samples(0);
             auto b = h.fragment_samples(1);
             // The first file ends with the first block at or after 600 s of its own time.
             const double a_file_sec = (a.size() - kFullPreroll) / 16000.0;
             EXPECT_GE(a_file_sec, 600.0);
             EXPECT_LT(a_file_sec, 600.0 + 2 * kBlockSec);
             // Both files together are one unbroken stretch of the input.
             std::vector<std::int16_t> input(h.fed.size());
             std::transform(h.fed.begin(), h.fed.end(), input.begin(), float_to_i16);
             auto at = std::search(input.begin(), input.end(), a.begin(), a.begin() + 256);
             ASSERT_NE(at, input.end());
             std::vector<std::int16_t> joined = a;
             joined.insert(joined.end(), b.begin(), b.end());
             ASSERT_LE(static_cast<std::size_t>(input.end() - at), input.size());
             ASSERT_GE(static_cast<std::size_t>(input.end() - at), joined.size());
             EXPECT_TRUE(std::equal(joined.begin(), joined.end(), at));
             EXPECT_EQ(h.handle->get_recorder_state(), RecorderState::Listening);
         }},
        {"quick re-arm: a murmur within 30 s of a silence stop records again", stereo_48k(), false,
         {{Input::Background, 15}, {Input::Speech, 3}, {Input::Background, 40}, {Input::Murmur, 3}},
         [](RecorderHarness& h) {
             auto stop_at = h.first(RecorderState::Listening, 20.0);
             ASSERT_TRUE(stop_at);
             ASSERT_LT(*stop_at, 58.0);
             auto again = h.first(RecorderState::Recording, *stop_at);
             ASSERT_TRUE(again);
             // Sixteen qualifying blocks into the murmur.
             EXPECT_NEAR(*again, 58.0 + 16 * kBlockSec, 2 * kBlockSec);
         }},
        {"no quick re-arm once 30 s have passed, and a murmur is no onset", stereo_48k(), false,
         {{Input::Background, 15}, {Input::Speech, 3}, {Input::Background, 70}, {Input::Murmur, 3}},
         [](RecorderHarness& h) {
             EXPECT_EQ(h.recording_started_unix.size(), 1u);
             EXPECT_EQ(h.finisher.closed.size(), 1u);
         }},
        {"low disk stops the recorder", stereo_48k(), false,
         {{Input::Background, 15}, {Input::Speech, 2.5}, {Input::DiskFree, 0, "", 50ull << 20}, {Input::Speech, 15}},
         [](RecorderHarness& h) {
             EXPECT_TRUE(h.stopped);
             ASSERT_EQ(h.finisher.closed.size(), 1u);
             EXPECT_EQ(h.handle->get_recorder_state(), RecorderState::Stopped);
             EXPECT_TRUE(h.handle->stop_requested);
             auto status = h.handle->status_snapshot();
             EXPECT_TRUE(status.disk_low);
             EXPECT_EQ(status.last_error, std::optional<std::string>(kErrDiskFull));
             // The disk is checked every 10 s, so the stop comes within one interval.
             auto stop_at = h.first(RecorderState::Stopped);
             ASSERT_TRUE(stop_at);
             EXPECT_LE(*stop_at, 17.5 + 10.05);
         }},
        {"device change: fragment finished, recording resumes on the new device", stereo_48k(), false,
         {{Input::Background, 15}, {Input::Speech, 3}, {Input::RenameDevice, 0, "USB Headset"}, {Input::Speech, 4},
          {Input::Background, 45}},
         [](RecorderHarness& h) {
             EXPECT_EQ(h.stream_ends, 1);
             ASSERT_EQ(h.finisher.closed.size(), 2u);
             EXPECT_NE(h.finisher.closed[0].m4a_path, h.finisher.closed[1].m4a_path);
             ASSERT_EQ(h.recording_started_unix.size(), 2u);
             // Within the 1 s device check, the 1 s retry and the 0.6 s warm-up.
             auto first_stop = h.first(RecorderState::Listening, 16.0);
             auto resumed = h.first(RecorderState::Recording, 18.0);
             ASSERT_TRUE(first_stop && resumed);
             EXPECT_LE(*first_stop, 19.05);
             EXPECT_LE(*resumed - *first_stop, 1.0 + kWarmupSec + 2 * kBlockSec);
             EXPECT_FALSE(h.handle->manual_start_requested);
             EXPECT_EQ(h.handle->get_recorder_state(), RecorderState::Listening);
         }},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        core::RecorderSettings settings;
        settings.voice_guard_enabled = s.voice_guard;
        RecorderHarness h(s.config, settings);
        h.keep_input = s.config.sample_rate == 16000;
        h.run(s.steps);
        s.check(h);
    }
}

TEST_F(StateMachineTest, VoiceGuardHoldsAfterAVoiceLikeBlip) {
    // A short voice-like sound inside the hangover: without the guard only the hangover
    // restarts; with it a full silence window must be collected first.
    struct Case {
        bool guard;
        double min_after_blip;
        double max_after_blip;
    } cases[] = {{false, 19.0, 24.0}, {true, 29.0, 36.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guard ? "guard on" : "guard off");
        core::RecorderSettings settings;
        settings.voice_guard_enabled = c.guard;
        RecorderHarness h(stereo_48k(), settings);
        h.run({{Input::Background, 15}, {Input::Speech, 3}, {Input::Background, 15}, {Input::Speech, 0.26},
               {Input::Background, 60}});
        const double blip_end = 33.26;
        ASSERT_EQ(h.finisher.closed.size(), 1u);
        auto stop_at = h.first(RecorderState::Listening, 20.0);
        ASSERT_TRUE(stop_at);
        EXPECT_GE(*stop_at - blip_end, c.min_after_blip);
        EXPECT_LE(*stop_at - blip_end, c.max_after_blip);
    }
}

TEST_F(StateMachineTest, AStartNeverReplacesAnOpenFragment) {
    RecorderHarness h(stereo_48k());
    h.run({{Input::Background, 1}, {Input::ManualStart}, {Input::Background, 2}});
    ASSERT_TRUE(h.rec->has_open_recording());
    const auto first = h.rec->open_recording()->wav_path;
    // Someone else moved the state while the fragment is open (a stop racing the loop).
    h.handle->set_recorder_state(RecorderState::Listening);
    h.run({{Input::ManualStart}, {Input::Background, 1}});
    ASSERT_EQ(h.finisher.closed.size(), 1u);
    EXPECT_EQ(h.finisher.closed[0].wav_path, first);
    ASSERT_TRUE(h.rec->has_open_recording());
    EXPECT_NE(h.rec->open_recording()->wav_path, first);
    // The first file was finished: its header matches its length.
    auto info = read_wav_info(first);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->data_bytes + 44, fs::file_size(first));
    EXPECT_GT(info->data_bytes, 0u);
}

TEST_F(StateMachineTest, FragmentsInTheSameSecondGetDistinctNames) {
    RecorderHarness h(stereo_48k());
    h.run({{Input::Background, 1}, {Input::ManualStart}, {Input::Background, 0.3}, {Input::ManualStop},
           {Input::Background, 0.2}, {Input::ManualStart}, {Input::Background, 0.3}, {Input::ManualStop},
           {Input::Background, 0.2}});
    ASSERT_EQ(h.finisher.closed.size(), 2u);
    const auto a = h.finisher.closed[0].wav_path.filename().string();
    const auto b = h.finisher.closed[1].wav_path.filename().string();
    EXPECT_EQ(a.substr(0, a.size() - 4) + "_2.wav", b);
    EXPECT_GT(h.fragment_samples(0).size(), 0u);  // the first was not overwritten
    EXPECT_GT(h.fragment_samples(1).size(), 0u);

    // An encoded m4a also reserves its name.
    fs::path dir = h.tmp.path() / "names";
    platform::ManualClock clock(scenario_start());
    auto [m4a, wav] = recording_file_paths(dir, clock);
    kestan::testing::write_text(m4a, "x");
    auto [m4a2, wav2] = recording_file_paths(dir, clock);
    EXPECT_NE(m4a2, m4a);
    EXPECT_EQ(m4a2.stem().string() + ".wav", wav2.filename().string());
}

TEST_F(StateMachineTest, FragmentThatCannotBeCreatedLeavesTheRecorderListening) {
    RecorderHarness h(stereo_48k());
    // The save folder is a file, so the WAV cannot be created.
    kestan::testing::write_text(h.tmp.path() / "recordings", "not a folder");
    h.run({{Input::Background, 2}, {Input::ManualStart}, {Input::Background, 0.5}});
    EXPECT_EQ(h.handle->get_recorder_state(), RecorderState::Listening);
    EXPECT_FALSE(h.rec->has_open_recording());
    EXPECT_FALSE(h.rec->row_path());
    EXPECT_EQ(h.handle->take_last_error(), std::optional<std::string>(kErrRecordingWriteFailed));
    EXPECT_GT(h.rec->control().preroll_samples, 0u);  // kept for the next attempt
}

TEST(SilenceWindow, GrowsWithTheRun) {
    struct Case {
        double d, min, max, want;
    } cases[] = {{0, 10, 120, 10},   {150, 10, 120, 20}, {300, 10, 120, 30}, {330, 10, 120, 60},
                 {480, 10, 120, 90}, {630, 10, 120, 120}, {5000, 10, 120, 120}, {200, 60, 60, 60}};
    for (const auto& c : cases) EXPECT_NEAR(silence_window_sec(c.d, c.min, c.max), c.want, 1e-9) << c.d;
}

TEST(Preroll, HoldsWholeBlocksUpToFiveSeconds) {
    RecordingControl c;
    std::vector<float> block(kBlockSamples, 0.1f);
    push_preroll(c, {});
    EXPECT_TRUE(c.preroll.empty());
    for (int i = 0; i < 100; ++i) push_preroll(c, block);
    EXPECT_EQ(c.preroll.size(), 39u);
    EXPECT_EQ(c.preroll_samples, kFullPreroll);
}

}  // namespace
}  // namespace kestan::recording
