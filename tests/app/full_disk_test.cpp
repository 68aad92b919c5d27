// The real program with its data on a small volume that fills to the last byte while it runs
// (a tmpfs; ext4 and ext4 without extents, which has no fallocate, on loop devices):
// the user must still find, open and delete sessions to free space, and listening must come
// back once space is free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "core/db.hpp"
#include "core/level_rows.hpp"
#include "core/session_rows.hpp"
#include "fake_ai_server.hpp"
#include "recording/state_machine.hpp"
#include "recording/wav.hpp"
#include "support/small_volume.hpp"
#include "support/temp_env.hpp"

namespace kestan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Answer = testing::HttpAnswer;

// One request on a fresh connection.
Answer http(const char* method, std::uint16_t port, const std::string& path, const std::string& token) {
    return testing::parse_http_answer(testing::http_call(method, port, path, token));
}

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

using kestan::testing::VolumeKind;

class FullDisk : public ::testing::Test {
protected:
    virtual const char* volume_size() const { return "8m"; }
    virtual VolumeKind volume_kind() const { return VolumeKind::Tmpfs; }
    // A quiet room (low noise, never loud enough to start a recording).
    virtual std::vector<std::int16_t> room_audio() const {
        std::vector<std::int16_t> room(16000 * 30);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> noise(-20, 20);
        for (auto& s : room) s = static_cast<std::int16_t>(noise(rng));
        return room;
    }

    void SetUp() override {
        for (const char* d : {"home", "tmp"}) fs::create_directories(tmp.path() / d);
        volume.emplace(tmp.path() / "vol", volume_size(), volume_kind());
        if (!volume->mounted())
            GTEST_SKIP() << "cannot mount the small volume here (" << volume->error()
                         << "); the full-disk run needs root, and loop devices for ext4";
        // The microphone's sound is kept on the roomy disk.
        ASSERT_TRUE(recording::write_wav_file(tmp.path() / "room.wav", room_audio(), 16000));
        env = {{"HOME", (tmp.path() / "home").string()},
               {"XDG_DATA_HOME", (volume->path() / "xdg").string()},
               {"TMPDIR", (tmp.path() / "tmp").string()},
               {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
               {"LANG", "en_US.UTF-8"},
               {"KESTAN_AI_SERVER_URL", ai.base_url()},
               {"KESTAN_CAPTURE_FILE", (tmp.path() / "room.wav").string()}};
    }

    fs::path app_dir() const { return volume->path() / "xdg" / "com.tovix.kestan"; }
    fs::path datas() const { return app_dir() / "datas"; }
    fs::path filler() const { return volume->path() / "filler"; }

    Answer get(const std::string& path) { return http("GET", port, path, token); }

    // Starts the program on the small volume and reads its port and token.
    void start_kestan() {
        kestan = std::make_unique<testing::Child>(testing::kestan_binary(), env);
        ASSERT_TRUE(kestan->started());
        static const std::regex bound(R"(\[server\] listening on http://127\.0\.0\.1:(\d+)\n)");
        std::smatch m;
        ASSERT_TRUE(kestan->read_until([&](const std::string& o, const std::string&) {
            return std::regex_search(o, m, bound);
        })) << kestan->out
            << kestan->err;
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        token = kestan::testing::read_text(app_dir() / "api-token");
    }

    testing::PortRangeLock ports;
    kestan::testing::TempDir tmp;
    fakes::FakeAiServer ai;
    std::optional<kestan::testing::SmallVolume> volume;
    std::unique_ptr<testing::Child> kestan;  // ended before the volume is unmounted
    std::map<std::string, std::string> env;
    std::uint16_t port = 0;
    std::string token;
};

class FullDiskOn : public FullDisk, public ::testing::WithParamInterface<VolumeKind> {
protected:
    const char* volume_size() const override { return GetParam() == VolumeKind::Tmpfs ? "8m" : "16m"; }
    VolumeKind volume_kind() const override { return GetParam(); }
};

TEST_P(FullDiskOn, SessionsAreListedOpenedAndDeletedWithNoFreeByteAndListeningResumesOnceSpaceIsFreed) {
    ASSERT_NO_FATAL_FAILURE(start_kestan());

    // A finished meeting: its row, audio and transcript.
    const fs::path audio = datas() / "Sessions" / "meeting.wav";
    fs::create_directories(audio.parent_path());
    ASSERT_TRUE(recording::write_wav_file(audio, std::vector<std::int16_t>(16000, 100), 16000));
    kestan::testing::write_text(datas() / "Sessions" / "meeting_transcript.md", "# 语音转写\n\n大家好\n");
    std::int64_t id = 0;
    {
        auto db = core::open_db_at(datas() / "data.db");
        ASSERT_TRUE(db) << db.error();
        id = core::insert_session(*db, "周会", 1.7e9, 1.7e9 + 60).value_or(0);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(core::update_session_file_path(*db, id, audio.string()));
        std::string transcript;
        for (int i = 0; i < 20000; ++i) transcript += "大家好";
        ASSERT_TRUE(core::update_session_text_column(*db, id, "transcription_text", transcript));
    }
    const std::string far = "4102444800";
    const std::string all_levels = "/api/volume_data?start=0&end=" + far + "&max_points=0";
    auto level_rows = [&](const std::string& path) {
        const std::string body = get(path).body;
        std::size_t n = 0;
        for (auto at = body.find("\"timestamp\""); at != std::string::npos; at = body.find("\"timestamp\"", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return level_rows(all_levels) >= 2; }, 15s)) << "no level rows";

    // The answers of a roomy disk. Level rows stamped before `cut` are all stored a moment later.
    const std::string cut = fmt::format("{:.3f}", unix_now());
    std::this_thread::sleep_for(1500ms);
    const std::string sid = std::to_string(id);
    const std::vector<std::string> reads = {
        "/api/sessions", "/api/sessions/" + sid, "/api/sessions/" + sid + "/transcription",
        "/api/volume_data?start=0&end=" + cut + "&max_points=0", "/media/Sessions/meeting.wav"};
    std::map<std::string, Answer> roomy;
    for (const auto& path : reads) {
        roomy[path] = get(path);
        ASSERT_EQ(roomy[path].status, 200) << path << " " << roomy[path].body;
    }
    ASSERT_NE(roomy["/api/sessions"].body.find("周会"), std::string::npos);
    ASSERT_NE(roomy["/api/sessions/" + sid + "/transcription"].body.find("大家好"), std::string::npos);

    volume->fill(filler());
    ASSERT_EQ(volume->free_bytes(), 0u);
    // The recorder stops itself for the low disk and says so once.
    bool said_disk_full = false;
    EXPECT_TRUE(eventually(
        [&] {
            Answer s = get("/api/status");
            said_disk_full = said_disk_full || s.body.find("\"error\":\"disk_full\"") != std::string::npos;
            return s.body.find("\"state\":\"idle\"") != std::string::npos;
        },
        20s));
    EXPECT_TRUE(said_disk_full);
    volume->fill(filler());  // whatever was given back meanwhile
    ASSERT_EQ(volume->free_bytes(), 0u);

    EXPECT_EQ(get("/api/status").status, 200);
    for (const auto& path : reads) {
        Answer a = get(path);
        EXPECT_EQ(a.status, 200) << path << " " << a.body;
        EXPECT_TRUE(a.body == roomy[path].body)
            << path << " answered otherwise than with space: " << a.body.substr(0, 300);
    }

    Answer deleted = http("DELETE", port, "/api/sessions/" + sid, token);
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.body, R"({"status":"ok"})");
    EXPECT_FALSE(fs::exists(audio));
    std::vector<fs::path> trashed;
    for (const auto& e : fs::directory_iterator(datas() / "Trash"))
        if (e.path().filename().string().starts_with("session_" + sid + "_")) trashed.push_back(e.path());
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(trashed[0] / "meeting.wav"));
    EXPECT_TRUE(fs::is_regular_file(trashed[0] / "meeting_transcript.md"));
    Answer gone = get("/api/sessions/" + sid);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"detail":"Session not found"})");
    EXPECT_EQ(get("/api/sessions").body, "[]");
    EXPECT_EQ(volume->free_bytes(), 0u);  // all of it without a free byte

    // Space is freed: listening starts again and stores new level rows.
    fs::remove(filler());
    const std::string resumed = fmt::format("{:.3f}", unix_now());
    Answer started = http("POST", port, "/api/start", token);
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body, R"({"status":"ok"})");
    EXPECT_NE(get("/api/status").body.find("\"state\":\"listening\""), std::string::npos);
    const std::string new_levels = "/api/volume_data?start=" + resumed + "&end=" + far + "&max_points=0";
    EXPECT_TRUE(eventually([&] { return level_rows(new_levels) >= 1; }, 9s)) << "no level row after listening resumed";

    {
        auto db = core::open_db_at(datas() / "data.db");
        ASSERT_TRUE(db);
        EXPECT_EQ(db->query_optional_text("PRAGMA integrity_check").value_or("failed"), "ok");
    }
    kestan->signal(SIGTERM);
    EXPECT_EQ(kestan->wait(), 0) << kestan->err;
}

INSTANTIATE_TEST_SUITE_P(Volumes, FullDiskOn,
                         ::testing::Values(VolumeKind::Tmpfs, VolumeKind::Ext4, VolumeKind::Ext4WithoutExtents),
                         [](const auto& info) { return std::string(kestan::testing::volume_kind_name(info.param)); });

// Room for a little more than the mark at which listening comes back after a low-disk stop, and
// a meeting at the microphone: talk with short pauses, loud enough that a recording never stops
// for silence. The temporary folder is on the same volume, as on a machine with one disk.
class FillingDisk : public FullDisk {
protected:
    const char* volume_size() const override { return "160m"; }
    void SetUp() override {
        FullDisk::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(volume->path() / "tmp");
        env["TMPDIR"] = (volume->path() / "tmp").string();
    }
    std::vector<std::int16_t> room_audio() const override {
        std::vector<std::int16_t> talk(16000 * 300);
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> quiet(-20, 20), loud(-6000, 6000);
        for (std::size_t i = 0; i < talk.size(); ++i) {
            const bool speaking = (i / 8000) % 4 != 3;  // 1.5 s of talk, 0.5 s of pause
            talk[i] = static_cast<std::int16_t>(speaking && i > 16000 * 3 ? loud(rng) : quiet(rng));
        }
        return talk;
    }

    // Fills the volume, then gives back `free` bytes.
    void leave_free(std::uint64_t free) {
        volume->fill(filler());
        fs::resize_file(filler(), fs::file_size(filler()) - free);
    }

    std::vector<fs::path> fragments(const char* ext) const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(datas() / "recordings", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ext) out.push_back(it->path());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string status() { return get("/api/status").body; }
    bool status_has(const std::string& text) { return status().find(text) != std::string::npos; }

    std::string integrity() const {
        auto db = core::open_db_at(datas() / "data.db");
        if (!db) return db.error();
        return db->query_optional_text("PRAGMA integrity_check").value_or("failed").value_or("null");
    }
};

std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

TEST_F(FillingDisk, RecordingStopsAsTheDiskFillsKeepsWhatWasWrittenAndResumesOnceSpaceIsFreed) {
    using std::chrono::steady_clock;
    constexpr std::uint64_t kMark = recording::kLowDiskBytes;
    start_kestan();
    ASSERT_TRUE(eventually([&] { return status_has("\"state\":\"listening\""); }, 15s)) << status();

    // 1. Free space sinks below the mark while recording: the low-disk stop finishes the fragment.
    leave_free(kMark + 320 * 1024);
    const double first_from = unix_now() - 1;
    ASSERT_EQ(http("POST", port, "/api/manual_start", token).status, 200);
    ASSERT_TRUE(kestan->wait_stdout("[recorder] recording started")) << kestan->err;
    std::uintmax_t low_written = 0;
    bool low_stopped = eventually(
        [&] {
            for (const auto& w : fragments(".wav")) {
                std::error_code ec;
                const auto size = fs::file_size(w, ec);
                if (!ec && size > 44) low_written = std::max<std::uintmax_t>(low_written, size - 44);
            }
            return status_has("\"state\":\"idle\"");
        },
        40s);
    ASSERT_TRUE(low_stopped) << status() << kestan->err;
    EXPECT_TRUE(kestan->wait_stderr("[recorder] disk space low: 99 MB remaining, stopping", 2s)) << kestan->err;
    ASSERT_TRUE(eventually([&] { return fragments(".m4a").size() == 1 && fragments(".wav").empty(); }, 20s))
        << kestan->out;
    auto low_kept = recording::audio_duration(fragments(".m4a").at(0));
    ASSERT_TRUE(low_kept) << low_kept.error();
    const double low_written_s = static_cast<double>(low_written) / 32000.0;
    EXPECT_GE(*low_kept, low_written_s - 0.05) << "the encoded fragment is shorter than what was written";
    const double first_to = unix_now();
    // Until listening is back the status says why the recorder is off.
    EXPECT_TRUE(status_has("\"disk_low\":true")) << status();

    // Space is freed: listening comes back by itself.
    fs::remove(filler());
    auto listening_again = [&](steady_clock::time_point since) {
        const bool back = eventually([&] { return status_has("\"state\":\"listening\""); }, 20s);
        return back ? std::chrono::duration<double>(steady_clock::now() - since).count() : -1.0;
    };
    const double first_resume_s = listening_again(steady_clock::now());
    ASSERT_GE(first_resume_s, 0.0) << "not listening again by itself: " << status() << kestan->err;
    EXPECT_TRUE(status_has("\"disk_low\":false")) << volume->free_bytes() << " bytes free: " << status();
    ASSERT_TRUE(kestan->wait_stdout("[recorder] disk space back: ")) << kestan->out;

    // 2. The volume fills to the last byte between two checks: the write fails, the fragment
    // written so far keeps a valid header, and the recorder stops for the disk.
    leave_free(kMark + 8 * 1024 * 1024);
    ASSERT_EQ(http("POST", port, "/api/manual_start", token).status, 200);
    fs::path wav;
    ASSERT_TRUE(eventually(
        [&] {
            auto w = fragments(".wav");
            if (w.size() == 1 && size_of(w[0]) > 44 + 64 * 1024) wav = w[0];
            return !wav.empty();
        },
        20s))
        << kestan->out << kestan->err;
    volume->fill(filler());
    const auto full_at = steady_clock::now();
    const std::uintmax_t size_at_fill = fs::file_size(wav);
    ASSERT_TRUE(kestan->wait_stderr("[recorder] write error: No space left on device")) << kestan->err;
    ASSERT_TRUE(kestan->wait_stdout("[recorder] saved (wav only): " + wav.string())) << kestan->out;
    ASSERT_TRUE(eventually([&] { return status_has("\"state\":\"idle\""); }, 20s)) << status();
    EXPECT_EQ(fragments(".m4a").size(), 1u) << "a broken m4a beside the kept WAV";
    {
        const std::string bytes = kestan::testing::read_text(wav);
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
        const std::uint32_t data = le32_at(bytes, 40);
        EXPECT_EQ(le32_at(bytes, 4), 36 + data);
        EXPECT_EQ(data % 2, 0u);
        EXPECT_GE(data + 44u, size_at_fill) << "the header lost blocks written before the disk filled";
        EXPECT_LT(bytes.size() - 44 - data, 4096u) << "more than one block beyond the header";
        const auto written = bytes.size() - 44;
        std::printf(
            "[ figures ] disk full while recording: %.2f s written to the fragment (%zu bytes), %.2f s "
            "in its header (%u bytes), %zu bytes of a cut block not counted\n",
            written / 32000.0, written, data / 32000.0, data, written - data);
        RecordProperty("full_written_bytes", std::to_string(written));
        RecordProperty("full_kept_bytes", std::to_string(data));
    }
    // No headerless files from the triggers that came while the volume was full.
    for (const auto& w : fragments(".wav")) EXPECT_EQ(w, wav) << "left behind: " << w;

    // The API keeps answering on the full volume.
    for (const char* path : {"/api/status", "/api/sessions", "/api/config", "/api/debug/storage"}) {
        Answer a = get(path);
        EXPECT_EQ(a.status, 200) << path << " " << a.body;
    }
    EXPECT_EQ(integrity(), "ok");
    EXPECT_EQ(volume->free_bytes(), 0u);
    EXPECT_TRUE(status_has("\"disk_low\":true")) << status();

    // A session of the first fragment, made on the full disk: its decode finds no space. It
    // holds audio, so its merge fails (to run again), and the fragment stays.
    const std::string made =
        fmt::format(R"({{"name":"周会","start_time":{:.3f},"end_time":{:.3f}}})", first_from, first_to);
    Answer created = testing::parse_http_answer(testing::http_call("POST", port, "/api/sessions", token, made));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string session =
        "/api/sessions/" + std::to_string(nlohmann::json::parse(created.body).at("id").get<long>());
    auto session_field = [&](const char* key) {
        auto j = nlohmann::json::parse(get(session).body, nullptr, false);
        return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    ASSERT_TRUE(eventually([&] { return session_field("name") != "周会"; }, 60s)) << kestan->err;
    EXPECT_EQ(session_field("name"), "周会 (音频处理失败)") << kestan->err;
    EXPECT_TRUE(kestan->wait_stderr(
        "[server] Audio processing failed for session " + session.substr(14) + ": failed to decode ", 2s))
        << kestan->err;
    EXPECT_EQ(session_field("file_path"), "");
    EXPECT_EQ(fragments(".m4a").size(), 1u);
    volume->fill(filler());  // whatever the merge gave back

    // 3. Space is freed: listening comes back by itself, the failed merge runs again, and a
    // recording starts again at once.
    fs::remove(filler());
    const auto freed_at = steady_clock::now();
    const double resume_s = listening_again(freed_at);
    ASSERT_GE(resume_s, 0.0) << "not listening again by itself: " << status() << kestan->err;
    EXPECT_TRUE(status_has("\"disk_low\":false")) << volume->free_bytes() << " bytes free: " << status();
    ASSERT_TRUE(eventually([&] { return !session_field("file_path").empty(); }, 60s)) << kestan->out << kestan->err;
    const double merged_s = std::chrono::duration<double>(steady_clock::now() - freed_at).count();
    EXPECT_EQ(session_field("name"), "周会");
    auto merged = recording::audio_duration(session_field("file_path"));
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_NEAR(*merged, first_to - first_from, 0.5);
    const auto record_at = steady_clock::now();
    ASSERT_EQ(http("POST", port, "/api/manual_start", token).status, 200);
    fs::path resumed;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& w : fragments(".wav"))
                if (w != wav && size_of(w) > 44 && status_has("\"state\":\"recording\"")) resumed = w;
            return !resumed.empty();
        },
        20s))
        << status() << kestan->err;
    const double record_s = std::chrono::duration<double>(steady_clock::now() - record_at).count();
    kestan->signal(SIGTERM);
    EXPECT_EQ(kestan->wait(), 0) << kestan->err;

    // 4. The next start encodes the kept WAV (and the one the exit left open): nothing written
    // before the disk filled is lost.
    const std::uint32_t header_data = le32_at(kestan::testing::read_text(wav), 40);
    fs::path m4a = wav;
    m4a.replace_extension(".m4a");
    start_kestan();
    ASSERT_TRUE(kestan->wait_stdout("[recovery] converted orphan WAV: " + m4a.string())) << kestan->out << kestan->err;
    auto kept = recording::audio_duration(m4a);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_GE(*kept, header_data / 32000.0 - 0.05);
    EXPECT_EQ(integrity(), "ok");
    std::printf(
        "[ figures ] low-disk stop: %.2f s written, %.2f s kept; disk full: %.2f s kept after the next "
        "start; listening again by itself %.1f s and %.1f s after space was freed (%.1f s after the disk "
        "filled); the session made on the full disk got its %.1f s of audio %.1f s after; recording %.2f s "
        "after a manual start\n",
        low_written_s, *low_kept, *kept, first_resume_s, resume_s,
        std::chrono::duration<double>(freed_at - full_at).count(), *merged, merged_s, record_s);
    RecordProperty("resume_seconds", std::to_string(resume_s));
    RecordProperty("merged_after_seconds", std::to_string(merged_s));
    kestan->signal(SIGTERM);
    EXPECT_EQ(kestan->wait(), 0) << kestan->err;
}

// Room for the recorder and for a session of half an hour of encoded fragments, whose merge
// decodes all of them: once the space is back, listening resumes with less free than the merge
// needs. The temporary folder is on the same volume, as on a machine with one disk.
class RetryOnFreedDisk : public FullDisk {
protected:
    const char* volume_size() const override { return "256m"; }
    void SetUp() override {
        FullDisk::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(volume->path() / "tmp");
        env["TMPDIR"] = (volume->path() / "tmp").string();
    }
};

// A merge that failed on the full disk runs again only once the space covers it, so the run
// never takes the space the recorder needs: listening stays on from the moment the space is
// back, and the session gets its audio once there is room.
TEST_F(RetryOnFreedDisk, AFailedMergeRunAgainWhenSpaceIsBackDoesNotStopTheRecorder) {
    ASSERT_NO_FATAL_FAILURE(start_kestan());
    kestan->signal(SIGTERM);
    ASSERT_EQ(kestan->wait(), 0) << kestan->err;
    // Ten fragments of three minutes (a tone, encoded as the recorder does) with their level rows.
    constexpr int kFragments = 10;
    constexpr double kSeconds = 180;
    std::vector<std::int16_t> tone(static_cast<std::size_t>(16000 * kSeconds));
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(5000 * std::sin(2 * 3.14159265358979 * 440 * i / 16000.0));
    ASSERT_TRUE(recording::write_wav_file(tmp.path() / "tone.wav", tone, 16000));
    ASSERT_TRUE(recording::wav_to_m4a(tmp.path() / "tone.wav", tmp.path() / "tone.m4a"));
    const double t0 = std::floor(unix_now()) - 7200;
    {
        auto db = core::open_db_at(datas() / "data.db");
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec("BEGIN;"));
        for (int k = 0; k < kFragments; ++k) {
            const fs::path m4a = datas() / "recordings" / fmt::format("rec_2026-12-18_03-{:02}-00.m4a", k * 4);
            fs::copy_file(tmp.path() / "tone.m4a", m4a);
            for (int sec = 0; sec < kSeconds; ++sec)
                ASSERT_TRUE(core::insert_volume_row(*db, t0 + k * 200.0 + sec, 0.2, true, m4a.string()));
        }
        ASSERT_TRUE(db->exec("COMMIT;"));
    }
    ASSERT_NO_FATAL_FAILURE(start_kestan());
    auto status = [&] { return get("/api/status").body; };
    ASSERT_TRUE(eventually([&] { return status().find("\"state\":\"listening\"") != std::string::npos; }, 15s));

    // The disk fills: the recorder stops, and the session made now fails its merge.
    volume->fill(filler());
    ASSERT_TRUE(eventually([&] { return status().find("\"state\":\"idle\"") != std::string::npos; }, 20s));
    const double from = t0 - 1, to = t0 + kFragments * 200.0;
    Answer created = testing::parse_http_answer(
        testing::http_call("POST", port, "/api/sessions", token,
                           fmt::format(R"({{"name":"周会","start_time":{:.3f},"end_time":{:.3f}}})", from, to)));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string session =
        "/api/sessions/" + std::to_string(nlohmann::json::parse(created.body).at("id").get<long>());
    auto field = [&](const char* key) {
        auto j = nlohmann::json::parse(get(session).body, nullptr, false);
        return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    ASSERT_TRUE(eventually([&] { return field("name") == "周会 (音频处理失败)"; }, 60s)) << kestan->err;
    // Space comes back, a little more than the recorder resumes at: far less than the merge of
    // half an hour of fragments needs. The free space is watched meanwhile.
    std::atomic<bool> watching{true};
    std::atomic<std::uint64_t> least_free{UINT64_MAX};
    volume->fill(filler());
    fs::resize_file(filler(), fs::file_size(filler()) - (136ull << 20));
    std::thread watcher([&] {
        while (watching) {
            least_free = std::min<std::uint64_t>(least_free, volume->free_bytes());
            std::this_thread::sleep_for(50ms);
        }
    });
    struct Join {
        std::thread& t;
        std::atomic<bool>& w;
        ~Join() {
            w = false;
            if (t.joinable()) t.join();
        }
    } join{watcher, watching};
    ASSERT_TRUE(kestan->wait_stdout("[recorder] disk space back: ", 30s)) << kestan->out;
    auto low_disk_stops = [&] {
        // Whatever the program has written so far.
        (void)kestan->read_until([](const std::string&, const std::string&) { return false; }, 500ms);
        std::size_t n = 0;
        for (auto at = kestan->err.find("[recorder] disk space low"); at != std::string::npos;
             at = kestan->err.find("[recorder] disk space low", at + 1))
            ++n;
        return n;
    };
    const std::size_t stops_before = low_disk_stops();
    // Listening stays on while the failed merge waits (or, where it ran, would have taken the space).
    const auto back_at = std::chrono::steady_clock::now();
    bool stopped = false;
    while (std::chrono::steady_clock::now() - back_at < 40s && !stopped) {
        stopped = status().find("\"state\":\"listening\"") == std::string::npos;
        if (!stopped) std::this_thread::sleep_for(200ms);
    }
    const std::uint64_t least_with_retry = least_free;
    EXPECT_FALSE(stopped) << "the recorder stopped after the space came back: " << status() << kestan->err;
    EXPECT_TRUE(kestan->wait_stdout("waits for space", 5s)) << kestan->out;

    // Room for it: it runs, and the session gets its audio while listening goes on.
    fs::remove(filler());
    ASSERT_TRUE(eventually([&] { return !field("file_path").empty(); }, 120s)) << kestan->out << kestan->err;
    EXPECT_EQ(field("name"), "周会");
    EXPECT_NE(status().find("\"state\":\"listening\""), std::string::npos) << status();
    const std::size_t stops_after = low_disk_stops();
    EXPECT_EQ(stops_after, stops_before) << kestan->err;
    auto merged = recording::audio_duration(field("file_path"));
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_NEAR(*merged, to - from, 1.0);
    std::printf(
        "[ figures ] failed merge of %d x %.0f s fragments, space back with 136 MiB free: the recorder %s, least "
        "free while it could have run %.1f MiB (the recorder stops below 100 MiB); once freed the session got "
        "its %.0f s of audio; low-disk stops after the space came back: %zu\n",
        kFragments, kSeconds, stopped ? "stopped" : "kept listening", static_cast<double>(least_with_retry) / (1 << 20),
        *merged, stops_after - stops_before);
    kestan->signal(SIGTERM);
    EXPECT_EQ(kestan->wait(), 0) << kestan->err;
}

}  // namespace
}  // namespace kestan::app
