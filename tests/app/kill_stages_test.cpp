// The real program killed (SIGKILL) inside each stage that writes what the user keeps: while a
// fragment is recorded, while it is encoded, while a session's audio is merged and while the
// retention cleanup archives. A stand-in ffmpeg holds the program inside an encode. At the next
// start nothing already captured is lost, an interrupted merge runs again, an archive is whole
// or untouched, and the database is intact.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "core/db.hpp"
#include "fake_ai_server.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"

namespace kestan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

// ffmpeg for these tests: an encode whose output path holds $FAKE_FFMPEG_HOLD writes the start of
// its output, marks $FAKE_FFMPEG_MARK and waits until the program that started it is gone; every
// other call is the real ffmpeg's.
constexpr const char* kHoldingFfmpeg = R"(#!/bin/sh
for last do :; done
if [ -n "$FAKE_FFMPEG_HOLD" ]; then
  case "$last" in
    *"$FAKE_FFMPEG_HOLD"*)
      printf 'partial output' > "${last#file:}"
      : > "$FAKE_FFMPEG_MARK"
      while kill -0 "$PPID" 2>/dev/null; do sleep 0.05; done
      exit 1 ;;
  esac
fi
exec "$FAKE_FFMPEG_REAL" "$@"
)";

std::optional<fs::path> on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return std::nullopt;
}

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit) {
    auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        if (ok()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ok();
}

using Answer = testing::HttpAnswer;

// A POST with a JSON body on a fresh connection.
Answer post_json(std::uint16_t port, const std::string& path, const std::string& token, const std::string& body) {
    return testing::parse_http_answer(testing::http_call("POST", port, path, token, body));
}

std::vector<fs::path> files_in(const fs::path& dir, const std::function<bool(const std::string&)>& keep) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (keep(it->path().filename().string())) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

class KillStages : public ::testing::Test {
protected:
    void SetUp() override {
        auto real = on_path("ffmpeg");
        if (!real || !on_path("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
        for (const char* d : {"home", "xdg", "tmp", "bin"}) fs::create_directories(tmp.path() / d);
        kestan::testing::write_text(tmp.path() / "bin" / "ffmpeg", kHoldingFfmpeg);
        fs::permissions(tmp.path() / "bin" / "ffmpeg", fs::perms::owner_all);
        // Talk with short pauses, loud enough that a recording never stops for silence.
        std::vector<std::int16_t> talk(16000 * 120);
        std::mt19937 rng(5);
        std::uniform_int_distribution<int> quiet(-20, 20), loud(-6000, 6000);
        for (std::size_t i = 0; i < talk.size(); ++i) {
            const bool speaking = (i / 8000) % 4 != 3 && i > 16000 * 3;
            talk[i] = static_cast<std::int16_t>(speaking ? loud(rng) : quiet(rng));
        }
        ASSERT_TRUE(recording::write_wav_file(tmp.path() / "talk.wav", talk, 16000));
        const char* path = std::getenv("PATH");
        env = {{"HOME", (tmp.path() / "home").string()},
               {"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
               {"TMPDIR", (tmp.path() / "tmp").string()},
               {"PATH", (tmp.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
               {"LANG", "en_US.UTF-8"},
               {"KESTAN_AI_SERVER_URL", ai.base_url()},
               {"KESTAN_CAPTURE_FILE", (tmp.path() / "talk.wav").string()},
               {"FAKE_FFMPEG_REAL", real->string()},
               {"FAKE_FFMPEG_MARK", mark().string()}};
    }

    fs::path mark() const { return tmp.path() / "held"; }
    fs::path datas() const { return tmp.path() / "xdg" / "com.tovix.kestan" / "datas"; }
    fs::path recordings() const { return datas() / "recordings"; }

    // Starts the program; `hold` names the encodes the stand-in ffmpeg holds ("" none).
    void start(const std::string& hold = "") {
        auto e = env;
        e["FAKE_FFMPEG_HOLD"] = hold;
        std::error_code ec;
        fs::remove(mark(), ec);
        kestan = std::make_unique<testing::Child>(testing::kestan_binary(), e);
        ASSERT_TRUE(kestan->started());
        static const std::regex bound(R"(\[server\] listening on http://127\.0\.0\.1:(\d+)\n)");
        std::smatch m;
        ASSERT_TRUE(kestan->read_until(
            [&](const std::string& o, const std::string&) { return std::regex_search(o, m, bound); }, 60s))
            << kestan->out << kestan->err;
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        token = kestan::testing::read_text(datas().parent_path() / "api-token");
    }
    void kill() {
        kestan->signal(SIGKILL);
        EXPECT_EQ(kestan->wait(), -SIGKILL);
    }
    void stop() {
        kestan->signal(SIGTERM);
        EXPECT_EQ(kestan->wait(30s), 0) << kestan->err;
    }
    Answer call(const char* method, const std::string& path) {
        return testing::parse_http_answer(testing::http_call(method, port, path, token));
    }
    bool held() const { return fs::exists(mark()); }

    std::string integrity() const {
        auto db = core::open_db_at(datas() / "data.db");
        if (!db) return db.error();
        return db->query_optional_text("PRAGMA integrity_check").value_or("failed").value_or("null");
    }

    // Records for about `seconds` by hand; the fragment's WAV.
    fs::path record(std::chrono::milliseconds length, bool stop_it) {
        EXPECT_EQ(call("POST", "/api/manual_start").status, 200);
        EXPECT_TRUE(kestan->wait_stdout("[recorder] recording started")) << kestan->out << kestan->err;
        std::this_thread::sleep_for(length);
        auto wavs = files_in(recordings(), [](const std::string& n) { return n.ends_with(".wav"); });
        EXPECT_EQ(wavs.size(), 1u);
        if (stop_it) {
            EXPECT_EQ(call("POST", "/api/manual_stop").status, 200);
        }
        return wavs.empty() ? fs::path() : wavs[0];
    }

    testing::PortRangeLock ports;
    kestan::testing::TempDir tmp;
    fakes::FakeAiServer ai;
    std::map<std::string, std::string> env;
    std::unique_ptr<testing::Child> kestan;
    std::uint16_t port = 0;
    std::string token;
};

TEST_F(KillStages, AFragmentKilledWhileRecordedOrEncodedIsWholeAtTheNextStart) {
    struct Stage {
        const char* name;
        bool encoding;
    } stages[] = {{"while recorded", false}, {"while encoded", true}};
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.name);
        std::error_code ec;
        fs::remove_all(tmp.path() / "xdg", ec);
        ASSERT_NO_FATAL_FAILURE(start(stage.encoding ? "/recordings/.rec_" : ""));
        const fs::path wav = record(3s, stage.encoding);
        ASSERT_FALSE(wav.empty());
        if (stage.encoding) {
            ASSERT_TRUE(eventually([&] { return held(); }, 20s)) << kestan->out << kestan->err;
        }
        const double captured = static_cast<double>(fs::file_size(wav) - 44) / 32000.0;
        kill();

        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(kestan->wait_stdout("[kestan] recovered 1 orphan WAV file(s)")) << kestan->out << kestan->err;
        fs::path m4a = wav;
        m4a.replace_extension(".m4a");
        auto kept = recording::audio_duration(m4a);
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_FALSE(fs::exists(wav));
        EXPECT_EQ(files_in(recordings(), [](const std::string& n) { return n.ends_with(".part"); }).size(), 0u);
        EXPECT_GE(*kept, captured - 0.05) << "audio captured before the kill is missing";
        EXPECT_EQ(integrity(), "ok");
        std::printf("[ figures ] kill %s: %.2f s captured, %.2f s kept after the next start (%.2f s lost)\n",
                    stage.name, captured, *kept, std::max(0.0, captured - *kept));
        stop();
    }
}

TEST_F(KillStages, ASessionMergeKilledWhileEncodingRunsAgainAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(start("/Sessions/.session_"));
    const double from = unix_now() - 1;
    record(4s, true);
    ASSERT_TRUE(kestan->wait_stdout("[recorder] saved: ")) << kestan->out << kestan->err;
    const double to = unix_now() + 1;
    Answer created = post_json(port, "/api/sessions", token,
                               fmt::format(R"({{"name":"周会","start_time":{:.3f},"end_time":{:.3f}}})", from, to));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::int64_t id = nlohmann::json::parse(created.body).at("id").get<std::int64_t>();
    ASSERT_TRUE(eventually([&] { return held(); }, 30s)) << kestan->out << kestan->err;
    // The merged samples reach the encoder through a pipe: what a kill leaves is the encoder's
    // hidden output, and no temporary WAV.
    EXPECT_EQ(files_in(datas() / "Sessions", [](const std::string& n) { return n.ends_with(".m4a.part"); }).size(), 1u);
    EXPECT_EQ(
        files_in(datas() / "Sessions", [](const std::string& n) { return n.ends_with("._tmp_merge.wav"); }).size(), 0u);
    // The decoded fragments wait in folders of their own in the temporary folder.
    auto decode_folders = [&] {
        return files_in(tmp.path() / "tmp", [](const std::string& n) { return n.starts_with("kestan-decode-"); });
    };
    const auto left_by_the_kill = decode_folders();
    EXPECT_FALSE(left_by_the_kill.empty());
    kill();
    {
        auto db = core::open_db_at(datas() / "data.db");
        ASSERT_TRUE(db);
        EXPECT_EQ(db->query_optional_text("SELECT COALESCE(file_path, '') FROM recording_sessions WHERE id = ?1", {id})
                      .value_or("?")
                      .value_or("?"),
                  "");
    }

    const auto restarted = steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(kestan->wait_stdout(fmt::format("[server] resuming interrupted audio merge for session {}", id)))
        << kestan->out;
    // The killed run's are gone by then; the run again makes its own.
    for (const auto& f : left_by_the_kill) EXPECT_FALSE(fs::exists(f)) << f;
    nlohmann::json detail;
    ASSERT_TRUE(eventually(
        [&] {
            Answer a = call("GET", fmt::format("/api/sessions/{}", id));
            if (a.status != 200) return false;
            detail = nlohmann::json::parse(a.body);
            return detail.value("file_path", std::string()) != "";
        },
        60s))
        << detail.dump() << kestan->err;
    const double merged_after = std::chrono::duration<double>(steady_clock::now() - restarted).count();
    EXPECT_EQ(detail.value("name", std::string()), "周会");
    const fs::path audio = detail.at("file_path").get<std::string>();
    auto length = recording::audio_duration(audio);
    ASSERT_TRUE(length) << length.error();
    EXPECT_NEAR(*length, to - from, 0.5);
    auto litter = files_in(datas() / "Sessions",
                           [](const std::string& n) { return n.ends_with("._tmp_merge.wav") || n.ends_with(".part"); });
    EXPECT_TRUE(litter.empty()) << litter.front();
    EXPECT_EQ(integrity(), "ok");
    std::printf(
        "[ figures ] kill during a session merge: the merge ran again and was done %.1f s after the next "
        "start, %.2f s of audio for a %.2f s session\n",
        merged_after, *length, to - from);
    stop();
}

TEST_F(KillStages, ARetentionArchiveKilledAtAnyMomentIsWholeOrUntouched) {
    // A first run makes the database; then 200,000 level rows and 12 fragments from 40 days ago.
    ASSERT_NO_FATAL_FAILURE(start());
    stop();
    constexpr std::int64_t kRows = 200000;
    constexpr int kFragments = 12;
    const double old = unix_now() - 40 * 86400.0;
    {
        auto db = core::open_db_at(datas() / "data.db");
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec("BEGIN;"));
        ASSERT_TRUE(
            db->exec_bound("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
                           "INSERT INTO volume_data (timestamp, rms, is_recording, file_path) SELECT ?2 + i * 0.5, "
                           "0.01, 0, NULL FROM n",
                           {kRows, old}));
        ASSERT_TRUE(db->exec("COMMIT;"));
        ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    const fs::path pristine = tmp.path() / "pristine.db";
    fs::copy_file(datas() / "data.db", pristine);
    auto lay_out = [&] {
        std::error_code ec;
        for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) fs::remove(datas() / f, ec);
        fs::remove_all(datas() / "Trash", ec);
        fs::remove_all(recordings(), ec);
        fs::copy_file(pristine, datas() / "data.db");
        fs::create_directories(recordings());
        for (int i = 0; i < kFragments; ++i) {
            const fs::path f = recordings() / fmt::format("rec_2020-01-01_00-00-{:02}.m4a", i);
            kestan::testing::write_text(f, std::string(4096, 'a'));
            const auto t = static_cast<time_t>(old);
            utimbuf times{t, t};
            ::utime(f.c_str(), &times);
        }
    };
    const std::string moved_line = fmt::format("[cleanup] moved {} expired recording fragment(s) to Trash", kFragments);
    const std::string deleted_line = fmt::format("[cleanup] deleted {} expired volume_data row(s)", kRows);

    struct Place {
        std::int64_t in_db = 0, archived = 0, overlap = 0;
        // Rows in data.db or in a pending archive, each counted once.
        std::int64_t covered_with_pending = 0;
        bool pending = false;
        int fragments = 0;
    };
    auto look = [&] {
        Place p;
        auto db = core::open_db_at(datas() / "data.db");
        EXPECT_TRUE(db) << db.error();
        EXPECT_EQ(db->query_optional_text("PRAGMA integrity_check").value_or("failed").value_or("null"), "ok");
        p.in_db = db->query_int64("SELECT COUNT(*) FROM volume_data WHERE timestamp < ?1", {old + kRows}).value_or(-1);
        std::error_code ec;
        for (fs::directory_iterator it(datas() / "Trash", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with("recordings_expired_"))
                p.fragments += static_cast<int>(files_in(it->path(), [](const std::string&) { return true; }).size());
            if (!name.starts_with("volume_data_expired_")) continue;
            if (const fs::path part = it->path() / "volume_data.sqlite.part"; fs::exists(part)) {
                p.pending = true;
                // A pass killed before its copy made the table leaves a part file without one.
                EXPECT_TRUE(db->exec_bound("ATTACH DATABASE ?1 AS a", {part.string()}));
                p.covered_with_pending =
                    db->query_int64(
                          "SELECT COUNT(*) FROM (SELECT id FROM main.volume_data WHERE timestamp < ?1 "
                          "UNION SELECT id FROM a.volume_data_archive)",
                          {old + kRows})
                        .value_or(p.in_db);
                EXPECT_TRUE(db->exec("DETACH DATABASE a;"));
            }
            const fs::path archive = it->path() / "volume_data.sqlite";
            if (!fs::exists(archive)) continue;
            EXPECT_TRUE(db->exec_bound("ATTACH DATABASE ?1 AS a", {archive.string()}));
            p.archived += db->query_int64("SELECT COUNT(*) FROM a.volume_data_archive").value_or(-1000000);
            p.overlap += db->query_int64(
                               "SELECT COUNT(*) FROM a.volume_data_archive x JOIN main.volume_data v "
                               "ON v.id = x.id")
                             .value_or(-1000000);
            EXPECT_TRUE(db->exec("DETACH DATABASE a;"));
        }
        p.fragments +=
            static_cast<int>(files_in(recordings(), [](const std::string& n) { return n.ends_with(".m4a"); }).size());
        return p;
    };

    // How long the archive takes here, from the fragments' move to the rows' delete.
    lay_out();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(kestan->wait_stdout(moved_line, 60s)) << kestan->out << kestan->err;
    const auto moved_at = steady_clock::now();
    ASSERT_TRUE(kestan->wait_stdout(deleted_line, 120s)) << kestan->out << kestan->err;
    const double archive_s = std::chrono::duration<double>(steady_clock::now() - moved_at).count();
    stop();
    Place done = look();
    EXPECT_EQ(done.in_db, 0);
    EXPECT_EQ(done.archived, kRows);

    // Kills spread over that time, and one more past it; each state is checked, then the next start.
    constexpr int kKills = 5;
    for (int k = 0; k <= kKills; ++k) {
        const double at = archive_s * k / kKills;
        SCOPED_TRACE(fmt::format("killed {:.2f} s into the archive", at));
        lay_out();
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(kestan->wait_stdout(moved_line, 60s)) << kestan->out << kestan->err;
        std::this_thread::sleep_for(std::chrono::duration<double>(at));
        kill();
        Place killed = look();
        // The rows stand in data.db or in a finished archive, once. A pending archive holds every
        // row its copy took and they leave data.db in batches, so until the next pass settles it
        // each row stands in data.db, in the pending archive, or both.
        EXPECT_EQ(killed.overlap, 0) << "rows both in data.db and in a finished archive";
        EXPECT_TRUE(killed.in_db + killed.archived == kRows || (killed.pending && killed.covered_with_pending == kRows))
            << killed.in_db << " in data.db, " << killed.archived << " archived";
        EXPECT_EQ(killed.fragments, kFragments);

        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(eventually(
            [&] {
                Place p = look();
                return p.in_db == 0 && !p.pending;
            },
            120s))
            << kestan->out << kestan->err;
        stop();
        Place after = look();
        EXPECT_EQ(after.archived, kRows) << "rows lost or archived twice";
        EXPECT_EQ(after.overlap, 0);
        EXPECT_EQ(after.fragments, kFragments);
        std::printf(
            "[ figures ] kill %.2f s into a %.2f s archive: %lld rows in data.db, %lld archived%s; after the "
            "next start %lld archived, %lld lost, %lld twice\n",
            at, archive_s, static_cast<long long>(killed.in_db), static_cast<long long>(killed.archived),
            killed.pending ? " (+ a pending archive)" : "", static_cast<long long>(after.archived),
            static_cast<long long>(std::max<std::int64_t>(0, kRows - after.archived)),
            static_cast<long long>(std::max<std::int64_t>(0, after.archived - kRows)));
    }
}

}  // namespace
}  // namespace kestan::app
