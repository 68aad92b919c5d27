// The real program in a private HOME, XDG data folder and temporary folder, with the fake AI
// server and a file as its microphone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <random>
#include <regex>
#include <thread>

#include "child_process.hpp"
#include "core/db.hpp"
#include "core/lifecycle.hpp"
#include "fake_ai_server.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"

namespace kestan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::http_call;

// Holds a port as another program would; SO_REUSEADDR so earlier tests' lingering connections
// do not keep it from holding the port.
int listen_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string http_get(std::uint16_t port, const std::string& path, const std::string& token) {
    return http_call("GET", port, path, token);
}

std::optional<std::uint16_t> bound_port(const std::string& out) {
    std::smatch m;
    static const std::regex re(R"(\[server\] bound to port (\d+)\n)");
    if (!std::regex_search(out, m, re)) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

class KestanBinary : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"home", "xdg", "tmp"}) fs::create_directories(tmp.path() / d);
        // A quiet room: low noise, never loud enough to start a recording.
        std::vector<std::int16_t> samples(16000 * 30);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> noise(-20, 20);
        for (auto& s : samples) s = static_cast<std::int16_t>(noise(rng));
        ASSERT_TRUE(recording::write_wav_file(tmp.path() / "room.wav", samples, 16000));
        env = {{"HOME", (tmp.path() / "home").string()},
               {"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
               {"TMPDIR", (tmp.path() / "tmp").string()},
               {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
               {"LANG", "en_US.UTF-8"},
               {"KESTAN_AI_SERVER_URL", ai.base_url()},
               {"KESTAN_CAPTURE_FILE", (tmp.path() / "room.wav").string()}};
    }

    fs::path app_dir() const { return tmp.path() / "xdg" / "com.tovix.kestan"; }
    std::optional<core::LifecycleState> record() const {
        return core::read_lifecycle_state(app_dir() / "app-lifecycle.json");
    }
    std::unique_ptr<Child> start(std::map<std::string, std::string> extra = {}) {
        auto e = env;
        for (auto& [k, v] : extra) e[k] = v;
        auto c = std::make_unique<Child>(testing::kestan_binary(), e);
        EXPECT_TRUE(c->started());
        return c;
    }
    std::uint16_t wait_bound(Child& c) {
        EXPECT_TRUE(c.read_until([](const std::string& o, const std::string&) { return bound_port(o).has_value(); }))
            << c.out << c.err;
        return bound_port(c.out).value_or(0);
    }
    bool wait_for_event(const std::string& name, std::size_t count = 1) {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t n = 0;
            for (const auto& r : ai.requests_to("/api/v1/analytics/track"))
                if (r.json().value("event_name", "") == name) ++n;
            if (n >= count) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::vector<nlohmann::json> events(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : ai.requests_to("/api/v1/analytics/track"))
            if (r.json().value("event_name", "") == name) out.push_back(r.json());
        return out;
    }

    testing::PortRangeLock ports;
    kestan::testing::TempDir tmp;
    fakes::FakeAiServer ai;
    std::map<std::string, std::string> env;
};

// Help is printed and nothing else happens: no data folder is made, and a running copy's lock
// is neither taken nor asked to show its window.
TEST_F(KestanBinary, HelpPrintsTheUsageAndTouchesNothing) {
    auto help = [&](const char* flag) {
        auto c = std::make_unique<Child>(testing::kestan_binary(), env, std::vector<std::string>{flag});
        EXPECT_TRUE(c->started());
        EXPECT_EQ(c->wait(), std::optional<int>(0)) << flag << c->err;
        return c;
    };
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        auto c = help(flag);
        EXPECT_EQ(c->out.rfind("Usage: kestan [--help]\n", 0), 0u) << c->out;
        for (const char* name : {"KESTAN_AI_SERVER_URL", "KESTAN_CAPTURE_FILE", "KESTAN_APP_ENV", "XDG_DATA_HOME"})
            EXPECT_NE(c->out.find(std::string("\n  ") + name + " "), std::string::npos) << name << "\n" << c->out;
        EXPECT_NE(c->out.find("\nData folder: " + app_dir().string() + "\n"), std::string::npos) << c->out;
        EXPECT_EQ(c->err, "");
        EXPECT_FALSE(fs::exists(app_dir()));
    }

    // An argument the program does not know is a usage error: the usage on standard error,
    // exit status 2, and no copy started.
    auto refused = [&](const char* arg) {
        auto c = std::make_unique<Child>(testing::kestan_binary(), env, std::vector<std::string>{arg});
        EXPECT_TRUE(c->started());
        EXPECT_EQ(c->wait(), std::optional<int>(2)) << arg << c->out << c->err;
        EXPECT_EQ(c->err.rfind(std::string("kestan: unknown argument '") + arg + "'\n\nUsage: kestan [--help]\n", 0),
                  0u)
            << c->err;
        EXPECT_EQ(c->out, "");
        return c;
    };
    for (const char* arg : {"--bogus-flag", "-x", "session.m4a"}) {
        SCOPED_TRACE(arg);
        refused(arg);
        EXPECT_FALSE(fs::exists(app_dir()));
    }

    auto running = start();
    ASSERT_GE(wait_bound(*running), 8000);
    auto c = help("--help");
    EXPECT_EQ(c->out.rfind("Usage: kestan [--help]\n", 0), 0u) << c->out;
    EXPECT_EQ(c->err, "");
    // Beside a running copy, too: that copy is not asked for its window.
    (void)refused("--bogus-flag");
    EXPECT_EQ(running->err.find("another instance"), std::string::npos) << running->err;
    EXPECT_FALSE(running->wait(std::chrono::milliseconds(200))) << "the running copy went on";
}

TEST_F(KestanBinary, StartsListensAnswersAndMarksACleanExitOnSigterm) {
    auto k = start();
    std::uint16_t port = wait_bound(*k);
    ASSERT_GE(port, 8000);
    ASSERT_LE(port, 8019);
    EXPECT_EQ(k->out.rfind("[kestan] data root: " + (app_dir() / "datas").string() + "\n", 0), 0u) << k->out;

    // The server says it listens once setup has handed it the listener and the token.
    ASSERT_TRUE(k->wait_stdout("[server] listening on http://127.0.0.1:" + std::to_string(port))) << k->out;
    std::string token = kestan::testing::read_text(app_dir() / "api-token");
    EXPECT_EQ(token.size(), 64u);
    std::string answer = http_get(port, "/api/status", token);
    EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;

    // The recorder writes a level row every second into data.db.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    std::int64_t rows = 0;
    while (rows < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        auto db = core::open_db_at(app_dir() / "datas" / "data.db");
        if (!db) continue;
        (void)core::query_rows(*db, "SELECT COUNT(*) FROM volume_data", {},
                               [&](const core::Row& r) { rows = r.int64(0); });
    }
    EXPECT_GE(rows, 2);
    EXPECT_TRUE(wait_for_event("desktop_app_opened"));
    EXPECT_TRUE(events("desktop_previous_exit_unclean").empty());
    EXPECT_FALSE(record()->clean_exit);

    k->signal(SIGTERM);
    EXPECT_EQ(k->wait(), 0) << k->err;
    // Without a display it says so, once.
    const std::string headless = "[kestan] no display: running without windows";
    auto first = k->err.find(headless);
    EXPECT_NE(first, std::string::npos) << k->err;
    EXPECT_EQ(k->err.find(headless, first + 1), std::string::npos) << k->err;
    auto r = record();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->clean_exit);
    EXPECT_TRUE(r->exited_at);
}

// A copy of another environment starts on the same data folder while the first one records:
// its start-up recovery leaves the open fragment to its recorder, which goes on writing into it.
TEST_F(KestanBinary, ASecondCopysStartLeavesTheFragmentTheFirstOneRecords) {
    auto first = start();
    std::uint16_t port = wait_bound(*first);
    ASSERT_TRUE(first->wait_stdout("[server] listening on http://127.0.0.1:" + std::to_string(port))) << first->out;
    const std::string token = kestan::testing::read_text(app_dir() / "api-token");
    ASSERT_TRUE(first->wait_stdout("[recorder] warmup ended")) << first->out;
    EXPECT_NE(http_call("POST", port, "/api/manual_start", token).find("\"ok\""), std::string::npos);
    ASSERT_TRUE(first->wait_stdout("[recorder] recording started")) << first->out;
    const auto opened = std::chrono::steady_clock::now();
    const fs::path recordings = app_dir() / "datas" / "recordings";
    auto files = [&] {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(recordings, ec)) out.push_back(e.path());
        return out;
    };
    ASSERT_EQ(files().size(), 1u);
    const fs::path wav = files()[0];
    ASSERT_EQ(wav.extension(), ".wav");

    auto second = start({{"KESTAN_APP_ENV", "dev"}});
    wait_bound(*second);
    EXPECT_NE(second->out.find(wav.string() + " is being recorded by a running copy, left alone"), std::string::npos)
        << second->out;
    std::this_thread::sleep_for(3s);  // the first copy records on after the second one's start
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(), 0);
    // Ended by the signal, the fragment stays a WAV for the next start: every second since it
    // was opened is in it.
    first->signal(SIGTERM);
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    EXPECT_EQ(first->wait(), 0);
    EXPECT_EQ(files(), std::vector<fs::path>{wav});
    ASSERT_TRUE(recording::repair_wav_header(wav));
    auto info = recording::read_wav_info(wav);
    ASSERT_TRUE(info) << info.error();
    EXPECT_GE(static_cast<double>(info->total_samples()) / 16000.0, recorded - 1.5);
}

// Another writer holds data.db (the retention archive, a second copy) when the signal comes:
// the level rows queued meanwhile are stored before the process ends, once the lock goes
// within the bound.
TEST_F(KestanBinary, SigtermStoresTheLevelRowsQueuedWhileTheDatabaseWasLocked) {
    auto k = start();
    wait_bound(*k);
    const fs::path db_path = app_dir() / "datas" / "data.db";
    auto rows_since = [&](double t) {
        std::int64_t n = -1;
        auto db = core::open_db_at(db_path);
        if (db)
            (void)core::query_rows(*db, "SELECT COUNT(*) FROM volume_data WHERE timestamp >= ?1", {t},
                                   [&](const core::Row& r) { n = r.int64(0); });
        return n;
    };
    auto unix_now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (rows_since(0) < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
    ASSERT_GE(rows_since(0), 2) << "no level rows";

    auto other = core::open_db_at(db_path);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    const double locked_at = unix_now();
    std::this_thread::sleep_for(4s);  // rows queue up behind the lock
    k->signal(SIGTERM);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(other->exec("COMMIT"));
    EXPECT_EQ(k->wait(), 0) << k->err;
    // One row a second of the lock (the first may have been taken just before it).
    EXPECT_GE(rows_since(locked_at), 3) << k->err;
}

TEST_F(KestanBinary, SigtermWhileRecordingEndsTheRunCleanlyAndEveryFileStaysPrivate) {
    // Folders and a file an earlier version left readable by others, and a umask that would
    // make new ones so.
    const fs::path old_copy = app_dir() / "datas" / "Sessions" / "session_9_1700000000.m4a";
    kestan::testing::write_text(old_copy, "old audio");
    for (const fs::path& p : {app_dir(), app_dir() / "datas", app_dir() / "datas" / "Sessions"})
        fs::permissions(p, fs::perms(0755));
    fs::permissions(old_copy, fs::perms(0644));
    const mode_t umask_before = ::umask(022);
    auto k = start();
    ::umask(umask_before);
    std::uint16_t port = wait_bound(*k);
    ASSERT_TRUE(k->wait_stdout("[server] listening on http://127.0.0.1:" + std::to_string(port))) << k->out;
    std::string token = kestan::testing::read_text(app_dir() / "api-token");
    auto wait_state = [&](const std::string& state) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (http_get(port, "/api/status", token).find("\"state\":\"" + state + "\"") != std::string::npos)
                return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    };
    const fs::path recordings = app_dir() / "datas" / "recordings";
    auto encoded = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(recordings, ec))
            if (e.path().extension() == ".m4a") return true;
        return false;
    };

    // One fragment recorded and encoded, then a second one open when the signal comes.
    EXPECT_NE(http_call("POST", port, "/api/manual_start", token).find("\"ok\""), std::string::npos);
    ASSERT_TRUE(wait_state("recording")) << http_get(port, "/api/status", token);
    std::this_thread::sleep_for(1s);
    EXPECT_NE(http_call("POST", port, "/api/manual_stop", token).find("\"ok\""), std::string::npos);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!encoded() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(encoded());
    ASSERT_TRUE(wait_state("listening"));
    EXPECT_NE(http_call("POST", port, "/api/manual_start", token).find("\"ok\""), std::string::npos);
    ASSERT_TRUE(wait_state("recording")) << http_get(port, "/api/status", token);

    // Nobody is there to confirm: the signal itself ends the run.
    k->signal(SIGTERM);
    EXPECT_EQ(k->wait(), 0) << k->err;
    auto r = record();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->clean_exit);

    // Every folder 0700 and every file 0600: the old ones tightened at start, the database with
    // its log files, the fragments and what the encoder wrote, the settings, records and token.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(app_dir())) {
        const auto st = e.symlink_status();
        if (fs::is_directory(st)) {
            EXPECT_EQ(st.permissions(), fs::perms(0700)) << e.path();
        } else {
            EXPECT_EQ(st.permissions(), fs::perms(0600)) << e.path();
            ++files;
        }
    }
    EXPECT_EQ(fs::status(app_dir()).permissions(), fs::perms(0700));
    EXPECT_GE(files, 6u);
}

TEST_F(KestanBinary, SecondCopyOfTheSameEnvironmentExitsZeroAnotherEnvironmentStarts) {
    auto first = start();
    std::uint16_t port = wait_bound(*first);
    auto before = record();
    ASSERT_TRUE(before);

    auto second = start();
    EXPECT_EQ(second->wait(), 0);
    EXPECT_EQ(second->err, "[kestan] another instance is already running\n");
    EXPECT_EQ(second->out, "");
    EXPECT_EQ(record(), before);  // the second copy touched nothing
    // No runtime folder in this environment: the lock lives in the data folder, never in the
    // shared temporary one.
    EXPECT_TRUE(fs::exists(app_dir() / "kestan-shell-release.lock"));
    EXPECT_FALSE(fs::exists(tmp.path() / "tmp" / "kestan-shell-release.lock"));

    auto dev = start({{"KESTAN_APP_ENV", " Dev "}});
    std::uint16_t dev_port = wait_bound(*dev);
    EXPECT_NE(dev_port, port);
    EXPECT_TRUE(fs::exists(app_dir() / "kestan-shell-dev.lock"));
    EXPECT_EQ(fs::file_size(app_dir() / "kestan-shell-dev.lock"), 0u);

    dev->signal(SIGTERM);
    first->signal(SIGTERM);
    EXPECT_EQ(dev->wait(), 0);
    EXPECT_EQ(first->wait(), 0);
}

// A dev and a release copy started at the same moment on a data root that a killed run left with
// a large write-ahead log: one recovers and checkpoints the log while the other opens data.db.
// Both come up every time, and both answer the token a caller reads from "api-token".
TEST_F(KestanBinary, DevAndReleaseCopiesStartedTogetherBothComeUpAndAnswerTheFilesToken) {
    const fs::path db_file = app_dir() / "datas" / "data.db";
    fs::create_directories(db_file.parent_path());
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open(db_file.c_str(), &raw), SQLITE_OK);
            sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            ASSERT_EQ(sqlite3_exec(raw,
                                   "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                   "CREATE TABLE IF NOT EXISTS filler(b BLOB); DELETE FROM filler;"
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 144)"
                                   " INSERT INTO filler SELECT randomblob(65536) FROM n;",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(raw);
            ASSERT_GT(fs::file_size(db_file.string() + "-wal"), 9u << 20);
        }
        auto release = start({{"KESTAN_APP_ENV", "release"}});
        auto dev = start({{"KESTAN_APP_ENV", "dev"}});
        std::vector<std::pair<Child*, std::uint16_t>> copies;
        for (Child* c : {release.get(), dev.get()}) {
            std::uint16_t port = wait_bound(*c);
            ASSERT_NE(port, 0) << c->err;
            ASSERT_TRUE(c->wait_stdout("[server] listening on http://127.0.0.1:" + std::to_string(port)))
                << c->out << c->err;
            copies.emplace_back(c, port);
        }
        const std::string token = kestan::testing::read_text(app_dir() / "api-token");
        for (auto [c, port] : copies) {
            auto answer = testing::parse_http_answer(http_get(port, "/api/status", token));
            EXPECT_EQ(answer.status, 200) << "port " << port << ": " << answer.body;
        }
        for (auto [c, port] : copies) c->signal(SIGTERM);
        for (auto [c, port] : copies) EXPECT_EQ(c->wait(), 0) << c->err;
    }
}

// A damaged data.db ends the start with exit code 1 and a line that names the file, where it
// is and what to do; the file stays as it was.
TEST_F(KestanBinary, ADamagedDatabaseEndsTheStartNamingTheFileAndLeavesItAsItIs) {
    const fs::path db_file = app_dir() / "datas" / "data.db";
    fs::create_directories(db_file.parent_path());
    std::string whole;
    {
        sqlite3* raw = nullptr;
        const fs::path good = tmp.path() / "good.db";
        ASSERT_EQ(sqlite3_open(good.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               "PRAGMA journal_mode=WAL; CREATE TABLE t(b BLOB);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
                               " INSERT INTO t SELECT randomblob(3000) FROM n;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
        whole = kestan::testing::read_text(good);
    }
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: a folder
        std::string says;
    };
    const Case cases[] = {
        {"not a database", std::string(5000, 'x'), " is damaged (file is not a database)"},
        {"cut short", whole.substr(0, whole.size() / 2), " is damaged ("},
        {"a folder", std::nullopt, " is not a database file but a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(db_file);
        if (c.bytes)
            kestan::testing::write_text(db_file, *c.bytes);
        else
            fs::create_directories(db_file);
        auto k = start();
        EXPECT_EQ(k->wait(), 1) << k->err;
        EXPECT_NE(
            k->err.find("[kestan] " + std::string(c.bytes ? "The database file " : "") + db_file.string() + c.says),
            std::string::npos)
            << k->err;
        EXPECT_NE(k->err.find("it aside"), std::string::npos) << k->err;
        if (c.bytes)
            EXPECT_EQ(kestan::testing::read_text(db_file), *c.bytes);
        else
            EXPECT_TRUE(fs::is_directory(db_file) && fs::is_empty(db_file));
    }
}

// A damaged page in the level history does not hold up the start: the API is served first, then
// the look through the whole file names the page as a damaged start does, and the program ends
// with exit code 1 once nothing is being recorded.
TEST_F(KestanBinary, ADamagedLevelPageIsNamedOnceTheProgramListens) {
    const fs::path db_file = app_dir() / "datas" / "data.db";
    {
        // The program's own database, with a level history of some pages.
        auto first = start();
        ASSERT_GE(wait_bound(*first), 8000);
        first->signal(SIGTERM);
        ASSERT_EQ(first->wait(), 0) << first->err;
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db_file.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
                               " INSERT INTO volume_data (timestamp, rms, is_recording, file_path)"
                               " SELECT strftime('%s', 'now') - 20000 + i, 0.01, 1, '/recordings/recording_' || (i / "
                               "600) || '.m4a' FROM n;"
                               "PRAGMA wal_checkpoint(TRUNCATE);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    }
    kestan::testing::write_text(db_file, kestan::testing::middle_page_overwritten(kestan::testing::read_text(db_file)));

    auto k = start();
    EXPECT_EQ(k->wait(), 1) << k->out << k->err;
    // Served and looked through in the background, after the start.
    const auto served = k->out.find("[server] listening on http://127.0.0.1:");
    const auto looked = k->out.find("[kestan] checking data.db for damaged pages in the background\n");
    EXPECT_NE(served, std::string::npos) << k->out;
    EXPECT_NE(looked, std::string::npos) << k->out;
    EXPECT_NE(k->err.find("[kestan] The database file " + db_file.string() + " is damaged ("), std::string::npos)
        << k->err;
    EXPECT_NE(k->err.find("cannot go on with it"), std::string::npos) << k->err;
    EXPECT_NE(k->err.find("it aside"), std::string::npos) << k->err;
}

TEST_F(KestanBinary, KilledRunIsReportedAsUncleanAtTheNextStart) {
    auto k = start();
    wait_bound(*k);
    ASSERT_TRUE(wait_for_event("desktop_app_opened"));
    auto killed = record();
    ASSERT_TRUE(killed);
    k->signal(SIGKILL);
    EXPECT_EQ(k->wait(), -SIGKILL);

    auto again = start();
    wait_bound(*again);
    ASSERT_TRUE(wait_for_event("desktop_previous_exit_unclean"));
    auto ev = events("desktop_previous_exit_unclean").at(0);
    auto now = record();
    EXPECT_EQ(ev["event_id"], "desktop_previous_exit_unclean-" + killed->run_id);
    EXPECT_EQ(ev["props"]["previous_run_id"], killed->run_id);
    EXPECT_EQ(ev["props"]["reason"], "unclean_exit_detected_on_next_launch");
    EXPECT_EQ(ev["session_id"], now->run_id);
    EXPECT_NE(now->run_id, killed->run_id);
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait(), 0);
}

TEST_F(KestanBinary, StatusRouteShowsAnAiServerOfAnotherEnvironment) {
    ai.set_environment("dev");
    auto k = start();
    std::uint16_t port = wait_bound(*k);
    ASSERT_TRUE(k->wait_stdout("[server] listening on http://127.0.0.1:" + std::to_string(port))) << k->out;
    EXPECT_TRUE(k->wait_stderr("[kestan] environment mismatch: app_env=release, ai_server_env=dev\n")) << k->err;
    std::string token = kestan::testing::read_text(app_dir() / "api-token");
    std::string answer = http_get(port, "/api/status", token);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"app_env\":\"release\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"ai_env_mismatch\":true"), std::string::npos) << answer;
    k->signal(SIGTERM);
    EXPECT_EQ(k->wait(), 0) << k->err;
}

TEST_F(KestanBinary, ARecordingsFolderThatCannotBeMadeLeavesTheApiAnswering) {
    fs::create_directories(app_dir() / "datas");
    kestan::testing::write_text(app_dir() / "datas" / "recordings", "not a folder");
    auto k = start();
    std::uint16_t port = wait_bound(*k);
    ASSERT_TRUE(k->wait_stdout("[server] listening on http://127.0.0.1:" + std::to_string(port))) << k->out << k->err;
    std::string token = kestan::testing::read_text(app_dir() / "api-token");
    std::string answer = http_get(port, "/api/status", token);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"ai_env_mismatch\":false"), std::string::npos) << answer;
    k->signal(SIGTERM);
    EXPECT_EQ(k->wait(), 0) << k->err;
    EXPECT_TRUE(record()->clean_exit);
    EXPECT_EQ(kestan::testing::read_text(app_dir() / "datas" / "recordings"), "not a folder");
}

TEST_F(KestanBinary, TakenPortsAreSkippedAndAFullRangeEndsStartUp) {
    std::vector<int> held;
    // A port that cannot be held is in use by some other program, which serves the test as well.
    int p8000 = listen_loopback(8000);
    {
        auto k = start();
        std::uint16_t port = wait_bound(*k);
        EXPECT_GT(port, 8000);
        EXPECT_NE(k->err.find("[server] port 8000 unavailable: "), std::string::npos) << k->err;
        k->signal(SIGTERM);
        EXPECT_EQ(k->wait(), 0);
    }
    if (p8000 >= 0) held.push_back(p8000);
    for (std::uint16_t p = 8001; p <= 8019; ++p)
        if (int fd = listen_loopback(p); fd >= 0) held.push_back(fd);

    auto k = start();
    EXPECT_EQ(k->wait(), 1);
    EXPECT_NE(k->err.find("[kestan] no available port in range 8000-8019\n"), std::string::npos) << k->err;
    EXPECT_FALSE(record()->clean_exit);
    for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace kestan::app
