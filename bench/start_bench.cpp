// Start of the real program beside a long level history: data.db files of none, 90 days
// (one level row a second, about 7.8 million rows) and 126 days (1.2 GB),
// each read cold (its pages dropped from the page cache first) and then warm. For each launch
// it prints, from the moment of the exec, when the local API first answered and when the
// status route first said "listening", and when the program's own look through data.db for
// damaged pages ended (its line on standard output, when the program prints one).
//
//   start_bench [path/to/kestan [path/to/other/kestan]] [--runs=N] [--sizes=empty,90d,126d]
//               [--fixtures=DIR] [--steps]
//
// Given two programs (a build before a change and one after), it launches them in turn on the
// same files. The databases are made once with SQLite and kept in DIR (default
// /var/tmp/kestan-start-bench; about 2 GB). --steps also runs the start-up of this build in a
// process of its own and prints how long each of its steps took.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "core/paths.hpp"
#include "shell/headless_shell.hpp"

#ifndef KESTAN_PROGRAM
#define KESTAN_PROGRAM "kestan"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Fixture {
    std::string name;
    int days = 0;
};

// --- the databases -------------------------------------------------------------------------

bool exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
    std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
    sqlite3_free(err);
    return false;
}

// The program's schema, the level rows of `days` days up to now (one a second, a tenth of
// them in recordings of 20 minutes, each with its fragment's path) and three sessions a day
// with a transcript of 20 KB.
bool make_database(const fs::path& file, int days) {
    fs::create_directories(file.parent_path());
    const fs::path part = file.string() + ".part";
    fs::remove(part);
    sqlite3* db = nullptr;
    if (sqlite3_open(part.c_str(), &db) != SQLITE_OK) return false;
    const long long end = static_cast<long long>(std::time(nullptr));
    const long long rows = static_cast<long long>(days) * 86400;
    const long long start = end - rows;
    const std::string recordings = (file.parent_path() / "recordings").string();
    std::ostringstream sql;
    sql << "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-400000;"
           "CREATE TABLE volume_data (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL, rms REAL,"
           " is_recording INTEGER DEFAULT 0, file_path TEXT);"
           "CREATE INDEX ix_volume_data_timestamp ON volume_data(timestamp);"
           "CREATE INDEX ix_volume_data_file_path ON volume_data(file_path);"
           "CREATE INDEX ix_volume_data_file_path_timestamp ON volume_data(file_path, timestamp);"
           "CREATE TABLE recording_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT,"
           " name TEXT DEFAULT 'Untitled Session', start_time REAL, end_time REAL, file_path TEXT,"
           " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, transcription_text TEXT, summary_markdown TEXT,"
           " report_markdown TEXT, methodology_markdown TEXT, review_markdown TEXT, ai_status TEXT, ai_error TEXT,"
           " analysis_outputs_json TEXT, template_tab_snapshot_json TEXT, session_analysis_templates_json TEXT);"
           "CREATE INDEX ix_recording_sessions_created_at ON recording_sessions(created_at);"
           "BEGIN;"
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
        << rows - 1
        << ") INSERT INTO volume_data (timestamp, rms, is_recording, file_path)"
           " SELECT "
        << start
        << " + i + 0.25, abs(random() % 1000) / 20000.0, (i % 12000) < 1200,"
           " CASE WHEN (i % 12000) < 1200 THEN '"
        << recordings << "/recording_' || (" << start
        << " + i - i % 12000) || '.m4a' END FROM n;"
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
        << days * 3 - 1
        << ") INSERT INTO recording_sessions (name, start_time, end_time, file_path, transcription_text, ai_status)"
           " SELECT 'Meeting ' || i, "
        << start << " + i * 28800, " << start
        << " + i * 28800 + 1200, '', hex(randomblob(10000)), 'done' FROM n;"
           "COMMIT; PRAGMA journal_mode=WAL;";
    const auto t0 = Clock::now();
    const bool ok = exec(db, sql.str());
    sqlite3_close(db);
    if (!ok) return false;
    fs::rename(part, file);
    std::printf("made %s (%lld level rows, %.2f GB) in %.0f s\n", file.c_str(), rows,
                static_cast<double>(fs::file_size(file)) / 1e9, seconds_since(t0));
    std::fflush(stdout);
    return true;
}

// The application data folder of one fixture: datas/data.db and settings that keep every row
// (a shorter retention period would have the first start archive most of them).
fs::path prepare_home(const fs::path& fixtures, const Fixture& f) {
    const fs::path home = fixtures / f.name;
    const fs::path datas = home / "com.tovix.kestan" / "datas";
    fs::create_directories(datas / "recordings");
    std::ofstream(datas / "recorder_settings.json") << "{\n  \"recording_retention_days\": 3650\n}\n";
    const fs::path db = datas / "data.db";
    if (f.days > 0 && !fs::exists(db) && !make_database(db, f.days)) {
        std::fprintf(stderr, "could not make %s\n", db.c_str());
        std::exit(1);
    }
    return home;
}

// Drops the pages of data.db (and its log) from the page cache: the next read comes from disk.
void drop_from_cache(const fs::path& home) {
    const fs::path datas = home / "com.tovix.kestan" / "datas";
    for (const char* name : {"data.db", "data.db-wal", "data.db-shm"}) {
        int fd = ::open((datas / name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::fdatasync(fd);
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Reads the whole file once, so that a warm start finds it in the page cache.
void read_through(const fs::path& home) {
    std::ifstream in(home / "com.tovix.kestan" / "datas" / "data.db", std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
}

// A second of silence to capture from, so no sound server is needed.
fs::path silence_wav(const fs::path& dir) {
    const fs::path p = dir / "silence.wav";
    if (fs::exists(p)) return p;
    const std::uint32_t rate = 16000, samples = rate;
    std::string h = "RIFF";
    auto u32 = [&](std::uint32_t v) { h.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { h.append(reinterpret_cast<const char*>(&v), 2); };
    u32(36 + samples * 2);
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    h += "data";
    u32(samples * 2);
    h.append(samples * 2, '\0');
    std::ofstream(p, std::ios::binary) << h;
    return p;
}

// --- one launch ----------------------------------------------------------------------------

std::vector<std::string> bench_environment(const fs::path& home, const fs::path& capture) {
    std::vector<std::string> env;
    // No display (the program runs headless) and nothing of the caller's own Kestan.
    const char* dropped[] = {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_DATA_HOME=", "KESTAN_", "XDG_RUNTIME_DIR="};
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (std::none_of(std::begin(dropped), std::end(dropped), [&](const char* d) { return v.starts_with(d); }))
            env.emplace_back(v);
    }
    env.push_back("XDG_DATA_HOME=" + home.string());
    env.push_back("KESTAN_CAPTURE_FILE=" + capture.string());
    // Refused at once: the start does not wait for an AI server.
    env.push_back("KESTAN_AI_SERVER_URL=http://127.0.0.1:9");
    return env;
}

std::string http_status(std::uint16_t port, const std::string& token) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-Kestan-Token: " + token + "\r\nConnection: close\r\n\r\n";
        (void)!::write(fd, req.data(), req.size());
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

struct Launch {
    double api_s = -1;        // the status route first answered
    double listening_s = -1;  // ... and said "listening"
    double check_s = -1;      // the line that the look for damaged pages ended
};

// The program's output, line by line with the time each line came.
struct Output {
    std::mutex mu;
    std::string text;
    std::vector<std::pair<double, std::string>> lines;
};

void read_lines(int fd, Output& out, Clock::time_point t0) {
    std::string part;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        part.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = part.find('\n')) != std::string::npos) {
            std::lock_guard g(out.mu);
            out.lines.emplace_back(seconds_since(t0), part.substr(0, nl));
            out.text += part.substr(0, nl + 1);
            part.erase(0, nl + 1);
        }
    }
    ::close(fd);
}

Launch launch_once(const std::string& program, const fs::path& home, const fs::path& capture) {
    const auto env = bench_environment(home, capture);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const fs::path token_file = home / "com.tovix.kestan" / "api-token";
    fs::remove(token_file);
    pid_t pid = 0;
    const auto t0 = Clock::now();
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    Output output;
    std::thread reader(read_lines, out[0], std::ref(output), t0);

    Launch l;
    std::uint16_t port = 0;
    std::string token;
    const auto give_up = t0 + 180s;
    while (Clock::now() < give_up && (l.listening_s < 0 || l.check_s < 0)) {
        {
            std::lock_guard g(output.mu);
            for (const auto& [at, line] : output.lines) {
                if (!port && line.starts_with("[server] bound to port ")) port = std::atoi(line.c_str() + 23);
                if (l.check_s < 0 && line.find("data.db checked") != std::string::npos) l.check_s = at;
            }
        }
        if (int status = 0; ::waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "%s ended early:\n%s\n", program.c_str(), output.text.c_str());
            pid = 0;
            break;
        }
        if (port && token.empty()) {
            std::ifstream in(token_file);
            std::getline(in, token);
        }
        if (port && !token.empty() && l.listening_s < 0) {
            const std::string answer = http_status(port, token);
            if (answer.starts_with("HTTP/1.1 200")) {
                if (l.api_s < 0) l.api_s = seconds_since(t0);
                if (answer.find("\"state\":\"listening\"") != std::string::npos) l.listening_s = seconds_since(t0);
            }
        }
        // A program that prints no such line is not waited for beyond its listening.
        if (l.listening_s >= 0 && l.check_s < 0 && seconds_since(t0) > l.listening_s + 2) {
            std::lock_guard g(output.mu);
            if (output.text.find("checking data.db") == std::string::npos) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    reader.join();
    return l;
}

// --- the start-up's own steps --------------------------------------------------------------

// Runs this build's start-up in this process (the program's listening and server, no window)
// and prints each step's time; the process then ends.
[[noreturn]] void run_steps() {
    static kestan::core::XdgAppDirs dirs;
    static kestan::app::AppRuntime rt;
    static kestan::shell::HeadlessShell shell;
    auto opt = kestan::app::default_setup_options();
    std::vector<std::pair<std::string, Clock::time_point>> steps;
    opt.on_step = [&](std::string_view name) { steps.emplace_back(name, Clock::now()); };
    const auto t0 = Clock::now();
    auto r = kestan::app::setup_app("release", shell, dirs, rt, opt);
    steps.emplace_back("(setup returned)", Clock::now());
    if (!r) {
        std::fprintf(stderr, "setup failed: %s\n", r.error().c_str());
        std::_Exit(1);
    }
    while (rt.state->recorder->get_recorder_state() != kestan::recording::RecorderState::Listening &&
           Clock::now() - t0 < 120s)
        std::this_thread::sleep_for(2ms);
    steps.emplace_back("(listening)", Clock::now());
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        const double at = std::chrono::duration<double, std::milli>(steps[i].second - t0).count();
        const double took = std::chrono::duration<double, std::milli>(steps[i + 1].second - steps[i].second).count();
        std::printf("STEP %-20s at %8.1f ms  took %8.1f ms\n", steps[i].first.c_str(), at, took);
    }
    std::printf("STEP %-20s at %8.1f ms\n", steps.back().first.c_str(),
                std::chrono::duration<double, std::milli>(steps.back().second - t0).count());
    std::fflush(stdout);
    std::_Exit(0);
}

void print_steps(const fs::path& self, const fs::path& home, const fs::path& capture, bool cold) {
    if (cold) drop_from_cache(home);
    const auto env = bench_environment(home, capture);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    char arg[] = "--run-steps";
    char* argv[] = {const_cast<char*>(self.c_str()), arg, nullptr};
    pid_t pid = 0;
    if (int e = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()); e != 0) {
        std::printf("  %s could not be started: %s\n", self.c_str(), std::strerror(e));
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::istringstream lines(text);
    bool any = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("STEP ")) continue;
        std::printf("  %s\n", line.c_str() + 5);
        any = true;
    }
    if (!any) std::printf("  no steps (exit status %d):\n%s\n", status, text.c_str());
    std::fflush(stdout);
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The program tests' lock on the local port range: their programs and these take turns.
int take_port_range_lock() {
    int fd = ::open("/tmp/kestan-app-tests-port-range.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        const std::string me = "process " + std::to_string(::getpid()) + " (start_bench)";
        if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, me.data(), me.size(), 0);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> programs;
    int runs = 3;
    bool steps = false;
    fs::path fixtures = "/var/tmp/kestan-start-bench";
    std::vector<Fixture> all = {{"empty", 0}, {"90d", 90}, {"126d", 126}};
    std::vector<Fixture> chosen = all;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--run-steps") run_steps();
        if (a == "--steps") {
            steps = true;
        } else if (a.starts_with("--runs=")) {
            runs = std::max(1, std::atoi(a.c_str() + 7));
        } else if (a.starts_with("--fixtures=")) {
            fixtures = a.substr(11);
        } else if (a.starts_with("--sizes=")) {
            chosen.clear();
            std::istringstream names(a.substr(8));
            for (std::string n; std::getline(names, n, ',');)
                for (const auto& f : all)
                    if (f.name == n) chosen.push_back(f);
        } else {
            programs.push_back(a);
        }
    }
    if (programs.empty()) programs.push_back(KESTAN_PROGRAM);
    fs::create_directories(fixtures);
    const fs::path capture = silence_wav(fixtures);
    const int lock = take_port_range_lock();
    const fs::path self = fs::read_symlink("/proc/self/exe");

    for (const auto& f : chosen) {
        const fs::path home = prepare_home(fixtures, f);
        const fs::path db = home / "com.tovix.kestan" / "datas" / "data.db";
        std::error_code ec;
        const auto size = fs::file_size(db, ec);
        std::printf("\n== %s: data.db %.2f GB\n", f.name.c_str(), ec ? 0.0 : static_cast<double>(size) / 1e9);
        std::fflush(stdout);
        struct Figures {
            std::vector<double> api[2], listening[2], check[2];
        };
        std::vector<Figures> figures(programs.size());
        for (int run = 0; run < runs; ++run) {
            for (std::size_t p = 0; p < programs.size(); ++p) {
                for (int warm = 0; warm < 2; ++warm) {
                    if (warm)
                        read_through(home);
                    else
                        drop_from_cache(home);
                    const Launch l = launch_once(programs[p], home, capture);
                    std::printf("%s %s run %d: API answers %.3f s, listening %.3f s, damage check done %.3f s\n",
                                programs[p].c_str(), warm ? "warm" : "cold", run + 1, l.api_s, l.listening_s,
                                l.check_s);
                    std::fflush(stdout);
                    figures[p].api[warm].push_back(l.api_s);
                    figures[p].listening[warm].push_back(l.listening_s);
                    if (l.check_s >= 0) figures[p].check[warm].push_back(l.check_s);
                }
            }
        }
        for (std::size_t p = 0; p < programs.size(); ++p) {
            for (int warm = 0; warm < 2; ++warm) {
                std::printf("%s %s %s: median of %d: API answers %.3f s, listening %.3f s, damage check done %.3f s\n",
                            f.name.c_str(), programs[p].c_str(), warm ? "warm" : "cold", runs,
                            median(figures[p].api[warm]), median(figures[p].listening[warm]),
                            median(figures[p].check[warm]));
            }
        }
        if (steps) {
            for (int warm = 0; warm < 2; ++warm) {
                std::printf("%s: steps of this build's start-up, %s:\n", f.name.c_str(), warm ? "warm" : "cold");
                if (warm) read_through(home);
                print_steps(self, home, capture, !warm);
            }
        }
        std::fflush(stdout);
    }
    if (lock >= 0) ::close(lock);
    return 0;
}
