// The real program with its data on a small tmpfs that fills to the last byte while it runs:
// the user must still find, open and delete sessions to free space, and listening must come
// back once space is free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "child_process.hpp"
#include "core/db.hpp"
#include "fake_ai_server.hpp"
#include "recording/wav.hpp"
#include "support/small_volume.hpp"
#include "support/temp_env.hpp"

namespace kestan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Answer {
    int status = 0;
    std::string body;
};

// One request on a fresh connection.
Answer http(const char* method, std::uint16_t port, const std::string& path, const std::string& token) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = fmt::format(
            "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Kestan-Token: {}\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n",
            method, path, port, token);
        (void)::write(fd, req.data(), req.size());
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    Answer out;
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return out;
    out.status = std::stoi(raw.substr(9, 3));
    out.body = raw.substr(head_end + 4);
    return out;
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ok()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return ok();
}

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"home", "tmp"}) fs::create_directories(tmp.path() / d);
        volume.emplace(tmp.path() / "vol", "8m");
        if (!volume->mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here (" << volume->error()
                         << "); the full-disk run needs root to mount its small volume";
        // A quiet room (low noise, never loud enough to start a recording), kept on the roomy disk.
        std::vector<std::int16_t> room(16000 * 30);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> noise(-20, 20);
        for (auto& s : room) s = static_cast<std::int16_t>(noise(rng));
        ASSERT_TRUE(recording::write_wav_file(tmp.path() / "room.wav", room, 16000));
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

    testing::PortRangeLock ports;
    kestan::testing::TempDir tmp;
    fakes::FakeAiServer ai;
    std::optional<kestan::testing::SmallVolume> volume;
    std::unique_ptr<testing::Child> kestan;  // ended before the volume is unmounted
    std::map<std::string, std::string> env;
    std::uint16_t port = 0;
    std::string token;
};

TEST_F(FullDisk, SessionsAreListedOpenedAndDeletedWithNoFreeByteAndListeningResumesOnceSpaceIsFreed) {
    kestan = std::make_unique<testing::Child>(testing::kestan_binary(), env);
    ASSERT_TRUE(kestan->started());
    static const std::regex bound(R"(\[server\] listening on http://127\.0\.0\.1:(\d+)\n)");
    std::smatch m;
    ASSERT_TRUE(kestan->read_until(
        [&](const std::string& o, const std::string&) { return std::regex_search(o, m, bound); }))
        << kestan->out << kestan->err;
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
    token = kestan::testing::read_text(app_dir() / "api-token");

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
    const std::vector<std::string> reads = {"/api/sessions", "/api/sessions/" + sid,
                                            "/api/sessions/" + sid + "/transcription",
                                            "/api/volume_data?start=0&end=" + cut + "&max_points=0",
                                            "/media/Sessions/meeting.wav"};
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

}  // namespace
}  // namespace kestan::app
