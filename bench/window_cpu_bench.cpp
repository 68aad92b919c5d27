// What a window costs while the recorder listens: starts the real `kestan` on a private Xvfb
// display under openbox, listening to a room's quiet noise, and prints the CPU time of kestan and
// of the web engine's processes (its descendants) as a share of one core over N seconds: with the
// main window open, with it minimised, and with no window at all (no display: the headless
// shell), with the resident memory of those processes at the end of each.
//
//   window_cpu_bench [path/to/kestan [path/to/other/kestan]] [seconds] [--runs=R] [--capture=file]
//
// The noise comes through a private PulseAudio daemon (48 kHz stereo float, as a desktop server
// hands it out), as on a person's desktop; --capture=file reads it from a WAV file instead
// (KESTAN_CAPTURE_FILE), whose reader hands out 10 ms at a time and so wakes the recorder more.
//
// Given two programs (a build before a change and one after), each phase runs them in turn on
// the same display, so both meet the same machine.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "support/desktop_session.hpp"
#include "support/private_pulse.hpp"
#include "support/window_manager.hpp"
#include "x11_windows.hpp"

#ifndef KESTAN_PROGRAM
#define KESTAN_PROGRAM "kestan"
#endif

namespace {

namespace fs = std::filesystem;
using kestan::bench::find_main;
using Clock = std::chrono::steady_clock;

// Time for start-up work (first loads, the level history, the engine's caches) to settle.
constexpr int kSettleSeconds = 10;
constexpr int kRate = 16000;

// A room with nobody speaking: low broadband noise, far below the voice detector's threshold.
void write_quiet_noise(const fs::path& file, int seconds) {
    const std::uint32_t samples = static_cast<std::uint32_t>(seconds) * kRate;
    const std::uint32_t data = samples * 2;
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 60.0);
    std::vector<std::int16_t> block(kRate);
    for (int s = 0; s < seconds; ++s) {
        for (auto& v : block) v = static_cast<std::int16_t>(std::lround(noise(rng)));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
    }
}

// utime + stime in clock ticks, and the parent, of one process; nullopt once it has gone.
struct ProcTimes {
    long long ticks = 0;
    pid_t parent = 0;
};

std::optional<ProcTimes> proc_times(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> f;  // from field 3 (state) on
    std::string cur;
    for (std::size_t i = close + 2; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ' ') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += line[i];
        }
    }
    if (f.size() < 13) return std::nullopt;
    return ProcTimes{std::atoll(f[11].c_str()) + std::atoll(f[12].c_str()),
                     static_cast<pid_t>(std::atoi(f[1].c_str()))};
}

// CPU ticks of the program itself and of all its descendants (the web engine's processes).
struct Sample {
    long long own = 0;
    std::map<pid_t, long long> descendants;
};

Sample sample(pid_t root) {
    std::map<pid_t, ProcTimes> all;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* e = ::readdir(dir)) {
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            if (auto t = proc_times(pid)) all[pid] = *t;
        }
        ::closedir(dir);
    }
    Sample s;
    if (auto it = all.find(root); it != all.end()) s.own = it->second.ticks;
    for (auto& [pid, t] : all) {
        for (pid_t p = t.parent, hops = 0; p > 1 && hops < 16; ++hops) {
            if (p == root) {
                s.descendants[pid] = t.ticks;
                break;
            }
            auto up = all.find(p);
            if (up == all.end()) break;
            p = up->second.parent;
        }
    }
    return s;
}

struct Share {
    double own = 0, engine = 0;
    long rss_kib = 0;  // kestan and the engine's processes together, at the end
};

// Resident memory of one process in KiB (its shared pages count in every process that maps them).
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Shares of one core over `seconds`; a helper that started meanwhile counts from zero.
Share measure(pid_t pid, int seconds) {
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    Sample a = sample(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Sample b = sample(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    long long engine = 0;
    for (auto& [child, ticks] : b.descendants) {
        auto before = a.descendants.find(child);
        engine += ticks - (before == a.descendants.end() ? 0 : before->second);
    }
    long rss = rss_kib(pid);
    for (auto& [child, ticks] : b.descendants) rss += rss_kib(child);
    return {100.0 * static_cast<double>(b.own - a.own) / hz / wall, 100.0 * static_cast<double>(engine) / hz / wall,
            rss};
}

int x_errors(Display*, XErrorEvent*) { return 0; }

struct Run {
    Share open, minimised, headless;
    bool ok = false;
};

struct Launched {
    pid_t pid = -1;
    fs::path dir;
};

// What every launch shares: the bench's private folder, and where the noise comes from (a WAV
// file, or the private sound server's address).
struct Capture {
    fs::path scratch;
    fs::path wav;
    std::string pulse_server;
};

Launched launch(const std::string& program, const std::string& display, const std::string& bus,
                const Capture& capture) {
    Launched l;
    l.dir = capture.scratch / "launch";
    fs::remove_all(l.dir);
    for (const char* sub : {"home", "xdg", "run"}) fs::create_directories(l.dir / sub);
    fs::permissions(l.dir / "run", fs::perms::owner_all);
    std::vector<std::string> env = {"HOME=" + (l.dir / "home").string(),
                                    "XDG_DATA_HOME=" + (l.dir / "xdg").string(),
                                    "XDG_RUNTIME_DIR=" + (l.dir / "run").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=" + bus,
                                    "LANG=en_US.UTF-8",
                                    "KESTAN_AI_SERVER_URL=http://127.0.0.1:9",
                                    "NO_AT_BRIDGE=1",
                                    "GTK_A11Y=none"};
    if (!capture.wav.empty()) env.push_back("KESTAN_CAPTURE_FILE=" + capture.wav.string());
    if (!capture.pulse_server.empty()) env.push_back("PULSE_SERVER=" + capture.pulse_server);
    env.push_back("DISPLAY=" + display);  // empty: no display, the headless shell
    l.pid = kestan::testing::spawn_tied({program}, -1, env);
    return l;
}

void finish(Launched& l) {
    if (l.pid > 0) {
        ::kill(l.pid, SIGTERM);
        int status = 0;
        ::waitpid(l.pid, &status, 0);
    }
    std::error_code ec;  // the web engine's helpers may still be leaving
    fs::remove_all(l.dir, ec);
}

bool alive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

Run run_windowed(const std::string& program, const std::string& display, const std::string& bus, const Capture& capture,
                 int seconds) {
    Run r;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return r;
    XSetErrorHandler(x_errors);
    Launched l = launch(program, display, bus, capture);
    std::optional<Window> main;
    for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline && !main;) {
        main = find_main(d, DefaultRootWindow(d));
        if (!main) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!main) {
        std::fprintf(stderr, "%s: no main window within 60 s\n", program.c_str());
        XCloseDisplay(d);
        finish(l);
        return r;
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
    r.open = measure(l.pid, seconds);
    XIconifyWindow(d, *main, DefaultScreen(d));
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    r.minimised = measure(l.pid, seconds);
    r.ok = alive(l.pid);
    XCloseDisplay(d);
    finish(l);
    return r;
}

Share run_headless(const std::string& program, const std::string& bus, const Capture& capture, int seconds) {
    Launched l = launch(program, "", bus, capture);
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
    Share s = measure(l.pid, seconds);
    finish(l);
    return s;
}

void print(const char* what, const std::string& program, const Share& s) {
    std::printf("%-10s %-48s total %6.2f %%  (kestan %5.2f %%, web engine %5.2f %%)  resident %4ld MiB\n", what,
                program.c_str(), s.own + s.engine, s.own, s.engine, s.rss_kib / 1024);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> programs;
    int seconds = 40;
    int runs = 1;
    bool from_file = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--capture=file")
            from_file = true;
        else if (a.rfind("--runs=", 0) == 0)
            runs = std::max(1, std::atoi(a.c_str() + 7));
        else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos)
            seconds = std::max(1, std::atoi(a.c_str()));
        else
            programs.push_back(a);
    }
    if (programs.empty()) programs.push_back(KESTAN_PROGRAM);
    const auto& session = kestan::testing::desktop_session();
    kestan::testing::WindowManager manager;
    if (!manager.ready()) {
        std::fprintf(stderr, "openbox did not start\n");
        return 1;
    }
    const int noise_seconds = kSettleSeconds + 2 * seconds + 30;  // long enough for both windowed phases
    auto scratch = kestan::platform::make_private_temp_dir("kestan-window-cpu-");
    if (!scratch) {
        std::fprintf(stderr, "%s\n", scratch.error().c_str());
        return 1;
    }
    Capture capture;
    capture.scratch = *scratch;
    std::optional<kestan::testing::PrivatePulse> pulse;
    if (from_file) {
        capture.wav = capture.scratch / "quiet-noise.wav";
        write_quiet_noise(capture.wav, noise_seconds);  // played once from the start of each launch
    } else {
        // One daemon plays for every launch: two per program and run.
        const int launches = runs * static_cast<int>(programs.size()) * 2;
        pulse.emplace(capture.scratch, kestan::testing::desktop_room(noise_seconds * launches));
        if (!pulse->running()) {
            std::fprintf(stderr, "%s\n", pulse->why_not().c_str());
            return 1;
        }
        capture.pulse_server = pulse->server();
    }
    std::printf("CPU share of one core over %d s, listening to quiet noise (%s); Xvfb + openbox, software painting\n",
                seconds, from_file ? "from a WAV file" : "through PulseAudio");
    bool all = true;
    for (int i = 0; i < runs; ++i) {
        for (const auto& program : programs) {
            Run r = run_windowed(program, session.display, session.bus_address, capture, seconds);
            all = all && r.ok;
            print("open", program, r.open);
            print("minimised", program, r.minimised);
        }
        for (const auto& program : programs)
            print("no window", program, run_headless(program, session.bus_address, capture, seconds));
    }
    pulse.reset();
    std::error_code ec;
    fs::remove_all(capture.scratch, ec);
    return all ? 0 : 1;
}
