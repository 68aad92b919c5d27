#pragma once
// A private PulseAudio daemon in a folder of the test's own: a null sink ("kestan_out") with a
// microphone-like source remapped from its monitor ("kestan_mic", the default source), and a
// room's quiet noise played into the sink from the start, so the source never carries pure
// digital silence. Sounds played into the sink reach the source as a microphone would hear
// them. Where no daemon can start, running() is false and why_not() says why. Each program it
// starts leads a group of its own that the case watchdog knows, so a case ended past its limit
// leaves no daemon or player behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/case_watchdog.hpp"

namespace kestan::testing {

// The sink's format and the room's noise.
struct PulseRoom {
    unsigned rate = 16000;
    unsigned channels = 1;
    bool float_samples = false;  // float32le, as a desktop server hands audio out; else s16le
    int noise_seconds = 300;     // how long the noise plays (then the sink carries silence)
    int noise_peak = 20;         // of 32767: 20 is about -50 dBFS, a room with nobody speaking
    bool shared_memory = false;  // the daemon's default transport; off, audio goes through the socket
};

// A desktop's sound server: 48 kHz stereo float over shared memory, a quiet room's noise.
inline PulseRoom desktop_room(int noise_seconds) {
    return {.rate = 48000,
            .channels = 2,
            .float_samples = true,
            .noise_seconds = noise_seconds,
            .noise_peak = 100,
            .shared_memory = true};
}

class PrivatePulse {
public:
    explicit PrivatePulse(const std::filesystem::path& dir, PulseRoom room = {})
        : dir_(dir), socket_(dir / "native"), room_(room) {
        std::ofstream(dir / "default.pa")
            << "load-module module-native-protocol-unix socket=" << socket_.string() << " auth-anonymous=1\n"
            << "load-module module-null-sink sink_name=kestan_out" << (room.float_samples ? " format=float32le" : "")
            << " rate=" << room.rate << " channels=" << room.channels << "\n"
            << "load-module module-remap-source source_name=kestan_mic "
               "master=kestan_out.monitor\n"
            << "set-default-sink kestan_out\n"
            << "set-default-source kestan_mic\n";
        const std::string d = dir.string();
        env_ = {"HOME=" + d,          "XDG_RUNTIME_DIR=" + d,    "PULSE_RUNTIME_PATH=" + d, "PULSE_STATE_PATH=" + d,
                "PATH=/usr/bin:/bin", "PULSE_SERVER=" + server()};
        // Uniform noise, played as s16le whatever the sink's format.
        {
            std::ofstream f(dir / "noise.raw", std::ios::binary);
            std::vector<std::int16_t> second(static_cast<std::size_t>(room.rate) * room.channels);
            const auto span = static_cast<std::uint32_t>(2 * room.noise_peak + 1);
            std::uint32_t seed = 1;
            for (int s = 0; s < room.noise_seconds; ++s) {
                for (auto& v : second) {
                    seed = seed * 1664525u + 1013904223u;
                    v = static_cast<std::int16_t>(static_cast<int>((seed >> 16) % span) - room.noise_peak);
                }
                f.write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(second.size() * 2));
            }
        }
        start();
    }
    ~PrivatePulse() { halt(); }
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    bool running() const { return why_.empty(); }
    const std::string& why_not() const { return why_; }
    // The value for PULSE_SERVER.
    std::string server() const { return "unix:" + socket_.string(); }

    // The sound server ends and a new one starts on the same socket, with the room's noise from
    // its beginning: what a desktop's restart of its sound server does to its clients.
    bool restart() {
        halt();
        std::error_code ec;
        std::filesystem::remove(socket_, ec);
        why_.clear();
        start();
        return running();
    }

    // Runs pactl against this server and waits for it; false when it failed.
    bool pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = spawn(argv, "/dev/null");
        if (pid < 0) return false;
        int status = 0;
        if (!reaped(pid, std::chrono::seconds(30), status)) {
            end(pid);
            return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Plays a sound file into the sink and waits until it has played; false when paplay failed or
    // had not ended after `limit` (it is killed then).
    bool play(const std::filesystem::path& file, std::chrono::seconds limit = std::chrono::seconds(120)) const {
        const pid_t pid = spawn({"paplay", "--device=kestan_out", file.string()}, "/dev/null");
        if (pid < 0) return false;
        int status = 0;
        if (!reaped(pid, limit, status)) {
            end(pid);
            return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    void start() {
        namespace fs = std::filesystem;
        using namespace std::chrono_literals;
        daemon_ =
            spawn({"pulseaudio", "-n", "-F", (dir_ / "default.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                   "--use-pid-file=no", room_.shared_memory ? "--disable-shm=0" : "--disable-shm=1",
                   "--log-target=file:" + (dir_ / "daemon.log").string()},
                  "/dev/null");
        if (daemon_ < 0) {
            why_ = "pulseaudio cannot be started";
            return;
        }
        for (int i = 0; i < 100 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(50ms);
        if (!fs::exists(socket_)) {
            why_ = "pulseaudio did not open its socket within 5 s (see " + (dir_ / "daemon.log").string() + ")";
            return;
        }
        noise_ = spawn(
            {"pacat", "--playback", "--device=kestan_out", "--format=s16le", "--rate=" + std::to_string(room_.rate),
             "--channels=" + std::to_string(room_.channels), "--raw", "--latency-msec=200"},
            dir_ / "noise.raw");
        if (noise_ < 0) why_ = "pacat cannot be started";
    }
    void halt() {
        end(noise_);
        end(daemon_);
        noise_ = daemon_ = -1;
    }

    pid_t spawn(const std::vector<std::string>& argv_s, const std::filesystem::path& in) const {
        std::vector<std::string> a = argv_s, e = env_;
        std::vector<char*> argv, envp;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        const std::string log = (dir_ / "children.log").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Only these three: a program left running never holds the test's own pipes open.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return -1;
        note_started_program(pid);
        return pid;
    }
    // The watchdog lets go of the group while its leader is still unreaped, so the number is
    // never someone else's by then.
    static bool reaped(pid_t pid, std::chrono::seconds limit, int& status) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            siginfo_t info{};
            const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (r == 0 && info.si_pid == pid) break;
            if (r < 0 && errno != EINTR) {
                forget_started_program(pid);
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        forget_started_program(pid);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return true;
    }
    // Asked to end, then killed after a grace period: a stopping daemon never holds the test.
    static void end(pid_t pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        if (reaped(pid, std::chrono::seconds(10), status)) return;
        ::kill(pid, SIGKILL);
        (void)reaped(pid, std::chrono::seconds(10), status);
    }

    std::filesystem::path dir_;
    std::filesystem::path socket_;
    PulseRoom room_;
    std::vector<std::string> env_;
    pid_t daemon_ = -1;
    pid_t noise_ = -1;
    std::string why_;
};

}  // namespace kestan::testing
