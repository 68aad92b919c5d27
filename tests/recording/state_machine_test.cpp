#include "recording/state_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        {"silence only: no fragment, one level row a second",
         stereo_48k(),
         false,
         {{Input::Background, 60}},
         [](RecorderHarness& h) {
             EXPECT_TRUE(h.finisher.closed.empty());
             EXPECT_FALSE(h.rec->has_open_recording());
             EXPECT_EQ(h.handle->get_recorder_state(), RecorderState::Listening);
             // One row for every second, although a second is not a whole number of blocks.
             EXPECT_NEAR(static_cast<double>(h.levels.rows.size()), 60.0, 1.0);
             for (std::size_t i = 1; i < h.levels.rows.size(); ++i)
                 EXPECT_LT(h.levels.rows[i].timestamp - h.levels.rows[i - 1].timestamp, 1.0 + kBlockSec + 1e-9);
             for (const auto& r : h.levels.rows) {
                 EXPECT_FALSE(r.is_recording);
                 EXPECT_FALSE(r.file_path);
             }
             EXPECT_GT(h.handle->live_noise_floor(), 0.0);
             EXPECT_FALSE(fs::exists(h.tmp.path() / "recordings") && !fs::is_empty(h.tmp.path() / "recordings"));
         }},
        {"speech burst: one fragment with pre-roll, its name and marker row",
         stereo_48k(),
         false,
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
        {"manual start and stop",
         stereo_48k(),
         false,
         {{Input::Background, 2},
          {Input::ManualStart},
          {Input::Background, 5},
          {Input::ManualStop},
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
        {"600 s rotation: two fragments, no lost sample",
         mono_16k(),
         false,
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
        {"quick re-arm: a murmur within 30 s of a silence stop records again",
         stereo_48k(),
         false,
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
        {"no quick re-arm once 30 s have passed, and a murmur is no onset",
         stereo_48k(),
         false,
         {{Input::Background, 15}, {Input::Speech, 3}, {Input::Background, 70}, {Input::Murmur, 3}},
         [](RecorderHarness& h) {
             EXPECT_EQ(h.recording_started_unix.size(), 1u);
             EXPECT_EQ(h.finisher.closed.size(), 1u);
         }},
        {"low disk stops the recorder",
         stereo_48k(),
         false,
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
        {"device change: fragment finished, recording resumes on the new device",
         stereo_48k(),
         false,
         {{Input::Background, 15},
          {Input::Speech, 3},
          {Input::RenameDevice, 0, "USB Headset"},
          {Input::Speech, 4},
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
        h.run({{Input::Background, 15},
               {Input::Speech, 3},
               {Input::Background, 15},
               {Input::Speech, 0.26},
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

TEST_F(StateMachineTest, AStopDuringLoudSpeechStartsNoFragment) {
    // The stop lands while the loop is inside a buffer of speech: the state already reads
    // Stopped for the blocks still in it, which are as loud as any onset.
    struct Case {
        const char* what;
        std::vector<Step> before;
        std::size_t fragments;    // finished, all of them before the stop
        double fragment_age = 0;  // then Talk until the open fragment is this old
        Input stop = Input::Stop;
    };
    const std::vector<Case> cases = {
        {"while recording", {{Input::Background, 12}, {Input::Speech, 4}}, 1},
        {"while listening, the onset one block away", {{Input::Background, 12}, {Input::Speech, 1.9}}, 0},
        // Talk keeps the floor down and the silence ratio low for the whole fragment; the state
        // still reads Recording when the rotation falls due.
        {"with a rotation due",
         {{Input::Background, 12}, {Input::Speech, 3}},
         1,
         kRotationSec - 0.5,
         Input::StopRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecorderHarness h(stereo_48k());
        h.run(c.before);
        if (c.fragment_age > 0) {
            ASSERT_TRUE(h.first(RecorderState::Recording));
            h.run({{Input::Talk, c.fragment_age - (h.elapsed - *h.first(RecorderState::Recording))}});
        }
        const bool recording = h.handle->get_recorder_state() == RecorderState::Recording;
        ASSERT_EQ(recording, c.fragments == 1);
        const std::optional<std::string> path = h.rec->row_path();
        const double stop_at = h.elapsed;
        ::testing::internal::CaptureStdout();
        h.run({{c.stop, 1.0}});
        const std::string out = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(h.finisher.closed.size(), c.fragments);
        EXPECT_EQ(out.find("[recorder] recording started"), std::string::npos) << out;
        EXPECT_EQ(out.find("rotating file"), std::string::npos) << out;
        if (c.stop == Input::Stop) {
            EXPECT_FALSE(h.first(RecorderState::Recording, stop_at));
            EXPECT_EQ(h.handle->get_recorder_state(), RecorderState::Stopped);
        }
        // Every level row names the fragment that was open before the stop, or none.
        for (const auto& r : h.levels.rows) {
            if (r.file_path) {
                EXPECT_EQ(r.file_path, path);
            }
        }
        std::size_t files = 0;
        std::error_code ec;
        for (fs::directory_iterator it(h.tmp.path() / "recordings", ec), end; !ec && it != end; it.increment(ec))
            files += it->is_regular_file();
        EXPECT_EQ(files, c.fragments);
    }
}

TEST_F(StateMachineTest, FragmentsInTheSameSecondGetDistinctNames) {
    RecorderHarness h(stereo_48k());
    h.run({{Input::Background, 1},
           {Input::ManualStart},
           {Input::Background, 0.3},
           {Input::ManualStop},
           {Input::Background, 0.2},
           {Input::ManualStart},
           {Input::Background, 0.3},
           {Input::ManualStop},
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
    } cases[] = {{0, 10, 120, 10},   {150, 10, 120, 20},  {300, 10, 120, 30},   {330, 10, 120, 60},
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

// --- block by block ------------------------------------------------------------------------

// A StreamRecorder fed one block at a time, 128 ms apart, on a manual clock: either straight
// into decide_block with a chosen level, or through process_block so the detector runs too.
// Its finisher notes the status at the moment each fragment is handed over.
class BlockDriver {
public:
    class Finisher final : public FragmentFinisher {
    public:
        explicit Finisher(RecorderHandle* h) : handle(h) {}
        void submit(ClosedFragment f) override {
            error_at_submit.push_back(handle->status_snapshot().last_error);
            closed.push_back(std::move(f));
        }
        void drain() override {}
        RecorderHandle* handle;
        std::vector<ClosedFragment> closed;
        std::vector<std::optional<std::string>> error_at_submit;
    };

    // Notes the file each flush request is for (device and inode of the descriptor it is
    // given) and the block it came after.
    class Syncer final : public FragmentSyncer {
    public:
        explicit Syncer(const int* block) : block_(block) {}
        void request_sync(const StreamWav& wav) override {
            struct stat st{};
            ASSERT_EQ(::fstat(stream_wav_fd(wav), &st), 0);
            requests.push_back({*block_, st.st_dev, st.st_ino});
        }
        struct Request {
            int block;
            dev_t dev;
            ino_t ino;
        };
        std::vector<Request> requests;

    private:
        const int* block_;
    };

    explicit BlockDriver(core::RecorderSettings settings = {}) : clock(scenario_start()) {
        settings.save_dir = tmp.path() / "recordings";
        handle = std::make_shared<RecorderHandle>(std::move(settings));
        handle->set_recorder_state(RecorderState::Listening);
        finisher = std::make_unique<Finisher>(handle.get());
        rec =
            std::make_unique<StreamRecorder>(StreamRecorder::Deps{*handle, clock, levels, *finisher, nullptr, &syncer},
                                             handle->settings_snapshot(), mono_16k(), "mic");
        rec->on_stream_started();
    }

    // A decided block of constant level (not voice-like).
    void decide(double level, bool silent = false) {
        ++blocks;
        clock.advance(std::chrono::milliseconds(128));
        std::vector<float> b(kBlockSamples, static_cast<float>(level));
        rec->decide_block(b, silent, level, false, handle->get_recorder_state());
    }
    // A manual start at the next decided block, with the floor pinned at `floor` beforehand.
    void start_pinned(double floor) {
        rec->detector().noise.pinned_floor = floor;
        handle->manual_start_requested = true;
        decide(floor);
        ASSERT_EQ(handle->get_recorder_state(), RecorderState::Recording);
    }
    // A constant block through the whole per-block path (warm-up, detector, decision).
    void block(float value) {
        clock.advance(std::chrono::milliseconds(128));
        std::vector<float> b(kBlockSamples, value);
        rec->process_block(b);
    }
    fs::path wav() const { return rec->open_recording()->wav_path; }

    TempDir tmp;
    platform::ManualClock clock;
    std::shared_ptr<RecorderHandle> handle;
    MemoryLevels levels;
    std::unique_ptr<Finisher> finisher;
    int blocks = 0;
    Syncer syncer{&blocks};
    std::unique_ptr<StreamRecorder> rec;
};

TEST_F(StateMachineTest, FrozenFloorRisesAfterThreeLouderChecksOfAFullWindow) {
    // Checks run every 8th block (1.024 s); the 235-level window is full from block 235, so
    // the first check that may count is at block 240 and a raise comes at block 256 at the
    // earliest.
    struct Raise {
        int block;
        double floor;
    };
    struct Case {
        const char* name;
        double floor;
        std::function<double(int)> level;
        std::vector<Raise> raises;
        std::vector<std::string> logs;
    };
    const double edge = 1.2 * 0.0625;  // exactly 1.2 x the floor
    const double above = std::nextafter(edge, 1.0);
    const std::vector<Case> cases = {
        {"background five times the floor",
         0.01,
         [](int) { return 0.05; },
         {{256, 0.05}},
         {"[recorder] noise floor raised: 0.010000 -> 0.050000 (10th percentile 0.050000)\n"}},
        {"twenty times: capped at 8 x, then raised again",
         0.01,
         [](int) { return 0.2; },
         {{256, 0.08}, {280, 0.2}},
         {"[recorder] noise floor raised: 0.010000 -> 0.080000 (10th percentile 0.200000)\n",
          "[recorder] noise floor raised: 0.080000 -> 0.200000 (10th percentile 0.200000)\n"}},
        // 24 quiet levels in the window at block 248 pull its 10th percentile down to the
        // floor: that check restarts the count.
        {"a check at the floor in between restarts the count",
         0.01,
         [](int k) { return (k >= 14 && k <= 29) || (k >= 241 && k <= 248) ? 0.01 : 0.05; },
         {{272, 0.05}},
         {"[recorder] noise floor raised: 0.010000 -> 0.050000 (10th percentile 0.050000)\n"}},
        {"exactly 1.2 x is not louder", 0.0625, [&](int) { return edge; }, {}, {}},
        {"just above 1.2 x", 0.0625, [&](int) { return above; }, {{256, above}}, {}},
        {"quieter than the floor never lowers it", 0.01, [](int) { return 0.001; }, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockDriver d;
        d.start_pinned(c.floor);
        std::vector<Raise> raises;
        double floor = c.floor;
        ::testing::internal::CaptureStdout();
        for (int k = 1; k <= 300; ++k) {
            d.decide(c.level(k));
            const double now = *d.rec->detector().noise.pinned_floor;
            if (now != floor) raises.push_back({k, now});
            floor = now;
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(d.handle->get_recorder_state(), RecorderState::Recording);
        ASSERT_EQ(raises.size(), c.raises.size());
        for (std::size_t i = 0; i < raises.size(); ++i) {
            EXPECT_EQ(raises[i].block, c.raises[i].block) << i;
            EXPECT_DOUBLE_EQ(raises[i].floor, c.raises[i].floor) << i;
        }
        for (const auto& line : c.logs) EXPECT_NE(out.find(line), std::string::npos) << out;
        std::size_t adapt = 0;
        for (auto at = out.find("noise floor raised"); at != std::string::npos;
             at = out.find("noise floor raised", at + 1))
            ++adapt;
        EXPECT_EQ(adapt, c.raises.size()) << out;  // one line per raise, none otherwise
        // The recorder's log is in one language, English, like the rest of its lines.
        EXPECT_TRUE(std::ranges::all_of(out, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) << out;
    }
}

TEST_F(StateMachineTest, HeaderOnDiskFollowsTheRecordingEveryRefreshInterval) {
    // The header is rewritten after the block that is at least the interval past the last
    // refresh, and then says exactly what the file holds.
    struct Case {
        double refresh_sec;
        std::vector<int> refresh_blocks;
    } cases[] = {{10.0, {79, 158}}, {4.0, {32, 64, 96, 128, 160, 192}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refresh_sec);
        core::RecorderSettings settings;
        settings.header_refresh_sec = c.refresh_sec;
        BlockDriver d(settings);
        for (int i = 0; i < 5; ++i) d.decide(0.01);  // pre-roll
        d.start_pinned(0.01);
        const fs::path wav = d.wav();
        std::uint32_t stated = 0;
        std::vector<int> changed;
        for (int k = 1; k <= 200; ++k) {
            d.decide(0.02);
            auto info = read_wav_info(wav);
            ASSERT_TRUE(info) << info.error();
            if (info->data_bytes != stated) {
                changed.push_back(k);
                stated = info->data_bytes;
                EXPECT_EQ(std::uint64_t{stated} + kWavHeaderBytes, fs::file_size(wav)) << k;
            }
        }
        // Until the first refresh the header still says 0 frames (as created).
        EXPECT_EQ(changed, c.refresh_blocks);
    }
}

TEST_F(StateMachineTest, TheOpenFragmentIsFlushedEveryFiveSecondsAndOnlyWhileItIsOpen) {
    BlockDriver d;
    for (int i = 0; i < 60; ++i) d.decide(0.01);  // 7.7 s of listening: no fragment, no flush
    EXPECT_TRUE(d.syncer.requests.empty());
    d.start_pinned(0.01);
    const int start = d.blocks;
    struct stat first{};
    ASSERT_EQ(::stat(d.wav().c_str(), &first), 0);
    for (int k = 0; k < 200; ++k) d.decide(0.02);
    // After the first block at least 5 s (39.06 blocks of 128 ms) past the last request.
    std::vector<int> at;
    for (const auto& r : d.syncer.requests) {
        at.push_back(r.block - start);
        EXPECT_EQ(r.dev, first.st_dev);
        EXPECT_EQ(r.ino, first.st_ino);
    }
    EXPECT_EQ(at, (std::vector<int>{40, 80, 120, 160, 200}));

    // The rotation's new file is flushed from its own start on; after a stop nothing is.
    d.clock.advance(std::chrono::seconds(600));
    d.decide(0.02);
    const std::size_t before = d.syncer.requests.size();
    struct stat second{};
    ASSERT_EQ(::stat(d.wav().c_str(), &second), 0);
    ASSERT_NE(second.st_ino, first.st_ino);
    for (int k = 0; k < 40; ++k) d.decide(0.02);
    ASSERT_EQ(d.syncer.requests.size(), before + 1);
    EXPECT_EQ(d.syncer.requests.back().ino, second.st_ino);
    d.handle->manual_stop_requested = true;
    d.decide(0.02);
    ASSERT_FALSE(d.rec->has_open_recording());
    for (int k = 0; k < 100; ++k) d.decide(0.01);
    EXPECT_EQ(d.syncer.requests.size(), before + 1);
}

// Finds the descriptor this process holds open on `path`.
int open_fd_of(const fs::path& path) {
    const fs::path want = fs::canonical(path);
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec);
        if (!ec && target == want) return std::stoi(e.path().filename().string());
    }
    return -1;
}

TEST_F(StateMachineTest, StopsOtherThanSilenceLeaveTheDetectorAsEachRequires) {
    enum class Provoke { ManualStop, WriteError, FailedRotation, Inconsistent };
    struct Case {
        const char* name;
        Provoke provoke;
        const char* out_log;
        const char* err_log;
        std::optional<std::string> error;
        std::optional<std::string> error_at_submit;
        std::size_t fragments;
        bool rebaselined;  // else unpinned with an emptied history, nothing else touched
    };
    const Case cases[] = {
        {"manual stop", Provoke::ManualStop, nullptr, nullptr, std::nullopt, std::nullopt, 1, true},
        {"write error", Provoke::WriteError, nullptr, "[recorder] write error: ", kErrRecordingWriteFailed,
         kErrRecordingWriteFailed, 1, false},
        {"failed rotation", Provoke::FailedRotation, "[recorder] max duration reached, rotating file",
         "[recorder] failed to create next wav: ", kErrRecordingWriteFailed, std::nullopt, 1, false},
        {"recording without a file", Provoke::Inconsistent, nullptr,
         "[recorder] inconsistent state: Recording without open file; recovering to Listening", std::nullopt,
         std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockDriver d;
        for (int i = 0; i < 5; ++i) d.decide(0.01);
        std::uint32_t frames_before = 0;
        if (c.provoke == Provoke::Inconsistent) {
            d.rec->detector().noise.pinned_floor = 0.004;
            d.handle->set_recorder_state(RecorderState::Recording);
        } else {
            d.start_pinned(0.004);
            for (int i = 0; i < 20; ++i) d.decide(0.01);
            frames_before = d.rec->open_recording()->wav.frames_written();
        }
        auto& det = d.rec->detector();
        det.noise.history.assign(79, 0.003);  // kept while pinned
        det.silence_flags.assign(3, true);

        fs::path old_wav;
        switch (c.provoke) {
            case Provoke::ManualStop: d.handle->manual_stop_requested = true; break;
            case Provoke::WriteError: {
                // The disk fills up under the open fragment.
                const int fd = open_fd_of(d.wav());
                ASSERT_GE(fd, 0);
                const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
                ASSERT_GE(full, 0);
                ASSERT_GE(::dup2(full, fd), 0);
                ::close(full);
                break;
            }
            case Provoke::FailedRotation: {
                // The save folder is gone and a file stands in its place; the open fragment
                // moves with its folder.
                const fs::path moved = d.tmp.path() / "moved";
                fs::rename(d.tmp.path() / "recordings", moved);
                kestan::testing::write_text(d.tmp.path() / "recordings", "not a folder");
                old_wav = moved / d.wav().filename();
                d.clock.advance(std::chrono::seconds(600));
                break;
            }
            case Provoke::Inconsistent: break;
        }
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        d.decide(0.01);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string out = ::testing::internal::GetCapturedStdout();

        if (c.out_log) {
            EXPECT_NE(out.find(c.out_log), std::string::npos) << out;
        }
        if (c.err_log) {
            EXPECT_NE(err.find(c.err_log), std::string::npos) << err;
        }
        EXPECT_EQ(d.handle->get_recorder_state(), RecorderState::Listening);
        EXPECT_FALSE(d.rec->has_open_recording());
        EXPECT_FALSE(d.rec->row_path());
        EXPECT_EQ(d.handle->status_snapshot().last_error, c.error);
        ASSERT_EQ(d.finisher->closed.size(), c.fragments);
        if (c.fragments) {
            EXPECT_EQ(d.finisher->error_at_submit[0], c.error_at_submit);
        }
        // No stop but the silence stop opens the quick re-arm window; every one clears the run.
        EXPECT_FALSE(d.rec->control().rearm_since);
        EXPECT_FALSE(d.rec->control().run_started_at);
        EXPECT_FALSE(d.rec->control().silence_since);

        EXPECT_FALSE(det.noise.pinned_floor);
        if (c.rebaselined) {
            EXPECT_EQ(det.noise.history, std::deque<double>(79, 0.004));
            EXPECT_TRUE(det.rebaseline_armed);
            EXPECT_TRUE(det.silence_flags.empty());
        } else {
            EXPECT_TRUE(det.noise.history.empty());
            EXPECT_FALSE(det.rebaseline_armed);
            EXPECT_EQ(det.silence_flags.size(), 3u);
        }

        switch (c.provoke) {
            case Provoke::ManualStop: {
                // The block during which the stop was seen is not in the file.
                auto info = read_wav_info(d.finisher->closed[0].wav_path);
                ASSERT_TRUE(info);
                EXPECT_EQ(info->total_samples(), frames_before);
                break;
            }
            case Provoke::FailedRotation: {
                // The old fragment was finished with the block at 600 s in it.
                auto info = read_wav_info(old_wav);
                ASSERT_TRUE(info);
                EXPECT_EQ(info->total_samples(), frames_before + kBlockSamples);
                EXPECT_EQ(d.finisher->closed[0].wav_path.filename(), old_wav.filename());
                break;
            }
            default: break;
        }
    }
}

TEST_F(StateMachineTest, RotationLogsAndContinuesTheRunInAFreshFile) {
    BlockDriver d;
    for (int i = 0; i < 5; ++i) d.decide(0.01);  // a pre-roll, so the start has a marker row
    d.start_pinned(0.004);
    const auto run_start = d.rec->control().run_started_at;
    const fs::path first = d.wav();
    for (int i = 0; i < 10; ++i) d.decide(0.01);
    const std::uint32_t frames = d.rec->open_recording()->wav.frames_written();
    const std::size_t rows = d.levels.rows.size();

    d.clock.advance(std::chrono::milliseconds(600'000 - 11 * 128 - 1));
    d.decide(0.01);  // 1 ms short of 600 s
    ASSERT_EQ(d.rec->open_recording()->wav_path, first);
    ::testing::internal::CaptureStdout();
    d.decide(0.01);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[recorder] max duration reached, rotating file\n"), std::string::npos) << out;

    ASSERT_EQ(d.finisher->closed.size(), 1u);
    EXPECT_EQ(d.finisher->closed[0].wav_path, first);
    auto info = read_wav_info(first);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->total_samples(), frames + 2 * kBlockSamples);  // the block at 600 s included
    ASSERT_TRUE(d.rec->has_open_recording());
    const fs::path next = d.wav();
    EXPECT_NE(next, first);
    EXPECT_EQ(fs::file_size(next), kWavHeaderBytes);  // no pre-roll in the new file
    EXPECT_EQ(d.rec->row_path(), d.rec->open_recording()->m4a_path.string());
    EXPECT_EQ(d.levels.rows.size(), rows);  // and no marker row
    EXPECT_EQ(d.rec->control().run_started_at, run_start);
    EXPECT_EQ(d.rec->detector().noise.pinned_floor, std::optional<double>(0.004));
    EXPECT_EQ(d.handle->get_recorder_state(), RecorderState::Recording);
    d.decide(0.01);
    EXPECT_EQ(fs::file_size(next), kWavHeaderBytes + 2 * kBlockSamples);
}

// Constant blocks through the detector: the floor learnt is exactly 0.001; 0.001 is silent
// (below 1.8 x), a lone 0.0035 block is not (smoothed 0.0021), neither is voice-like.
struct SilenceStopDriver : BlockDriver {
    // Listens 80 blocks, then starts by hand; returns when the start has happened.
    void record() {
        for (int i = 0; i < 80; ++i) block(0.001f);
        handle->manual_start_requested = true;
        block(0.001f);
        ASSERT_EQ(handle->get_recorder_state(), RecorderState::Recording);
    }
    // Blocks after the start until the recording stops (0 when it does not within `limit`).
    int blocks_until_stop(const std::function<float(int)>& value, int limit = 600) {
        for (int k = 1; k <= limit; ++k) {
            block(value(k));
            if (handle->get_recorder_state() != RecorderState::Recording) return k;
        }
        return 0;
    }
};

TEST_F(StateMachineTest, ALoneAudibleBlockInsideTheHangoverRestartsIt) {
    SilenceStopDriver base;
    base.record();
    const int plain = base.blocks_until_stop([](int) { return 0.001f; });
    // W (about 10 s) of flags, then 20 s of hangover.
    ASSERT_GT(plain, 0);
    EXPECT_NEAR(plain * kBlockSec, 30.5, 0.6);

    struct Case {
        int blip;       // block index of the single audible block after the start
        bool restarts;  // inside the hangover
    } cases[] = {{40, false}, {160, true}, {plain - 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blip);
        SilenceStopDriver d;
        d.record();
        const int stop = d.blocks_until_stop([&](int k) { return k == c.blip ? 0.0035f : 0.001f; });
        ASSERT_GT(stop, 0);
        if (c.restarts) {
            // The hangover begins again at the next silent block and runs its full 20 s.
            EXPECT_EQ(stop, c.blip + 1 + static_cast<int>(std::ceil(kHangoverSec / kBlockSec)));
        } else {
            EXPECT_EQ(stop, plain);  // one flag in the window does not lower the ratio below 85%
        }
    }
}

TEST_F(StateMachineTest, QuickRearmCountsOnlyUnbrokenRunsOfQualifyingBlocks) {
    // After a silence stop: 'm' = 0.0028 (not silent, below the onset's 3 x), 'z' = a zero
    // block (silent and not voice-like after a murmur). Sixteen m in a row start a recording.
    struct Case {
        const char* script;
        int starts_at;  // 1-based block of the script; 0 = never
    } cases[] = {
        {"mmmmmmmmmmmmmmmm", 16},
        {"mmmmmmmmmmmmmmmzmmmmmmmmmmmmmmmm", 32},
        {"mmmmmmmmzmmmmmmmmzmmmmmmmmmmmmmmmm", 34},
        {"mmmmmmmmmmmmmmmzmmmmmmmmmmmmmmm", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        SilenceStopDriver d;
        d.record();
        ASSERT_GT(d.blocks_until_stop([](int) { return 0.001f; }), 0);
        ASSERT_TRUE(d.rec->control().rearm_since);
        int started = 0;
        const std::string script = c.script;
        for (std::size_t i = 0; i < script.size() && !started; ++i) {
            d.block(script[i] == 'm' ? 0.0028f : 0.0f);
            if (d.handle->get_recorder_state() == RecorderState::Recording) started = static_cast<int>(i) + 1;
        }
        EXPECT_EQ(started, c.starts_at);
        EXPECT_EQ(d.rec->detector().loud_streak, 0u);  // no onset could have done it
    }
}

TEST_F(StateMachineTest, NothingStartsDuringTheWarmUp) {
    // Blocks completed in the first 0.6 s of a stream (four, at 128 ms each) only feed the
    // detector and the pre-roll, even when the onset count or a manual request is already due.
    struct Case {
        const char* name;
        bool onset;
    } cases[] = {{"onset", true}, {"manual request", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::RecorderSettings settings;
        settings.onset_sec = 0.1;  // one loud block is an onset
        BlockDriver d(settings);
        if (c.onset) {
            d.rec->detector().noise.history.assign(79, 0.001);
        } else {
            d.handle->manual_start_requested = true;
        }
        for (int i = 0; i < 4; ++i) {
            d.block(0.1f);
            if (c.onset) {
                EXPECT_GE(d.rec->detector().loud_streak, d.rec->detector().onset_blocks);
            }
            EXPECT_EQ(d.handle->get_recorder_state(), RecorderState::Listening) << i;
        }
        EXPECT_EQ(d.rec->control().preroll.size(), 4u);
        EXPECT_EQ(d.handle->manual_start_requested.load(), !c.onset);
        d.block(0.1f);
        EXPECT_EQ(d.handle->get_recorder_state(), RecorderState::Recording);
        EXPECT_EQ(d.rec->open_recording()->wav.frames_written(), 5 * kBlockSamples);
    }
}

// 16 kHz room noise of about 0.001 RMS, then what follows, cut into blocks as the stream cuts
// them: `lead` samples of noise shift everything after it against the block edges.
struct Soundtrack {
    std::vector<float> samples;
    std::uint32_t seed = 7;

    Soundtrack& room(double seconds) {
        for (auto n = std::llround(seconds * 16000); n > 0; --n) samples.push_back(noise());
        return *this;
    }
    Soundtrack& lead(std::size_t n) {
        while (n-- > 0) samples.push_back(noise());
        return *this;
    }
    // A 300 Hz voice at 16 x the room's level (0.016 RMS) shaped by an envelope of time.
    Soundtrack& voice(double seconds, const std::function<double(double)>& envelope) {
        const auto n = std::llround(seconds * 16000);
        for (long long i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / 16000.0;
            samples.push_back(noise() + static_cast<float>(0.016 * std::numbers::sqrt2 * envelope(t) *
                                                           std::sin(2 * std::numbers::pi * 300.0 * t)));
        }
        return *this;
    }
    float noise() {
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f) * 0.00173f;
    }
};

// An utterance: a drawn-out first vowel, then syllables of 0.12 to 0.35 s with short dips
// between them, as a sentence goes.
double utterance_envelope(double t) {
    if (t < 1.15) return std::min(1.0, t / 0.05);
    std::uint32_t seed = 99;
    double at = 1.15;
    while (true) {
        seed = seed * 1664525u + 1013904223u;
        const double syllable = 0.12 + 0.23 * static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
        seed = seed * 1664525u + 1013904223u;
        const double dip = 0.04 + 0.2 * static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
        if (t < at + dip) return 0.1;
        if (t < at + dip + syllable) {
            const double x = (t - at - dip) / syllable;
            return 0.1 + 0.9 * std::sin(std::numbers::pi * x);
        }
        at += dip + syllable;
    }
}

TEST_F(StateMachineTest, AfterARecordingSpeechIsNeverLearntAsAHumButAHumIs) {
    // A first recording, stopped by silence, arms the steady-tone check; 40 s later (past the
    // quick re-arm) comes either a 15 s utterance or a steady hum at the same level. The
    // utterance begins steadily enough to look like a hum for its first second, at each of the
    // eight places it can fall against the block edges.
    struct Case {
        std::string name;
        std::size_t lead;
        bool hum;
    };
    std::vector<Case> cases;
    for (std::size_t phase = 0; phase < 8; ++phase)
        cases.push_back({"utterance at block phase " + std::to_string(phase) + "/8", phase * kBlockSamples / 8, false});
    cases.push_back({"steady hum", 0, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Soundtrack s;
        s.room(12).voice(3, [](double) { return 1.0; }).room(80).lead(c.lead);
        const std::size_t second_from = s.samples.size() / kBlockSamples;
        if (c.hum)
            s.voice(20, [](double t) { return std::min(1.0, t / 0.05); });
        else
            s.voice(15, utterance_envelope);
        const std::size_t second_to = s.samples.size() / kBlockSamples;
        s.room(60);

        BlockDriver d;
        std::optional<std::size_t> second_start;
        std::size_t recording_blocks_in_second = 0;
        for (std::size_t b = 0; b + 1 <= s.samples.size() / kBlockSamples; ++b) {
            d.clock.advance(std::chrono::milliseconds(128));
            const auto before = d.finisher->closed.size();
            d.rec->process_block(std::span<const float>(s.samples.data() + b * kBlockSamples, kBlockSamples));
            if (b == second_from) {
                // The first recording has ended by silence and the quick re-arm has lapsed.
                ASSERT_EQ(before, 1u);
                ASSERT_TRUE(d.rec->detector().rebaseline_armed);
                ASSERT_FALSE(d.rec->control().rearm_since);
            }
            if (b >= second_from && b < second_to && d.handle->get_recorder_state() == RecorderState::Recording) {
                if (!second_start) second_start = b;
                ++recording_blocks_in_second;
            }
        }
        if (c.hum) {
            EXPECT_FALSE(second_start) << "the hum started a fragment";
            EXPECT_EQ(d.finisher->closed.size(), 1u);
        } else {
            EXPECT_EQ(d.finisher->closed.size(), 2u) << "the utterance was not recorded";
            if (!second_start) continue;
            // Started on the onset (16 loud blocks), its beginning in the pre-roll.
            EXPECT_LE(*second_start - second_from, 18u);
            EXPECT_EQ(recording_blocks_in_second, second_to - *second_start);
        }
        EXPECT_EQ(d.handle->get_recorder_state(), RecorderState::Listening);
    }
}

TEST_F(StateMachineTest, SpeechAfterAMutedMicrophoneOrAShortSteadySoundStartsOnItsOnset) {
    // Through the whole stream path (48 kHz stereo buffers, the near-zero reopen, the detector):
    // speech clearly above the floor starts a fragment on its onset, with its first block in the
    // pre-roll, whatever came before it. A muted microphone gives exact zeros, which end a
    // stream every few seconds; a chime or a kettle after a recording restarts the floor's
    // learning. Only a hum that lasts is learnt as the background, and a room learnt before a
    // mute is still the floor after it.
    const std::vector<Step> after_a_recording = {{Input::Background, 12},
                                                 {Input::ManualStart},
                                                 {Input::Background, 3},
                                                 {Input::ManualStop},
                                                 {Input::Background, 0.3}};
    auto then = [](std::vector<Step> a, const std::vector<Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Step> sentences = {
        {Input::Voice, 2.5}, {Input::Zeros, 3}, {Input::Voice, 2.5}, {Input::Zeros, 3}, {Input::Voice, 2.5}};
    struct Row {
        std::string name;
        std::vector<Step> before;
        std::vector<Step> speech;  // its first block is the first loud one
        bool nothing = false;      // nothing to record: no fragment from the start of `speech` on
        double first_pause = 0.0;  // the onset may wait for the end of the speech's first pause
    };
    std::vector<Row> rows = {
        {"30 s of zeros from the start, then speech", {{Input::Zeros, 30}}, {{Input::Voice, 10}}},
        {"2 s of zeros from the start, then speech", {{Input::Zeros, 2}}, {{Input::Voice, 10}}},
        {"30 s of zeros from the start, then sentences with 3 s pauses", {{Input::Zeros, 30}}, sentences},
        {"the room learnt, 30 s of zeros, then speech",
         {{Input::Background, 12}, {Input::Zeros, 30}},
         {{Input::Voice, 10}}},
        {"a recording, 30 s of zeros, then sentences", then(after_a_recording, {{Input::Zeros, 30}}), sentences},
        {"muted while recording for 30 s, then sentences",
         {{Input::Background, 12}, {Input::Voice, 5}, {Input::Zeros, 30}},
         sentences},
        {"control: a recording, room noise, then speech",
         then(after_a_recording, {{Input::Background, 5}}),
         {{Input::Voice, 10}}},
        {"control: a recording, then a hum that lasts", after_a_recording, {{Input::Tone, 40}}, true},
        {"control: a louder room learnt, 30 s of zeros, then that room",
         {{Input::Hiss, 12}, {Input::Zeros, 30}},
         {{Input::Hiss, 20}},
         true},
    };
    // A stream that ends and is opened again keeps what was learnt of the room, so speech after
    // it starts on its onset: also speech that goes on through the reopen, and a reopen that
    // ends a recording. The room learnt first is the floor that stands.
    const std::vector<Step> room = {{Input::Background, 12}};
    for (const auto& [what, reopen] : std::vector<std::pair<std::string, std::vector<Step>>>{
             {"a stream error", {{Input::StreamError}}},
             {"a 6 s stall", {{Input::Stall, 6}}},
             {"the process stopped for 60 s", {{Input::Stall, 60}}},
             {"another default microphone", {{Input::RenameDevice, 0, "USB Headset"}, {Input::Background, 1.2}}}}) {
        rows.push_back({"the room learnt, " + what + ", then speech", then(room, reopen), {{Input::Voice, 10}}});
        rows.push_back({"speech, " + what + " in it, then the speech goes on",
                        then(then(room, {{Input::Voice, 1.5}}), reopen),
                        {{Input::Voice, 10}}});
        rows.push_back({"a recording of speech, " + what + " in it, then the speech goes on",
                        then(then(room, {{Input::Voice, 5}}), reopen),
                        {{Input::Voice, 10}}});
    }
    rows.push_back({"control: a louder room learnt, a stream error, then that room",
                    {{Input::Hiss, 12}, {Input::StreamError}},
                    {{Input::Hiss, 20}},
                    true});
    // A fan as loud as speech, learnt as the background; when it stops the floor follows the
    // room again as soon as the level falls well below the fan's, here in the speech's first
    // pause, and the speech from its first word is in the fragment's pre-roll.
    const std::vector<Step> fan = then(after_a_recording, {{Input::Fan, 30}});
    rows.push_back({"a recording, a fan as loud as speech for 30 s, then speech with a pause",
                    fan,
                    {{Input::Voice, 1.5}, {Input::Background, 0.4}, {Input::Voice, 8}},
                    false,
                    1.9});
    rows.push_back({"a recording, a fan for 30 s, a second of room noise, then speech",
                    then(fan, {{Input::Background, 1}}),
                    {{Input::Voice, 10}}});
    rows.push_back({"control: a recording, then a fan that goes on", fan, {{Input::Fan, 20}}, true});
    rows.push_back({"a recording, a phone ringing for 6 s, then speech",
                    then(after_a_recording, {{Input::Ring, 6}}),
                    {{Input::Voice, 10}}});
    for (double tone : {3.0, 3.5, 5.0}) {
        const std::string t = fmt::format("a recording, a {} s steady tone, ", tone);
        rows.push_back(
            {t + "then speech at once", then(after_a_recording, {{Input::Tone, tone}}), {{Input::Voice, 10}}});
        rows.push_back({t + "a second of room noise, then speech",
                        then(after_a_recording, {{Input::Tone, tone}, {Input::Background, 1}}),
                        {{Input::Voice, 10}}});
    }
    // 16 blocks of 128 ms, plus the block the speech begins in.
    const double onset_sec = 17 * kBlockSec;
    // A failed row ends only itself.
    auto check = [&](const Row& row) {
        RecorderHarness h(stereo_48k());
        h.run(row.before);
        const double speech_at = h.elapsed;
        const double speech_unix = h.clock.unix_seconds();
        h.run(row.speech);
        if (row.nothing) {
            const auto started = h.first(RecorderState::Recording, speech_at);
            EXPECT_FALSE(started) << "a fragment started at " << *started - speech_at << " s";
            return;
        }
        // Recording by the speech's onset (a steady sound taken for the start of speech may
        // have started it earlier), in a fragment whose first sample (its marker row) is at
        // most a block after the speech's. The marker is stamped a block after the pre-roll's
        // first sample, which counts where the speech is the first a stream hears (a reopen).
        const Transition* by_onset = nullptr;
        for (const auto& t : h.transitions)
            if (t.at <= speech_at + row.first_pause + onset_sec) by_onset = &t;
        ASSERT_TRUE(by_onset && by_onset->state == RecorderState::Recording)
            << "not recording by the speech's onset; first start after it: "
            << h.first(RecorderState::Recording, speech_at).value_or(-1.0) - speech_at << " s";
        std::optional<double> marker;
        for (const auto& r : h.levels.rows)
            if (r.is_recording && r.rms == 0.0 && r.file_path &&
                r.timestamp <= speech_unix + row.first_pause + onset_sec)
                marker = r.timestamp;
        ASSERT_TRUE(marker) << "no pre-roll before the start";
        EXPECT_LE(*marker, speech_unix + 2 * kBlockSec)
            << "the speech's beginning is not in the fragment: it begins " << *marker - speech_unix << " s in";
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        check(row);
    }
}

}  // namespace
}  // namespace kestan::recording
