// The program, as its own process, listening through a private PulseAudio while its input is
// interrupted the ways a desktop interrupts it: a loud steady sound that ends as someone starts
// to speak, the program stopped (a laptop asleep) and continued in the middle of a sentence, the
// sound server restarted. After each, the speech is recorded like any other.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "ai/voice_synth.hpp"
#include "child_process.hpp"
#include "core/db.hpp"
#include "recording/wav.hpp"
#include "support/private_pulse.hpp"
#include "support/temp_env.hpp"

namespace kestan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ok()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return ok();
}

// A person speaking: words of the synthetic voice with short gaps between them, and a longer
// pause every few words, as a sentence has.
std::vector<float> speech(double seconds, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> word(0.3, 0.7), gap(0.06, 0.14), pause(0.3, 0.45);
    const auto total = static_cast<std::size_t>(seconds * 16000);
    std::vector<float> out;
    for (int w = 0; out.size() < total; ++w) {
        const std::vector<float> take = kestan::testing::synth_voice(kestan::testing::kVoiceLow, word(rng), seed + w);
        out.insert(out.end(), take.begin(), take.end());
        out.resize(out.size() + static_cast<std::size_t>((w % 4 == 3 ? pause(rng) : gap(rng)) * 16000), 0.0f);
    }
    out.resize(total);
    return out;
}

double rms(const std::vector<float>& v) {
    double sum = 0.0;
    for (float s : v) sum += static_cast<double>(s) * s;
    return v.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(v.size()));
}

// A fan: broadband noise weighted to the low end, steady, at the level `level` (RMS).
std::vector<float> fan(double seconds, double level) {
    std::mt19937 rng(5);
    std::normal_distribution<float> white(0.0f, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
    float low = 0.0f;
    for (auto& s : out) {
        low += 0.5f * (white(rng) - low);
        s = low;
    }
    const double scale = level / rms(out);
    for (auto& s : out) s = static_cast<float>(s * scale);
    return out;
}

bool write(const fs::path& file, const std::vector<float>& samples) {
    std::vector<std::int16_t> pcm;
    pcm.reserve(samples.size());
    for (float v : samples)
        pcm.push_back(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)));
    return static_cast<bool>(recording::write_wav_file(file, pcm, 16000));
}

class PulseInterruptions : public ::testing::Test {
protected:
    void SetUp() override {
        pulse.emplace(pulse_dir.path(), kestan::testing::desktop_room(1200));
        if (!pulse->running()) GTEST_SKIP() << "no private PulseAudio daemon here: " << pulse->why_not();
        for (const char* d : {"home", "tmp", "xdg"}) fs::create_directories(tmp.path() / d);
        std::map<std::string, std::string> env = {
            {"HOME", (tmp.path() / "home").string()},
            {"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
            {"TMPDIR", (tmp.path() / "tmp").string()},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"LANG", "en_US.UTF-8"},
            {"PULSE_SERVER", pulse->server()},
        };
        kestan = std::make_unique<testing::Child>(testing::kestan_binary(), env);
        ASSERT_TRUE(kestan->started());
        static const std::regex bound(R"(\[server\] listening on http://127\.0\.0\.1:(\d+)\n)");
        std::smatch m;
        ASSERT_TRUE(kestan->read_until(
            [&](const std::string& o, const std::string&) { return std::regex_search(o, m, bound); }, 60s))
            << kestan->out << kestan->err;
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        token = kestan::testing::read_text(tmp.path() / "xdg" / "com.tovix.kestan" / "api-token");
        ASSERT_TRUE(eventually([&] { return state() == "listening"; }, 30s)) << kestan->err;
    }

    // Waits, reading the program's output meanwhile (a full pipe would hold the program).
    void pause(std::chrono::milliseconds d) {
        (void)kestan->read_until([](const std::string&, const std::string&) { return false; }, d);
    }

    std::string state() {
        auto a = testing::parse_http_answer(testing::http_call("GET", port, "/api/status", token));
        static const std::regex st(R"re("state":"(\w+)")re");
        std::smatch m;
        return std::regex_search(a.body, m, st) ? m[1].str() : std::string();
    }

    // Back to listening between the cases: a recording still running is ended by hand.
    void back_to_listening() {
        if (state() == "recording") (void)testing::http_call("POST", port, "/api/manual_stop", token);
        EXPECT_TRUE(eventually([&] { return state() == "listening"; }, 30s)) << kestan->err;
        pause(1s);
    }

    // The share of [from, to] that fragments hold, from their level rows: a fragment begins at
    // its marker row (the first sample of its pre-roll) or the second before its first row, and
    // ends at its last row. The first half second is left to the sound server's latency.
    double recorded_share(double from, double to) {
        // The rows of the last seconds reach data.db within a second or two.
        pause(3s);
        from += 0.5;
        auto db = core::open_db_at(tmp.path() / "xdg" / "com.tovix.kestan" / "datas" / "data.db");
        EXPECT_TRUE(db) << db.error();
        if (!db || to <= from) return 0.0;
        std::map<std::string, std::pair<double, double>> spans;
        auto read = core::query_rows(*db,
                                     "SELECT file_path, timestamp, rms FROM volume_data WHERE file_path IS NOT NULL "
                                     "ORDER BY timestamp",
                                     {}, [&](const core::Row& r) {
                                         const std::string path = r.text(0).value_or("");
                                         const double at = r.real(1);
                                         const double begins = r.real(2) == 0.0 ? at : at - 1.0;
                                         auto [it, fresh] = spans.try_emplace(path, begins, at);
                                         if (!fresh) it->second.second = at;
                                     });
        EXPECT_TRUE(read) << read.error();
        double held = 0.0;
        for (const auto& [path, span] : spans)
            held += std::max(0.0, std::min(span.second, to) - std::max(span.first, from));
        return held / (to - from);
    }

    void figure(const std::string& what, double share) {
        std::cout << fmt::format("[figure] {}: {:.0f} % of the speech recorded\n", what, 100.0 * share);
        RecordProperty(what, fmt::format("{:.2f}", share));
    }

    void TearDown() override {
        if (!kestan || !HasFailure()) return;
        pause(100ms);
        std::cout << "[program output]\n" << kestan->out << kestan->err;
    }

    testing::PortRangeLock ports;
    kestan::testing::TempDir pulse_dir;
    kestan::testing::TempDir tmp;
    std::optional<kestan::testing::PrivatePulse> pulse;
    std::unique_ptr<testing::Child> kestan;
    std::uint16_t port = 0;
    std::string token;
};

TEST_F(PulseInterruptions, SpeechIsRecordedAfterALoudSteadySoundAStoppedProgramAndASoundServerRestart) {
    // Past the floor's first learning of the room.
    pause(12s);

    {
        SCOPED_TRACE("a recording, a fan as loud as the speech for 30 s, then speech at once");
        // A recording first, ended by hand: a steady sound after it is learnt as the background
        // rather than recorded.
        (void)testing::http_call("POST", port, "/api/manual_start", token);
        ASSERT_TRUE(eventually([&] { return state() == "recording"; }, 10s)) << kestan->err;
        pause(2s);
        (void)testing::http_call("POST", port, "/api/manual_stop", token);
        ASSERT_TRUE(eventually([&] { return state() == "listening"; }, 10s)) << kestan->err;
        std::vector<float> words = speech(10, 11);
        std::vector<float> sound = fan(30, rms(words));
        sound.insert(sound.end(), words.begin(), words.end());
        const fs::path file = pulse_dir.path() / "fan_then_speech.wav";
        ASSERT_TRUE(write(file, sound));
        const double start = unix_now();
        ASSERT_TRUE(pulse->play(file)) << "paplay failed";
        const double share = recorded_share(start + 30, start + 40);
        figure("speech right after a fan", share);
        EXPECT_GE(share, 0.9);
        back_to_listening();
    }

    {
        // A minute is how long a laptop may sleep; 20 s here is as far past every limit of the
        // capture loop (a buffer 5 s late, digital silence for 5 s).
        int stopped_sec = 20;
        if (const char* v = std::getenv("KESTAN_TEST_STOPPED_SEC"); v && *v) stopped_sec = std::max(8, std::atoi(v));
        SCOPED_TRACE(fmt::format("stopped {} s, continued 3 s into a 22 s sentence", stopped_sec));
        const fs::path file = pulse_dir.path() / "sentence.wav";
        ASSERT_TRUE(write(file, speech(22, 12)));
        pause(3s);
        kestan->signal(SIGSTOP);
        pause(std::chrono::seconds(stopped_sec - 3));
        const double start = unix_now();
        std::thread player([&] { EXPECT_TRUE(pulse->play(file)) << "paplay failed"; });
        pause(3s);
        kestan->signal(SIGCONT);
        const double continued = unix_now();
        player.join();
        const double share = recorded_share(continued - 0.5, start + 22);
        figure(fmt::format("speech after the program was stopped {} s", stopped_sec), share);
        EXPECT_GE(share, 0.9);
        back_to_listening();
    }

    {
        SCOPED_TRACE("the sound server restarted, a sentence 3 s later");
        const fs::path file = pulse_dir.path() / "after_restart.wav";
        ASSERT_TRUE(write(file, speech(6, 13)));
        pause(3s);
        ASSERT_TRUE(pulse->restart()) << pulse->why_not();
        pause(3s);
        const double start = unix_now();
        ASSERT_TRUE(pulse->play(file)) << "paplay failed";
        const double share = recorded_share(start, start + 6);
        figure("speech after a sound-server restart", share);
        EXPECT_GE(share, 0.9);
    }
}

}  // namespace
}  // namespace kestan::app
