// The program listening through PulseAudio rather than a capture file: a private daemon whose
// default source is remapped from a null sink's monitor, speech played into the sink, the page's
// status line following the recorder, and a range over the speech made into a session.
#include "app_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ai/voice_synth.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "support/private_pulse.hpp"

namespace kestan::app {
namespace {

using namespace std::chrono_literals;
using testing::AppWindows;
namespace fs = std::filesystem;

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Takes of the synthetic voice, one per seed, with `gap_sec` of digital silence between them.
bool write_speech(const fs::path& file, std::initializer_list<std::uint32_t> seeds, double take_sec, double gap_sec) {
    std::vector<std::int16_t> samples;
    for (std::uint32_t seed : seeds) {
        if (!samples.empty()) samples.resize(samples.size() + static_cast<std::size_t>(gap_sec * 16000), 0);
        for (float v : kestan::testing::synth_voice(kestan::testing::kVoiceLow, take_sec, seed))
            samples.push_back(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)));
    }
    return static_cast<bool>(recording::write_wav_file(file, samples, 16000));
}

const std::string kStatus = "return document.getElementById('status-text').textContent";

// The program with the daemon's default source as its microphone instead of a capture file,
// from 12 s after its page first says it listens: past the floor's first learning, and past the
// first reopen for digital silence.
void run_listening(AppWindows& app, const kestan::testing::PrivatePulse& pulse,
                   const std::function<void(AppWindows::Session&)>& steps) {
    ::unsetenv("KESTAN_CAPTURE_FILE");
    AppWindows::set_env("PULSE_SERVER", pulse.server());
    app.run([&](AppWindows::Session& s) {
        ASSERT_TRUE(s.wait_for("main", kStatus + " === 'Listening'", 30s)) << s.script("main", kStatus).dump();
        std::this_thread::sleep_for(12s);
        steps(s);
    });
}

std::vector<fs::path> fragments(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".m4a" || e.path().extension() == ".wav") out.push_back(e.path());
    return out;
}

TEST(PulseListeningTest, SpeechPlayedIntoTheSinkIsRecordedAndBecomesASession) {
    // The program's turn at the local ports comes first: the room's noise plays for a limited
    // time from the daemon's start, and must not run out while this waits for other tests.
    AppWindows app;
    kestan::testing::TempDir pulse_dir;
    kestan::testing::PrivatePulse pulse(pulse_dir.path());
    if (!pulse.running()) GTEST_SKIP() << "no private PulseAudio daemon here: " << pulse.why_not();

    const fs::path speech = pulse_dir.path() / "speech.wav";
    ASSERT_TRUE(write_speech(speech, {7}, 5, 0));

    run_listening(app, pulse, [&](AppWindows::Session& s) {
        const std::string& status = kStatus;
        const double before = unix_now();
        std::thread player([&] { EXPECT_TRUE(pulse.play(speech)) << "paplay failed"; });
        const bool recorded = s.wait_for("main", status + " === 'Recording'", 30s);
        player.join();
        ASSERT_TRUE(recorded) << s.script("main", status).dump() << " "
                              << s.script(
                                      "main",
                                      fmt::format(
                                          "return (await fetch('http://127.0.0.1:{}/api/status', "
                                          "{{ headers: {{ 'X-Kestan-Token': window.__KESTAN_API_TOKEN__ }} }})).json()",
                                          s.port()))
                                     .dump();
        // Silence stops a recording after its window and the hangover (about half a minute).
        ASSERT_TRUE(s.wait_for("main", status + " === 'Listening'", 90s)) << s.script("main", status).dump();
        const double after = unix_now();

        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (fragments(s.data_root() / "recordings").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(fragments(s.data_root() / "recordings").empty())
            << "no fragment in " << s.data_root() / "recordings";

        // A range over the speech, created the way the page does it, is merged into the session's audio.
        const auto created = s.script("main", fmt::format(R"JS(
            const answer = await fetch("http://127.0.0.1:{}/api/sessions", {{
              method: "POST",
              headers: {{ "Content-Type": "application/json", "X-Kestan-Token": window.__KESTAN_API_TOKEN__ }},
              body: JSON.stringify({{ name: "Pulse", start_time: {:.3f}, end_time: {:.3f} }}),
            }});
            return {{ status: answer.status, body: await answer.json() }};)JS",
                                                          s.port(), before - 2, after));
        ASSERT_EQ(created.value("status", 0), 200) << created.dump() << s.last_error();
        const std::int64_t id = created["body"].value("id", std::int64_t{0});
        ASSERT_GT(id, 0) << created.dump();

        std::optional<core::SessionRow> row;
        deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto db = core::open_db(core::DataRoot(s.data_root()));
            ASSERT_TRUE(db) << db.error();
            auto r = core::load_session_row(*db, id);
            ASSERT_TRUE(r) << r.error();
            row = *r;
            if (row && !row->file_path.empty()) break;
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(row);
        ASSERT_FALSE(row->file_path.empty()) << "the merge never stored the session's audio";
        EXPECT_EQ(row->name, "Pulse");
        std::error_code ec;
        EXPECT_GT(fs::file_size(row->file_path, ec), 4096u) << row->file_path << " " << ec.message();
    });
}

TEST(PulseListeningTest, SpeechAfterAMutedMicrophoneIsRecordedFromItsFirstSentence) {
    // Nothing plays into the sink at first: its silence reaches the program as exact zeros, as
    // from a muted microphone, and ends the first stream after a few seconds. The sentences that
    // follow are recorded from the first one on.
    AppWindows app;
    kestan::testing::TempDir pulse_dir;
    kestan::testing::PrivatePulse pulse(pulse_dir.path(), kestan::testing::desktop_room(0));
    if (!pulse.running()) GTEST_SKIP() << "no private PulseAudio daemon here: " << pulse.why_not();

    // Three sentences of 3 s with 3 s of silence between them.
    constexpr double kSpeechSec = 15.0;
    const fs::path speech = pulse_dir.path() / "sentences.wav";
    ASSERT_TRUE(write_speech(speech, {1, 2, 3}, 3, 3));

    run_listening(app, pulse, [&](AppWindows::Session& s) {
        const std::string& status = kStatus;
        const double before = unix_now();
        EXPECT_TRUE(pulse.play(speech)) << "paplay failed";
        const double after = unix_now();
        // The silence after the speech ends the stream within seconds, and with it the fragment.
        ASSERT_TRUE(s.wait_for("main", status + " === 'Listening'", 30s)) << s.script("main", status).dump();

        auto db = core::open_db(core::DataRoot(s.data_root()));
        ASSERT_TRUE(db) << db.error();
        std::optional<double> first;
        double last = 0.0;
        ASSERT_TRUE(
            core::query_rows(*db,
                             "SELECT timestamp FROM volume_data WHERE file_path IS NOT NULL AND timestamp >= ?1 "
                             "ORDER BY timestamp",
                             {before - 10}, [&](const core::Row& r) {
                                 if (!first) first = r.real(0);
                                 last = r.real(0);
                             }));
        ASSERT_TRUE(first) << "the speech was not recorded";
        // The first sentence reaches the source no earlier than the player starts.
        EXPECT_LE(*first, before + 0.2) << "the fragment begins " << *first - before << " s into the speech";
        EXPECT_GE(last, std::min(after, before + kSpeechSec) - 1.5) << "the fragment ends before the speech";
    });
}

}  // namespace
}  // namespace kestan::app
