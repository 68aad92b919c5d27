// The wall clock stepped (by hand, by a time service, or run on through a sleep) while a
// recording runs, on the controlled clock: a session over the speech the timeline shows, before
// and after the step, holds exactly that speech once merged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/level_rows.hpp"
#include "core/session_rows.hpp"
#include "fake_converter.hpp"
#include "recorder_harness.hpp"
#include "recording/session_merge.hpp"
#include "support/temp_env.hpp"

namespace kestan::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::harness::Input;
using testing::harness::LevelRow;
using testing::harness::RecorderHarness;

constexpr double kRate = kFragmentRate;
constexpr double kSpeechSec = 8.0;

// Speech fed from `fed_at` (an index into the harness's input) while the clock read `wall_at`.
struct Stretch {
    std::size_t fed_at = 0;
    double wall_at = 0.0;
    std::size_t first_row = 0;  // the rows written from then on
    std::size_t end_row = 0;
};

Stretch speak(RecorderHarness& h) {
    Stretch s{h.fed.size(), h.clock.unix_seconds(), h.levels.rows.size()};
    h.run({{Input::Speech, kSpeechSec}});
    s.end_row = h.levels.rows.size();
    return s;
}

// The range a person marks over the stretch on the timeline: its loud rows (recorded, and the
// first ones heard before the recording began), with a second to spare on either side.
std::pair<double, double> marked_range(const RecorderHarness& h, const Stretch& s) {
    double lo = 1e300, hi = -1e300;
    for (std::size_t i = s.first_row; i < s.end_row; ++i) {
        const LevelRow& r = h.levels.rows[i];
        if (r.rms < 0.01) continue;
        lo = std::min(lo, r.timestamp);
        hi = std::max(hi, r.timestamp);
    }
    return {lo - 1.0, hi + 1.0};
}

// The share of the stretch's samples that the session holds at the time they were heard (within
// the third of a second a block and a buffer take).
double held_share(const std::vector<std::int16_t>& session, double session_start, const std::vector<float>& fed,
                  const Stretch& s) {
    const auto n = static_cast<std::size_t>(kSpeechSec * kRate);
    std::vector<std::int16_t> spoken(n);
    for (std::size_t k = 0; k < n; ++k) spoken[k] = float_to_i16(fed[s.fed_at + k]);
    const long expected = std::lround((s.wall_at - session_start) * kRate);
    const std::size_t probe = n / 2;
    const long slack = static_cast<long>(kRate / 3);
    for (long lag = -slack; lag <= slack; ++lag) {
        const long at = expected + static_cast<long>(probe) + lag;
        if (at < 0 || static_cast<std::size_t>(at) + 512 > session.size()) continue;
        const auto from = spoken.begin() + static_cast<std::ptrdiff_t>(probe);
        if (!std::equal(from, from + 512, session.begin() + at)) continue;
        std::size_t same = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const long i = expected + lag + static_cast<long>(k);
            same += i >= 0 && static_cast<std::size_t>(i) < session.size() &&
                    session[static_cast<std::size_t>(i)] == spoken[k];
        }
        return static_cast<double>(same) / static_cast<double>(n);
    }
    return 0.0;
}

struct StepCase {
    const char* name;
    double step_sec;
};

class ClockStepTest : public kestan::testing::TempEnvTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(ClockStepTest, SessionsOverTheSpeechShownBeforeAndAfterTheStepHoldThatSpeech) {
    ASSERT_TRUE(core::prepare_database(root()).has_value());
    RecorderHarness h(testing::harness::mono_16k());
    h.keep_input = true;

    h.run({{Input::Background, 8}});
    const Stretch before = speak(h);
    ASSERT_EQ(h.handle->get_recorder_state(), RecorderState::Recording);
    // The wall clock alone moves: the monotonic clock and the samples go on as they were.
    h.clock.set(h.clock.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::duration<double>(GetParam().step_sec)));
    const Stretch after = speak(h);
    h.run({{Input::Background, 60}});
    ASSERT_EQ(h.handle->get_recorder_state(), RecorderState::Listening);

    // The fragment ends at the step and the next begins on the new clock. Every fragment's rows
    // lie within its own audio, from its first sample on.
    EXPECT_EQ(h.finisher.closed.size(), 2u);
    std::map<std::string, std::pair<double, double>> span;
    for (const auto& r : h.levels.rows) {
        if (!r.file_path) continue;
        auto [it, fresh] = span.try_emplace(*r.file_path, r.timestamp, r.timestamp);
        it->second.first = std::min(it->second.first, r.timestamp);
        it->second.second = std::max(it->second.second, r.timestamp);
    }
    EXPECT_EQ(span.size(), h.finisher.closed.size());
    for (const auto& f : h.finisher.closed) {
        const auto rows = span.find(f.m4a_path.string());
        ASSERT_NE(rows, span.end()) << f.m4a_path;
        auto audio = read_wav_mono(f.wav_path);
        ASSERT_TRUE(audio) << audio.error();
        EXPECT_LE(rows->second.second - rows->second.first, static_cast<double>(audio->samples.size()) / kRate)
            << f.m4a_path;
    }

    // The fragments where the merge looks for them (their m4a names lead it to the WAVs).
    fs::create_directories(data() / "recordings");
    for (const auto& f : h.finisher.closed) fs::copy_file(f.wav_path, data() / "recordings" / f.wav_path.filename());
    {
        auto db = core::open_db(root());
        ASSERT_TRUE(db) << db.error();
        for (const auto& r : h.levels.rows) {
            std::optional<std::string_view> path;
            if (r.file_path) path = *r.file_path;
            ASSERT_TRUE(core::insert_volume_row(*db, r.timestamp, r.rms, r.is_recording, path));
        }
    }
    testing::CopyingConverter conv;
    platform::ManualClock merge_clock(std::chrono::system_clock::time_point(1'800'000'000s));
    for (const auto& [label, stretch] : {std::pair{"before", before}, std::pair{"after", after}}) {
        SCOPED_TRACE(label);
        const auto [start, end] = marked_range(h, stretch);
        ASSERT_LT(start, end) << "no speech on the timeline";
        std::int64_t id = 0;
        {
            auto db = core::open_db(root());
            ASSERT_TRUE(db) << db.error();
            id = core::insert_session(*db, label, start, end).value_or(0);
        }
        ASSERT_GT(id, 0);
        const MergeResult merged = merge_session_audio(root(), id, start, end, conv.runner, merge_clock);
        ASSERT_EQ(merged.outcome, MergeOutcome::Succeeded) << merged.detail;
        auto audio = read_wav_mono(merged.detail);
        ASSERT_TRUE(audio) << audio.error();
        const double held = held_share(audio->samples, start, h.fed, stretch);
        std::printf("[figures] %s, %s the step: the session holds %.1f %% of the speech the timeline shows\n",
                    GetParam().name, label, 100.0 * held);
        EXPECT_GE(held, 0.99) << "the session over the speech shown " << label << " the step does not hold it";
    }
}

// Without a step, a fragment rotated at 600 s goes on from the last sample of the one before: its
// first row stands exactly there, so a merge over both joins them without a gap or an overlap.
TEST(FragmentRows, ARotatedFragmentBeginsWhereTheSamplesOfTheOneBeforeEnd) {
    core::RecorderSettings settings;
    // A silence window longer than the run: the floor that rises under steady speech stops nothing.
    settings.silence_stop_min_sec = settings.silence_stop_max_sec = 1000.0;
    RecorderHarness h(testing::harness::mono_16k(), settings);
    h.run({{Input::Background, 8}, {Input::Speech, 620}});
    ASSERT_EQ(h.finisher.closed.size(), 1u);
    ASSERT_TRUE(h.rec->has_open_recording());
    const std::string first = h.finisher.closed[0].m4a_path.string();
    const std::string second = h.rec->open_recording()->m4a_path.string();
    std::optional<double> first_origin, second_origin;
    double last_of_first = 0.0;
    for (const auto& r : h.levels.rows) {
        if (r.file_path == first) {
            if (!first_origin) first_origin = r.timestamp;
            last_of_first = r.timestamp;
        }
        if (r.file_path == second && !second_origin) second_origin = r.timestamp;
    }
    ASSERT_TRUE(first_origin && second_origin);
    auto audio = read_wav_mono(h.finisher.closed[0].wav_path);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_NEAR(*second_origin, *first_origin + static_cast<double>(audio->samples.size()) / kRate, 1e-6);
    EXPECT_LT(last_of_first, *second_origin);
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStepTest,
                         ::testing::Values(StepCase{"an_hour_forward", 3600.0}, StepCase{"an_hour_back", -3600.0},
                                           StepCase{"two_seconds_forward", 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestan::recording
