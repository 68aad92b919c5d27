#include "recording/detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace kestan::recording {
namespace {

std::vector<float> constant_block(float v) { return std::vector<float>(kBlockSamples, v); }

// A block whose RMS is exactly `level` (constant magnitude, alternating sign is irrelevant to RMS).
std::vector<float> level_block(double level) { return constant_block(static_cast<float>(level)); }

VoiceActivityDetector make(double ratio = 3.0) { return VoiceActivityDetector(ratio, 2.0, 120.0); }

TEST(NoiseFloor, PercentileAndMinimum) {
    NoiseFloorEstimator est;
    EXPECT_EQ(est.noise_floor_percentile(), 0.0);
    EXPECT_EQ(est.effective_noise_floor(), kMinFloor);
    // 1..79 in a scrambled order: the eighth smallest.
    for (int i = 0; i < 79; ++i) est.push(static_cast<double>((i * 37) % 79 + 1));
    EXPECT_EQ(est.noise_floor_percentile(), 8.0);
    est.push(100.0);  // full: the oldest goes
    EXPECT_EQ(est.history.size(), 79u);
    est.pinned_floor = 0.0001;
    EXPECT_EQ(est.effective_noise_floor(), kMinFloor);
}

TEST(Detector, ConstructionFromSettings) {
    struct Case {
        double ratio;
        double onset;
        double max;
        double silence_ratio;
        std::size_t onset_blocks;
        std::size_t window;
    } cases[] = {{3.0, 2.0, 120.0, 1.8, 16, 938}, {1.2, 0.0, 0.0, 0.72, 1, 1}, {5.0, 0.1, 10.0, 3.0, 1, 79}};
    for (const auto& c : cases) {
        VoiceActivityDetector d(c.ratio, c.onset, c.max);
        EXPECT_DOUBLE_EQ(d.silence_ratio, c.silence_ratio);
        EXPECT_EQ(d.onset_blocks, c.onset_blocks);
        EXPECT_EQ(d.silence_window_capacity, c.window);
    }
    core::RecorderSettings s;
    s.sensitivity = "high";
    s.sensitivity_ratios = {{"low", 6.0}};
    EXPECT_DOUBLE_EQ(VoiceActivityDetector::from_settings(s).start_ratio, 3.0);  // no entry: 3.0
    s.sensitivity_ratios["high"] = 2.0;
    EXPECT_DOUBLE_EQ(VoiceActivityDetector::from_settings(s).start_ratio, 2.0);
}

// A pinned floor f for which ratio x f equals `level` exactly in double arithmetic.
double floor_for(double level, double ratio) {
    double f = level / ratio;
    while (ratio * f < level) f = std::nextafter(f, 1.0);
    while (ratio * f > level) f = std::nextafter(f, 0.0);
    return f;
}

TEST(Detector, SmoothingAndThresholdEdges) {
    auto d = make();
    d.process_vad_block(level_block(0.25));
    EXPECT_EQ(d.last_level, 0.25);  // first block is not smoothed
    d.process_vad_block(level_block(0.0));
    EXPECT_DOUBLE_EQ(d.last_level, 0.55 * 0.25);
    d.process_vad_block({});
    EXPECT_DOUBLE_EQ(d.last_level, 0.55 * 0.55 * 0.25);  // an empty block has RMS 0

    // Levels exactly at the thresholds: ratio x floor is loud, silence_ratio x floor is not
    // silent (0.09375 is exact in float and double, so is the RMS of a constant block).
    const double level = 0.09375;
    struct Case {
        double floor;
        bool silent;
        std::size_t streak;
    } cases[] = {
        {floor_for(level, 1.8), false, 0},
        {floor_for(level, 1.8) * (1 + 1e-12), true, 0},
        {floor_for(level, 3.0), false, 1},
        {floor_for(level, 3.0) * (1 + 1e-12), false, 0},
    };
    for (const auto& c : cases) {
        auto e = make();
        ASSERT_DOUBLE_EQ(e.silence_ratio, 1.8);
        e.noise.history.assign(79, c.floor);
        e.noise.pinned_floor = c.floor;
        EXPECT_EQ(e.process_vad_block(level_block(level)), c.silent) << c.floor;
        EXPECT_EQ(e.loud_streak, c.streak) << c.floor;
    }
}

TEST(Detector, NoLoudBlockUntilTheFloorIsKnown) {
    // Known once the history is full, or once it holds eight levels at or below the minimum
    // floor (index 7 of a full history of 79 stays there). Digital silence says nothing of the
    // room: a full history keeps it out, one still filling takes it.
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, double>> runs;  // blocks of a level, in order
        std::size_t history;
        double floor;
        std::size_t streak;  // after the last block
    } cases[] = {
        {"78 quiet blocks, then a loud one", {{78, 0.001}, {1, 0.5}}, 79, 0.001, 1},
        {"10 quiet blocks, then 68 loud ones", {{10, 0.001}, {68, 0.5}}, 78, 0.001, 0},
        {"7 blocks of digital silence, then speech", {{7, 0.0}, {1, 0.05}}, 8, kMinFloor, 0},
        {"8 blocks of digital silence, then speech", {{8, 0.0}, {1, 0.05}}, 9, kMinFloor, 1},
        {"the room learnt, then digital silence", {{79, 0.002}, {100, 0.0}}, 79, 0.002, 0},
        {"the room half learnt, then digital silence", {{40, 0.002}, {100, 0.0}}, 79, kMinFloor, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = make();
        for (auto [n, level] : c.runs)
            for (std::size_t i = 0; i < n; ++i) {
                d.smoothed_level.reset();
                d.process_vad_block(level_block(level));
            }
        EXPECT_EQ(d.noise.history.size(), c.history);
        EXPECT_FLOAT_EQ(d.effective_noise_floor(), c.floor);  // float samples
        EXPECT_EQ(d.loud_streak, c.streak);
    }
}

TEST(Detector, SteadyToneAfterRecordingRestartsLearning) {
    struct Case {
        std::vector<double> levels;
        bool restarts;
    } cases[] = {
        {{0.041, 0.042, 0.044, 0.046, 0.048, 0.05, 0.045, 0.041}, true},
        {{0.041, 0.041, 0.041, 0.041, 0.041, 0.041, 0.041, 0.03}, false},
    };
    for (const auto& c : cases) {
        auto d = make();
        d.noise.pinned_floor = 0.01;
        d.rebaseline_after_recording();
        EXPECT_DOUBLE_EQ(d.effective_noise_floor(), 0.01);
        EXPECT_TRUE(d.rebaseline_armed);
        bool last = false;
        for (double l : c.levels) {
            // Feed the level directly: each block's smoothed level must be the target.
            d.smoothed_level.reset();
            last = d.process_vad_block(level_block(l));
        }
        if (c.restarts) {
            EXPECT_TRUE(last);
            EXPECT_TRUE(d.noise.history.empty());
            EXPECT_FALSE(d.rebaseline_armed);
            EXPECT_EQ(d.last_level, 0.0);
        } else {
            EXPECT_TRUE(d.rebaseline_armed);
            EXPECT_TRUE(d.steady_levels.empty());  // the ratio-3 block emptied the ring
        }
    }
}

TEST(Detector, ALoudBackgroundThatEndsGivesTheFloorBackToTheRoomAtOnce) {
    // A fan as loud as speech, learnt as the background after the room: once a block falls to
    // below half its floor the floor is the room's again in that block, not once the history has
    // turned over, so speech at the fan's level counts from there. A hum that goes on never
    // falls that far, digital silence says nothing of the room, and a background that has lasted
    // five minutes is the room.
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, double>> runs;  // blocks of a level, in order
        double floor;
        std::size_t streak;  // after the last block
    } cases[] = {
        {"the fan stops", {{100, 0.002}, {400, 0.05}, {1, 0.02}}, 0.002, 1},
        {"the fan stops, speech at its level", {{100, 0.002}, {400, 0.05}, {1, 0.02}, {16, 0.05}}, 0.002, 17},
        {"the fan dips to just above half its level", {{100, 0.002}, {400, 0.05}, {1, 0.026}, {16, 0.05}}, 0.05, 0},
        {"digital silence while the fan is learnt", {{100, 0.002}, {400, 0.05}, {5, 0.0}, {1, 0.05}}, 0.05, 0},
        {"no quieter room known", {{400, 0.05}, {1, 0.02}}, 0.05, 0},
        {"a fan of almost five minutes", {{100, 0.002}, {2300, 0.05}, {1, 0.02}}, 0.002, 1},
        {"a fan of five minutes is the room", {{100, 0.002}, {2450, 0.05}, {1, 0.02}}, 0.05, 0},
        {"a room a little quieter than its floor", {{100, 0.004}, {1, 0.0015}}, 0.004, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = make();
        for (auto [n, level] : c.runs)
            for (std::size_t i = 0; i < n; ++i) {
                d.smoothed_level.reset();
                d.process_vad_block(level_block(level));
            }
        EXPECT_FLOAT_EQ(d.effective_noise_floor(), c.floor);  // float samples
        EXPECT_EQ(d.loud_streak, c.streak);
    }
}

TEST(Detector, ResetsKeepSettingsDerivedValues) {
    auto d = make(4.0);
    for (int i = 0; i < 100; ++i) d.process_vad_block(level_block(0.01));
    d.noise.pinned_floor = 0.02;
    d.unpin_and_clear_history();
    EXPECT_FALSE(d.noise.pinned_floor);
    EXPECT_TRUE(d.noise.history.empty());
    EXPECT_FALSE(d.silence_flags.empty());  // nothing else touched
    ASSERT_TRUE(d.room_floor);
    d.reset();
    EXPECT_FALSE(d.room_floor);
    EXPECT_TRUE(d.silence_flags.empty());
    EXPECT_FALSE(d.smoothed_level);
    EXPECT_DOUBLE_EQ(d.start_ratio, 4.0);
    EXPECT_EQ(d.onset_blocks, 16u);
}

std::vector<float> sine(double hz, double amp) {
    std::vector<float> b(kBlockSamples);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
    return b;
}

TEST(VoiceLike, LevelRatioAndZeroCrossingRate) {
    std::vector<float> alternating(kBlockSamples);
    for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -0.1f : 0.1f;
    struct Case {
        std::vector<float> block;
        double level;
        double floor;
        bool want;
    } cases[] = {
        {alternating, 0.1, 0.01, false},        // rate near 1
        {sine(400, 0.1), 0.0707, 0.01, true},   // rate 0.05
        {sine(400, 0.1), 0.019, 0.001, false},  // too quiet
        {sine(400, 0.1), 0.0707, 0.0, false},   // no floor
        {sine(400, 0.1), 0.0707, 0.04, false},  // ratio below 2.2
        {sine(100, 0.1), 0.0707, 0.01, false},  // rate 0.0125: too low
    };
    for (const auto& c : cases) EXPECT_EQ(is_voice_like(c.block, c.level, c.floor), c.want);
}

TEST(Detector, FirstBlockAfterEveryResetIsNotSmoothed) {
    // Constant blocks of short binary fractions, so their RMS is exact.
    struct Case {
        const char* name;
        std::function<void(VoiceActivityDetector&)> reset;
    };
    const std::vector<Case> cases = {
        {"reset", [](VoiceActivityDetector& d) { d.reset(); }},
        {"rebaseline after recording",
         [](VoiceActivityDetector& d) {
             d.noise.pinned_floor = 0.01;
             d.rebaseline_after_recording();
         }},
        {"steady-tone restart",
         [](VoiceActivityDetector& d) {
             d.noise.pinned_floor = 0.01;
             d.rebaseline_after_recording();
             for (int i = 0; i < 8; ++i) d.process_vad_block(level_block(0.045));
             ASSERT_FALSE(d.rebaseline_armed);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = make();
        d.process_vad_block(level_block(0.25));
        c.reset(d);
        d.process_vad_block(level_block(0.0234375));
        EXPECT_EQ(d.last_level, 0.0234375);
        EXPECT_EQ(d.smoothed_level, std::optional<double>(0.0234375));
        d.process_vad_block(level_block(0.0));
        EXPECT_DOUBLE_EQ(d.last_level, 0.55 * 0.0234375);  // and smoothed again after it
    }
}

TEST(Detector, SteadyToneBoundariesAndTheEighthBlock) {
    // Reference floor 2^-7, so 4 x it (0.03125) and 1.25 x that (0.0390625) are exact.
    const float four_x = 0.03125f;
    const float spread_edge = 0.0390625f;
    struct Case {
        const char* name;
        std::vector<float> levels;
        bool restarts;
    } cases[] = {
        {"ratio exactly 4 counts", std::vector<float>(8, four_x), true},
        {"ratio just below 4 empties the ring", std::vector<float>(8, std::nextafter(four_x, 0.0f)), false},
        {"spread exactly 1.25", {four_x, four_x, four_x, four_x, four_x, four_x, four_x, spread_edge}, true},
        {"spread just above 1.25",
         {four_x, four_x, four_x, four_x, four_x, four_x, four_x, std::nextafter(spread_edge, 1.0f)},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = make();
        d.noise.pinned_floor = 0.0078125;
        d.rebaseline_after_recording();
        ASSERT_EQ(d.rebaseline_reference, 0.0078125);
        for (std::size_t i = 0; i < c.levels.size(); ++i) {
            d.smoothed_level.reset();  // each block's level is its own RMS
            const bool silent = d.process_vad_block(constant_block(c.levels[i]));
            if (i + 1 < c.levels.size()) {
                // Never before the eighth block.
                ASSERT_TRUE(d.rebaseline_armed) << i;
                ASSERT_EQ(d.noise.history.size(), 79u) << i;
                EXPECT_FALSE(silent) << i;
            } else {
                EXPECT_EQ(!d.rebaseline_armed, c.restarts);
                EXPECT_EQ(d.noise.history.empty(), c.restarts);
                EXPECT_EQ(silent, c.restarts);  // a loud block reported silent only by the restart
            }
        }
        EXPECT_EQ(d.steady_levels.size(), c.restarts || c.levels[0] < four_x ? 0u : 8u);
    }
}

// n blocks of 0.045, then one of `last`.
std::vector<double> steady_then(std::size_t n, double last) {
    std::vector<double> v(n + 1, 0.045);
    v.back() = last;
    return v;
}

TEST(Detector, ASteadyRestartIsTakenBackWhenTheLevelLeavesTheBandBeforeTheNewHistoryIsFull) {
    // After a recording at floor 0.01: eight blocks of 0.045 restart the learning. Leaving the
    // band before the new history is full takes the restart back: within 16 blocks the floor
    // and the onset count are as if no restart had happened (speech that began steadily); later
    // the old floor comes back and the onset starts with the block that left (a chime or a
    // kettle has ended). Steady until the new history is full, it is a hum, learnt.
    struct Case {
        const char* name;
        std::vector<double> after;  // levels after the eight steady ones
        bool taken_back;
        bool onset_carried;
    } cases[] = {
        {"louder than the band on the next block", {0.06}, true, true},
        {"quieter than the band at the end of the hold", steady_then(15, 0.035), true, true},  // 0.045 / 0.035 > 1.25
        {"below 4 x the floor", steady_then(2, 0.025), true, true},
        {"back to the old floor's band after the hold", steady_then(16, 0.02), true, false},
        {"speech right after a 5 s tone", steady_then(30, 0.2), true, false},
        {"speech as the new history fills", steady_then(77, 0.2), true, false},
        {"steady until the new history is full", steady_then(78, 0.045), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = make();
        d.noise.pinned_floor = 0.01;
        d.rebaseline_after_recording();
        for (int i = 0; i < 8; ++i) {
            d.smoothed_level.reset();
            d.process_vad_block(level_block(0.045));
        }
        ASSERT_FALSE(d.rebaseline_armed);
        ASSERT_TRUE(d.noise.history.empty());
        bool silent = true;
        for (double l : c.after) {
            d.smoothed_level.reset();
            silent = d.process_vad_block(level_block(l));
        }
        EXPECT_FALSE(d.held_floor);
        if (c.taken_back) {
            EXPECT_DOUBLE_EQ(d.effective_noise_floor(), 0.01);
            EXPECT_EQ(d.noise.history.size(), 79u);
            EXPECT_TRUE(d.rebaseline_armed);
            EXPECT_FALSE(silent);
            const bool last_loud = c.after.back() >= 0.03;
            if (c.onset_carried) {
                // Every block from the first steady one was loud against 0.01, but the last.
                EXPECT_EQ(d.loud_streak, last_loud ? 8 + c.after.size() : 0u);
            } else {
                EXPECT_EQ(d.loud_streak, last_loud ? 1u : 0u);
            }
        } else {
            // The hum is the floor now, and a block three times above it is loud at once.
            EXPECT_EQ(d.noise.history.size(), 79u);
            EXPECT_FLOAT_EQ(d.effective_noise_floor(), 0.045);
            EXPECT_FALSE(d.rebaseline_armed);
            d.smoothed_level.reset();
            d.process_vad_block(level_block(0.2));  // too late to bring the old floor back
            EXPECT_FLOAT_EQ(d.effective_noise_floor(), 0.045);
            EXPECT_EQ(d.loud_streak, 1u);
        }
    }
}

TEST(Detector, NothingIsHeldBackWhereARestartCannotBeTakenBack) {
    struct Case {
        const char* name;
        bool before_stretch;  // the step comes before the eight steady blocks, else after them
        std::function<void(VoiceActivityDetector&)> step;
    };
    const auto pin = [](VoiceActivityDetector& d) { d.noise.pinned_floor = 0.02; };
    const std::vector<Case> cases = {
        {"restart while recording", true, pin},
        {"a recording started in the hold", false, pin},
        {"unpinned with an emptied history", false, [](VoiceActivityDetector& d) { d.unpin_and_clear_history(); }},
        {"full reset", false, [](VoiceActivityDetector& d) { d.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = make();
        d.noise.pinned_floor = 0.01;
        d.rebaseline_after_recording();
        if (c.before_stretch) c.step(d);
        for (int k = 0; k < 8; ++k) {
            d.smoothed_level.reset();
            d.process_vad_block(level_block(0.045));
        }
        ASSERT_FALSE(d.rebaseline_armed);
        EXPECT_EQ(d.held_floor.has_value(), !c.before_stretch);
        if (!c.before_stretch) c.step(d);
        d.smoothed_level.reset();
        d.process_vad_block(level_block(0.2));  // out of the band: nothing comes back
        EXPECT_FALSE(d.held_floor);
        EXPECT_FALSE(d.rebaseline_armed);
        EXPECT_LT(d.noise.history.size(), 79u);
    }
}

}  // namespace
}  // namespace kestan::recording
