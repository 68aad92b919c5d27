// The main page's status line follows the real recorder: a file capture source with a quiet
// room, then a voice, then the room again.
#include "app_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "ai/voice_synth.hpp"
#include "support/private_pulse.hpp"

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

// No capture file and no sound server: the status route and the page say that there is no
// microphone; once a sound server with a source appears, listening goes on by itself.
TEST(MainPageLiveStatusTest, WithoutAMicrophoneTheStatusAndThePageSaySoUntilOneAppears) {
    AppWindows app;
    kestan::testing::TempDir pulse_dir;
    // The sound server's socket, where nothing listens until the daemon starts below.
    ::unsetenv("KESTAN_CAPTURE_FILE");
    AppWindows::set_env("PULSE_SERVER", "unix:" + (pulse_dir.path() / "native").string());
    app.run([&](AppWindows::Session& s) {
        const auto started = std::chrono::steady_clock::now();
        const std::string state = R"JS(
            const answer = await fetch(`http://127.0.0.1:${window.__KESTAN_PORT__}/api/status`,
                                       { headers: { "X-Kestan-Token": window.__KESTAN_API_TOKEN__ } });
            const status = await answer.json();
            const banner = document.getElementById("warning-banner");
            return JSON.stringify({
              error: status.error, state: status.state,
              text: document.getElementById("status-text").textContent,
              dot: document.getElementById("status-dot").className,
              banner: getComputedStyle(banner).display === "flex" ? document.getElementById("warning-banner-msg").textContent : null,
            });)JS";
        ASSERT_TRUE(s.wait_for(
            "main", "return document.readyState === 'complete' && window.__KESTAN_API_TOKEN__ !== undefined", 30s));
        const auto now = [&] {
            auto j = s.script("main", state);
            return j.is_string() ? core::json::parse(j.get<std::string>()) : core::json(nullptr);
        };
        const auto within = [&](std::chrono::seconds limit, const core::json& want) {
            auto deadline = std::chrono::steady_clock::now() + limit;
            core::json got;
            while (std::chrono::steady_clock::now() < deadline) {
                got = now();
                if (got == want) return got;
                std::this_thread::sleep_for(100ms);
            }
            return got;
        };
        const core::json missing = {
            {"error", "no_input_device"},
            {"state", "listening"},
            {"text", "No microphone"},
            {"dot", "status-dot suspended"},
            {"banner", "⚠ No microphone found. Listening resumes by itself once an input device is connected."}};
        EXPECT_EQ(within(5s, missing), missing);
        std::printf("[ no microphone shown %lld ms after the program was ready ]\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count()));

        kestan::testing::PrivatePulse pulse(pulse_dir.path());
        if (!pulse.running()) GTEST_SKIP() << "no private PulseAudio daemon here: " << pulse.why_not();
        const core::json listening = {{"error", nullptr},
                                      {"state", "listening"},
                                      {"text", "Listening"},
                                      {"dot", "status-dot listening"},
                                      {"banner", nullptr}};
        EXPECT_EQ(within(15s, listening), listening);
    });
}

}  // namespace
}  // namespace kestan::app
