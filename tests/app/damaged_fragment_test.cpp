// The real program merging a session over three recorded fragments whose middle one is damaged
// (cut to 3,000 bytes, which the decoder refuses): the session gets the audio of the other two,
// the damaged one's time as silence, and the damaged fragment is named in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "core/db.hpp"
#include "core/level_rows.hpp"
#include "fake_ai_server.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"

namespace kestan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Root mean square of samples [from, to) seconds into a 16 kHz recording.
double rms(const std::vector<std::int16_t>& s, double from, double to) {
    const auto a = static_cast<std::size_t>(std::max(0.0, from) * 16000);
    const auto b = std::min(s.size(), static_cast<std::size_t>(to * 16000));
    if (b <= a) return 0;
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(b - a));
}

// Correlation of the session's samples at `at` with a fragment's own decoded samples, at the
// best lag within a few milliseconds (a second encode may shift the samples a little).
double correlation(const std::vector<std::int16_t>& session, std::size_t at, const std::vector<std::int16_t>& own) {
    double best = 0;
    for (int lag = -80; lag <= 80; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        // The middle of the fragment: the encoder's edges are left aside.
        for (std::size_t i = 4000; i + 4000 < own.size(); ++i) {
            const auto j = static_cast<std::ptrdiff_t>(at + i) + lag;
            if (j < 0 || static_cast<std::size_t>(j) >= session.size()) continue;
            const double x = session[static_cast<std::size_t>(j)], y = own[i];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    return best;
}

TEST(DamagedFragment, ASessionOverADamagedFragmentHasTheOtherFragmentsAudio) {
    platform::SpawnProcessRunner probe;
    auto ffmpeg = probe.run("ffmpeg", {"-version"});
    if (!ffmpeg || !ffmpeg->success()) GTEST_SKIP() << "ffmpeg not installed";
    testing::PortRangeLock ports;
    kestan::testing::TempDir tmp;
    fakes::FakeAiServer ai;
    for (const char* d : {"home", "xdg", "tmp"}) fs::create_directories(tmp.path() / d);
    ASSERT_TRUE(recording::write_wav_file(tmp.path() / "room.wav", std::vector<std::int16_t>(16000 * 5, 0), 16000));
    const std::map<std::string, std::string> env = {
        {"HOME", (tmp.path() / "home").string()},
        {"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
        {"TMPDIR", (tmp.path() / "tmp").string()},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"LANG", "en_US.UTF-8"},
        {"KESTAN_AI_SERVER_URL", ai.base_url()},
        {"KESTAN_CAPTURE_FILE", (tmp.path() / "room.wav").string()}};
    const fs::path datas = tmp.path() / "xdg" / "com.tovix.kestan" / "datas";
    std::unique_ptr<testing::Child> kestan;
    std::uint16_t port = 0;
    std::string token;
    auto start = [&] {
        kestan = std::make_unique<testing::Child>(testing::kestan_binary(), env);
        ASSERT_TRUE(kestan->started());
        static const std::regex bound(R"(\[server\] listening on http://127\.0\.0\.1:(\d+)\n)");
        std::smatch m;
        ASSERT_TRUE(kestan->read_until(
            [&](const std::string& o, const std::string&) { return std::regex_search(o, m, bound); }, 60s))
            << kestan->out << kestan->err;
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        token = kestan::testing::read_text(datas.parent_path() / "api-token");
    };
    auto stop = [&] {
        kestan->signal(SIGTERM);
        EXPECT_EQ(kestan->wait(30s), 0) << kestan->err;
    };
    // A first run makes the data folder and the database.
    ASSERT_NO_FATAL_FAILURE(start());
    stop();

    // Three fragments of 6 s, 2 s apart, each a tone of its own, encoded as the recorder does;
    // the middle one then cut to 3,000 bytes. Their level rows as the recorder writes them.
    const double t0 = std::floor(unix_now()) - 3600;
    struct Made {
        fs::path m4a;
        double ts0;
        std::vector<std::int16_t> own;  // the fragment decoded on its own
    };
    std::vector<Made> frags;
    for (int k = 0; k < 3; ++k) {
        std::vector<std::int16_t> tone(16000 * 6);
        const double hz = 300.0 + 150.0 * k;
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * hz * i / 16000.0));
        const fs::path wav = tmp.path() / fmt::format("f{}.wav", k);
        ASSERT_TRUE(recording::write_wav_file(wav, tone, 16000));
        const fs::path m4a = datas / "recordings" / fmt::format("rec_2026-12-18_04-0{}-00.m4a", k);
        ASSERT_TRUE(recording::wav_to_m4a(wav, m4a));
        auto own = recording::decode_audio_samples(m4a);
        ASSERT_TRUE(own) << own.error();
        frags.push_back({m4a, t0 + 8.0 * k, own->samples});
    }
    fs::resize_file(frags[1].m4a, 3000);
    {
        auto db = core::open_db_at(datas / "data.db");
        ASSERT_TRUE(db) << db.error();
        for (const auto& f : frags)
            for (int s = 0; s < 6; ++s) ASSERT_TRUE(core::insert_volume_row(*db, f.ts0 + s, 0.2, true, f.m4a.string()));
    }

    ASSERT_NO_FATAL_FAILURE(start());
    const double from = t0 - 1, to = t0 + 23;
    auto created = testing::parse_http_answer(
        testing::http_call("POST", port, "/api/sessions", token,
                           fmt::format(R"({{"name":"周会","start_time":{:.3f},"end_time":{:.3f}}})", from, to)));
    ASSERT_EQ(created.status, 200) << created.body;
    const auto id = nlohmann::json::parse(created.body).at("id").get<std::int64_t>();
    nlohmann::json detail;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto a =
            testing::parse_http_answer(testing::http_call("GET", port, fmt::format("/api/sessions/{}", id), token));
        if (a.status == 200) detail = nlohmann::json::parse(a.body);
        if (detail.value("file_path", std::string()) != "" || detail.value("name", std::string()) != "周会") break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(detail.value("name", std::string()), "周会") << kestan->err;
    const std::string audio = detail.value("file_path", std::string());
    ASSERT_FALSE(audio.empty()) << detail.dump() << kestan->err;
    EXPECT_TRUE(kestan->wait_stderr(
        fmt::format("[server] damaged fragment left out of session {}: {}", id, frags[1].m4a.string()), 5s))
        << kestan->err;
    stop();

    // Its samples: the first and the last fragment at their places, silence where the damaged
    // one was and in the gaps.
    auto merged = recording::decode_audio_samples(audio);
    ASSERT_TRUE(merged) << merged.error();
    const auto& s = merged->samples;
    EXPECT_NEAR(static_cast<double>(s.size()) / 16000, to - from, 0.2);
    const double first = rms(s, 1.5, 6.5), damaged = rms(s, 9.2, 14.8), last = rms(s, 17.5, 22.5);
    const double gap = rms(s, 7.2, 8.8);
    EXPECT_GT(first, 3000.0);
    EXPECT_GT(last, 3000.0);
    EXPECT_LT(damaged, 50.0);
    EXPECT_LT(gap, 50.0);
    const double c0 = correlation(s, 16000, frags[0].own), c2 = correlation(s, 16000 * 17, frags[2].own);
    EXPECT_GT(c0, 0.9);
    EXPECT_GT(c2, 0.9);
    std::printf(
        "[ figures ] session over three fragments, the middle one cut to 3,000 bytes: %.2f s of audio for a "
        "%.2f s session; level (RMS) %.0f in the first fragment's time, %.0f in the damaged one's, %.0f in the "
        "last one's; correlation with the fragments' own samples %.3f and %.3f\n",
        static_cast<double>(s.size()) / 16000, to - from, first, damaged, last, c0, c2);
}

}  // namespace
}  // namespace kestan::app
