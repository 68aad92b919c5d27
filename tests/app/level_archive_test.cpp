// The level archive in the real program, on a data root with many days of level rows: a
// recording beside a retention change keeps every buffer and the routes keep writing; two
// copies of the program on one data root never lose a row between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "child_process.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "fake_ai_server.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"

namespace kestan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kDay = 86'400.0;

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class LevelArchive : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"home", "tmp"}) fs::create_directories(tmp.path() / d);
        fs::create_directories(datas());
        env = {{"HOME", (tmp.path() / "home").string()},
               {"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
               {"TMPDIR", (tmp.path() / "tmp").string()},
               {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
               {"LANG", "en_US.UTF-8"},
               {"KESTAN_AI_SERVER_URL", ai.base_url()},
               {"KESTAN_CAPTURE_FILE", (tmp.path() / "room.wav").string()}};
    }

    fs::path app_dir() const { return tmp.path() / "xdg" / "com.tovix.kestan"; }
    fs::path datas() const { return app_dir() / "datas"; }

    // data.db as the program makes it, with level rows one a second over [from, to) and
    // `sessions` sessions of ten minutes spread evenly over that time.
    void make_database(double from, double to, int sessions) {
        auto db = core::open_db_at(datas() / "data.db");
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL;"));
        ASSERT_TRUE(db->exec(R"(
CREATE TABLE volume_data (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL, rms REAL,
                          is_recording INTEGER DEFAULT 0, file_path TEXT);
CREATE INDEX ix_volume_data_timestamp ON volume_data(timestamp);
CREATE INDEX ix_volume_data_file_path ON volume_data(file_path);
CREATE INDEX ix_volume_data_file_path_timestamp ON volume_data(file_path, timestamp);
CREATE TABLE recording_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT DEFAULT 'Untitled Session',
    start_time REAL, end_time REAL, file_path TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    transcription_text TEXT, summary_markdown TEXT, report_markdown TEXT, methodology_markdown TEXT,
    review_markdown TEXT, ai_status TEXT, ai_error TEXT);)"));
        ASSERT_TRUE(db->exec("BEGIN;"));
        ASSERT_TRUE(
            db->exec_bound("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                           "INSERT INTO volume_data (timestamp, rms, is_recording, file_path) "
                           "SELECT ?2 + i, 0.01, 0, NULL FROM n",
                           {static_cast<std::int64_t>(to - from), from}));
        const double step = (to - from) / sessions;
        for (int i = 0; i < sessions; ++i) {
            const double s = from + i * step + step / 2;
            ASSERT_TRUE(core::insert_session(*db, fmt::format("会议 {}", i), s, s + 600));
        }
        ASSERT_TRUE(db->exec("COMMIT;"));
        rows_made = db->query_int64("SELECT COUNT(*) FROM volume_data").value_or(-1);
    }

    void set_retention_days(int days) {
        kestan::testing::write_text(datas() / "recorder_settings.json",
                                    fmt::format("{{\n  \"recording_retention_days\": {}\n}}\n", days));
    }

    // How many of the rows made before the start ended where: data.db and the archives.
    struct Tally {
        std::int64_t in_db = 0, in_archives = 0, pending = 0;
    };
    Tally tally(double made_before) const {
        Tally t;
        auto db = core::open_db_at(datas() / "data.db");
        if (db)
            t.in_db =
                db->query_int64("SELECT COUNT(*) FROM volume_data WHERE timestamp < ?1", {made_before}).value_or(-1);
        std::error_code ec;
        for (fs::directory_iterator it(datas() / "Trash", ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->path().filename().string().starts_with("volume_data_expired_")) continue;
            if (fs::exists(it->path() / "volume_data.sqlite.part")) ++t.pending;
            auto arch = core::open_db_at(it->path() / "volume_data.sqlite");
            if (arch) t.in_archives += arch->query_int64("SELECT COUNT(*) FROM volume_data_archive").value_or(0);
        }
        return t;
    }

    std::unique_ptr<testing::Child> start(std::map<std::string, std::string> e, std::uint16_t& port) {
        auto child = std::make_unique<testing::Child>(testing::kestan_binary(), e);
        EXPECT_TRUE(child->started());
        static const std::regex bound(R"(\[server\] listening on http://127\.0\.0\.1:(\d+)\n)");
        std::smatch m;
        EXPECT_TRUE(child->read_until(
            [&](const std::string& o, const std::string&) { return std::regex_search(o, m, bound); }, 60s))
            << child->out << child->err;
        port = m.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(m[1]));
        return child;
    }

    std::uintmax_t wal_size() const {
        std::error_code ec;
        auto n = fs::file_size(datas() / "data.db-wal", ec);
        return ec ? 0 : n;
    }

    testing::PortRangeLock ports;
    kestan::testing::TempDir tmp;
    fakes::FakeAiServer ai;
    std::map<std::string, std::string> env;
    std::int64_t rows_made = 0;
};

// Loud noise, as continuous as speech at the microphone, between quiet stretches.
std::vector<std::int16_t> talk(double quiet_before, double speech, double quiet_after) {
    std::vector<std::int16_t> out(static_cast<std::size_t>((quiet_before + speech + quiet_after) * 16000));
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> quiet(-20, 20), loud(-6000, 6000);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        out[i] = static_cast<std::int16_t>(t >= quiet_before && t < quiet_before + speech ? loud(rng) : quiet(rng));
    }
    return out;
}

// Seconds of loud sound in a recording, counted in 10 ms windows.
double loud_seconds(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    const std::size_t w = rate / 100;
    std::size_t loud = 0;
    for (std::size_t at = 0; at + w <= samples.size(); at += w) {
        double sum = 0;
        for (std::size_t i = at; i < at + w; ++i) sum += std::abs(static_cast<double>(samples[i]));
        if (sum / static_cast<double>(w) > 1000) ++loud;
    }
    return static_cast<double>(loud) / 100;
}

TEST_F(LevelArchive, ARecordingBesideARetentionChangeKeepsAllItsSpeechAndTheRoutesKeepWriting) {
    constexpr double kSpeech = 45;
    ASSERT_TRUE(recording::write_wav_file(tmp.path() / "room.wav", talk(6, kSpeech, 60), 16000));
    const double now = unix_now();
    // Twelve days of level rows between 15 and 3 days old, with 200 sessions among them.
    ASSERT_NO_FATAL_FAILURE(make_database(now - 15 * kDay + 120, now - 3 * kDay - 120, 200));
    set_retention_days(15);
    std::int64_t inside_sessions = 0;
    {
        auto db = core::open_db_at(datas() / "data.db");
        ASSERT_TRUE(db);
        inside_sessions = db->query_int64(
                                "SELECT COUNT(*) FROM volume_data v WHERE EXISTS (SELECT 1 FROM "
                                "recording_sessions s WHERE v.timestamp BETWEEN s.start_time AND s.end_time)")
                              .value_or(-1);
    }

    std::uint16_t port = 0;
    auto kestan = start(env, port);
    ASSERT_GT(port, 0);
    const std::string token = kestan::testing::read_text(app_dir() / "api-token");
    // The file plays from the stream's opening; the recording is started by hand before the
    // speech, so that the fragment holds all of it.
    ASSERT_TRUE(kestan->wait_stdout("[recorder] opening stream", 30s)) << kestan->out << kestan->err;
    const auto speech_began = Clock::now() + 6s;
    ASSERT_EQ(testing::parse_http_answer(testing::http_call("POST", port, "/api/manual_start", token)).status, 200);
    ASSERT_TRUE(kestan->wait_stdout("[recorder] recording started", 5s)) << kestan->out << kestan->err;

    // Beside the pass: the user renames a session every 200 ms, and a writer of its own
    // measures how long data.db's write lock keeps it waiting.
    std::atomic<bool> done{false};
    std::mutex mu;
    std::vector<std::pair<int, double>> renames;  // status, seconds
    double longest_wait = 0;
    std::thread user([&] {
        for (int i = 0; !done; ++i) {
            const auto t0 = Clock::now();
            auto a = testing::parse_http_answer(
                testing::http_call("PATCH", port, "/api/sessions/1", token, fmt::format(R"({{"name":"改名 {}"}})", i)));
            std::lock_guard g(mu);
            renames.emplace_back(a.status, seconds_since(t0));
            std::this_thread::sleep_for(200ms);
        }
    });
    std::thread writer([&] {
        auto data = core::open_db_at(datas() / "data.db");
        if (!data) return;
        while (!done) {
            const auto t0 = Clock::now();
            if (data->exec("BEGIN IMMEDIATE;")) (void)data->exec("COMMIT;");
            std::lock_guard g(mu);
            longest_wait = std::max(longest_wait, seconds_since(t0));
            std::this_thread::sleep_for(20ms);
        }
    });

    const auto change_at = Clock::now();
    auto changed = testing::parse_http_answer(
        testing::http_call("POST", port, "/api/config", token, R"({"recording_retention_days":3})"));
    EXPECT_EQ(changed.status, 200) << changed.body;
    const bool archived = kestan->wait_stdout("volume_data row(s) outside session ranges after retention change", 120s);
    const double pass_seconds = seconds_since(change_at);
    EXPECT_TRUE(archived) << kestan->out << kestan->err;

    // Past the end of the speech, the recording is stopped and its fragment saved.
    std::this_thread::sleep_until(speech_began + std::chrono::duration<double>(kSpeech + 2));
    done = true;
    user.join();
    writer.join();
    ASSERT_EQ(testing::parse_http_answer(testing::http_call("POST", port, "/api/manual_stop", token)).status, 200);
    ASSERT_TRUE(kestan->wait_stdout("[recorder] saved: ", 30s)) << kestan->out << kestan->err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(kestan->out, m, std::regex(R"(\[recorder\] saved: (\S+))"))) << kestan->out;
    auto audio = recording::decode_audio_samples(fs::path(m[1].str()));
    ASSERT_TRUE(audio) << audio.error();
    const double kept = loud_seconds(audio->samples, audio->sample_rate);
    EXPECT_GE(kept, kSpeech - 0.128) << "speech lost while the archive ran";

    int failed = 0;
    double slowest = 0;
    for (const auto& [status, seconds] : renames) {
        if (status != 200) ++failed;
        slowest = std::max(slowest, seconds);
    }
    EXPECT_GT(renames.size(), 5u);
    EXPECT_EQ(failed, 0) << "renames that did not answer 200";

    // Every row made before the start is in data.db or in the archive, once.
    const Tally t = tally(now - 3 * kDay);
    EXPECT_EQ(t.pending, 0);
    EXPECT_EQ(t.in_db, inside_sessions);
    EXPECT_EQ(t.in_db + t.in_archives, rows_made);
    // The program's own level rows of the run: each stored once, none archived.
    std::int64_t run_rows = -1, run_repeats = -1;
    {
        auto db = core::open_db_at(datas() / "data.db");
        ASSERT_TRUE(db);
        run_rows = db->query_int64("SELECT COUNT(*) FROM volume_data WHERE timestamp >= ?1", {now}).value_or(-1);
        run_repeats = db->query_int64(
                            "SELECT COUNT(*) - COUNT(DISTINCT timestamp) FROM volume_data WHERE "
                            "timestamp >= ?1",
                            {now})
                          .value_or(-1);
    }
    EXPECT_GT(run_rows, kSpeech);
    EXPECT_EQ(run_repeats, 0);
    const double run_seconds = unix_now() - now;

    const auto wal_after_pass = wal_size();
    kestan->signal(SIGTERM);
    EXPECT_EQ(kestan->wait(), 0) << kestan->err;
    kestan = start(env, port);
    std::this_thread::sleep_for(2s);
    const auto wal_after_restart = wal_size();
    kestan->signal(SIGTERM);
    EXPECT_EQ(kestan->wait(), 0) << kestan->err;
    EXPECT_LT(wal_after_restart, 8u << 20);

    std::printf(
        "[ figures ] retention change 15 -> 3 days over %lld level rows and 200 sessions: pass %.1f s, "
        "longest wait of a writer for data.db %.2f s, slowest rename %.2f s (%zu renames, %d not 200); "
        "speech kept %.2f of %.2f s; level rows of the run %lld in %.0f s, %lld stored twice; -wal %.1f MB after "
        "the pass, %.1f MB after a restart\n",
        static_cast<long long>(rows_made), pass_seconds, longest_wait, slowest, renames.size(), failed, kept, kSpeech,
        static_cast<long long>(run_rows), run_seconds, static_cast<long long>(run_repeats), wal_after_pass / 1e6,
        wal_after_restart / 1e6);
    RecordProperty("longest_writer_wait_seconds", std::to_string(longest_wait));
    RecordProperty("speech_lost_seconds", std::to_string(kSpeech - kept));
}

TEST_F(LevelArchive, TwoCopiesOnOneDataRootArchivingAtOnceLoseNoRow) {
    ASSERT_TRUE(recording::write_wav_file(tmp.path() / "room.wav", talk(30, 0, 0), 16000));
    const double now = unix_now();
    ASSERT_NO_FATAL_FAILURE(make_database(now - 3 * kDay - 300'000 - 120, now - 3 * kDay - 120, 0));
    ASSERT_EQ(rows_made, 300'000);
    set_retention_days(3);

    // Copies of two app environments share the data root; both archive at start.
    auto dev_env = env, release_env = env;
    dev_env["KESTAN_APP_ENV"] = "dev";
    release_env["KESTAN_APP_ENV"] = "release";
    auto dev = std::make_unique<testing::Child>(testing::kestan_binary(), dev_env);
    auto release = std::make_unique<testing::Child>(testing::kestan_binary(), release_env);
    ASSERT_TRUE(dev->started() && release->started());
    const std::string line = "[cleanup] deleted ";
    auto said = [&](testing::Child& c) { return c.out.find(line) != std::string::npos; };
    const auto deadline = Clock::now() + 90s;
    while (Clock::now() < deadline && !said(*dev) && !said(*release)) {
        dev->read_until([](const std::string&, const std::string&) { return false; }, 100ms);
        release->read_until([](const std::string&, const std::string&) { return false; }, 100ms);
    }
    // The other pass, having waited, finds nothing left.
    std::this_thread::sleep_for(3s);
    for (auto* c : {dev.get(), release.get()}) {
        c->signal(SIGTERM);
        EXPECT_EQ(c->wait(), 0) << c->err;
    }
    const Tally t = tally(now - 3 * kDay);
    EXPECT_EQ(t.pending, 0);
    EXPECT_EQ(t.in_db + t.in_archives, 300'000) << "rows lost between the copies";
    EXPECT_EQ(t.in_db, 0);
    std::printf(
        "[ figures ] two copies archiving 300000 rows at once: %lld in data.db, %lld in archives, %lld "
        "pending archives\n",
        static_cast<long long>(t.in_db), static_cast<long long>(t.in_archives), static_cast<long long>(t.pending));
}

}  // namespace
}  // namespace kestan::app
