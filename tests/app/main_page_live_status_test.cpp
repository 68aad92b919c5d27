// The main page's status line follows the real recorder: a file capture source with a quiet
// room, then a voice, then the room again.
#include "app_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ai/voice_synth.hpp"

namespace kestan::app {
namespace {

using namespace std::chrono_literals;
using testing::AppWindows;

// Quiet noise, the voice over it, then quiet noise. The file plays from the program's start, so
// the lead-in outlasts the window's loading and the detector's ten seconds of learning the
// room's noise (nothing starts a recording before that); the quiet tail outlasts the silence stop (the
// silence after the file would make the recorder reopen its stream, which also ends a recording).
std::vector<std::int16_t> quiet_speech_quiet() {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> noise(-20, 20);
    auto quiet = [&](double seconds) {
        std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
        for (auto& s : out) s = static_cast<std::int16_t>(noise(rng));
        return out;
    };
    std::vector<std::int16_t> capture = quiet(12);
    for (float v : kestan::testing::synth_voice(kestan::testing::kVoiceLow, 5, 3)) {
        const int s = static_cast<int>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)) + noise(rng);
        capture.push_back(static_cast<std::int16_t>(std::clamp(s, -32768, 32767)));
    }
    auto tail = quiet(50);
    capture.insert(capture.end(), tail.begin(), tail.end());
    return capture;
}

TEST(MainPageLiveStatusTest, StatusTurnsToRecordingWithSpeechAndBackToListening) {
    AppWindows app(quiet_speech_quiet());
    app.run([](AppWindows::Session& s) {
        const std::string status = "return document.getElementById('status-text').textContent";
        ASSERT_TRUE(s.wait_for("main", status + " === 'Listening'", 30s)) << s.script("main", status).dump();
        // The voice starts twelve seconds into the file.
        EXPECT_TRUE(s.wait_for("main", status + " === 'Recording'", 30s)) << s.script("main", status).dump();
        // Silence stops a recording after its window and the hangover (about half a minute).
        EXPECT_TRUE(s.wait_for("main", status + " === 'Listening'", 90s)) << s.script("main", status).dump();
        auto ring = s.script("main", "return localStorage.getItem('kestan_client_error_log_v1')");
        EXPECT_TRUE(ring.is_null() || ring == "[]") << ring.dump();
    });
}

}  // namespace
}  // namespace kestan::app
