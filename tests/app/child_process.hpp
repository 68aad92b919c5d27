#pragma once
// Runs the built kestan program as a child with its own environment and reads its output.
#include <sys/file.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/case_watchdog.hpp"

namespace kestan::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a program a test leaves running gets to end on SIGTERM before it is killed.
inline constexpr std::chrono::seconds kProgramGrace{10};

// The program beside this test binary's build folder: <build>/src/app/kestan, or the one
// KESTAN_TEST_PROGRAM names (figures of another build from the same tests).
inline fs::path kestan_binary() {
    if (const char* other = std::getenv("KESTAN_TEST_PROGRAM"); other && *other) return other;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "app" / "kestan";
}

// The program leads a process group of its own, so what it starts (an encoder) is ended with it.
class Child {
public:
    // `args` follow the program's name (a wrapper such as prlimit names the program there).
    Child(const fs::path& program, const std::map<std::string, std::string>& env,
          const std::vector<std::string>& args = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> kv;
        for (const auto& [k, v] : env) kv.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : kv) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string prog = program.string();
        std::vector<std::string> words = args;
        std::vector<char*> argv{prog.data()};
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid_, prog.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (pid_ > 0) kestan::testing::note_started_program(pid_);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // A program still running when its test ends (a failed assertion returned early) is asked to
    // end, then killed with its group after the grace period; the test never waits on it longer.
    ~Child() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(-pid_, SIGTERM);
            if (!wait(kProgramGrace)) {
                ::kill(-pid_, SIGKILL);
                if (!wait(kProgramGrace))
                    std::fprintf(stderr, "[test] program %d did not end even when killed\n", static_cast<int>(pid_));
            }
        }
        if (pid_ > 0) kestan::testing::forget_started_program(pid_);
        ::close(out_);
        ::close(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int sig) { ::kill(pid_, sig); }

    // Reads output until `done` holds for (stdout, stderr), both outputs end, or the time is up.
    bool read_until(const std::function<bool(const std::string&, const std::string&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(out, err)) {
            if (closed_[0] && closed_[1]) return false;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fds[2] = {{closed_[0] ? -1 : out_, POLLIN, 0}, {closed_[1] ? -1 : err_, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (closed_[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
                } else {
                    closed_[i] = true;
                }
            }
        }
        return true;
    }
    bool wait_stdout(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        kestan::testing::WaitingFor waiting("\"" + text + "\" on the program's standard output");
        return read_until([&](const std::string& o, const std::string&) { return o.find(text) != std::string::npos; },
                          limit);
    }
    bool wait_stderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        kestan::testing::WaitingFor waiting("\"" + text + "\" on the program's standard error");
        return read_until([&](const std::string&, const std::string& e) { return e.find(text) != std::string::npos; },
                          limit);
    }

    // Waits for the program to end (reading its output meanwhile); its exit code, -signal
    // when a signal ended it, none after the time limit.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (exit_code_) return exit_code_;
        kestan::testing::WaitingFor waiting("the end of program " + std::to_string(pid_));
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                read_until([](const std::string&, const std::string&) { return false; }, std::chrono::milliseconds(50));
                return exit_code_;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            read_until([](const std::string&, const std::string&) { return false; }, std::chrono::milliseconds(20));
        }
    }

    std::string out;
    std::string err;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::optional<int> exit_code_;
    bool closed_[2] = {false, false};
};

// One request on a fresh connection; the whole answer. A body goes with its content type.
inline std::string http_call(const char* method, std::uint16_t port, const std::string& path, const std::string& token,
                             const std::string& body = {}, const std::string& content_type = "application/json") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connect to a full backlog waits for the send limit, an answer that does not come for the
    // receive limit.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nX-Kestan-Token: " + token + "\r\n";
        if (!body.empty()) req += "Content-Type: " + content_type + "\r\n";
        req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)::write(fd, req.data(), req.size());
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// An answer's status (0 when there is no whole head) and body.
struct HttpAnswer {
    int status = 0;
    std::string body;
};

inline HttpAnswer parse_http_answer(const std::string& raw) {
    HttpAnswer out;
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return out;
    out.status = std::stoi(raw.substr(9, 3));
    out.body = raw.substr(head_end + 4);
    return out;
}

// Tests that use the fixed local port range take this lock, so they never race each other, also
// across test runs on one machine; another fixed port takes a lock file of its own. The holder
// writes who it is into the file; a wait that runs out throws (failing the case) naming the holder.
// Within one CTest run the cases take the range in turn anyway, so the wait is for another run's
// case at most.
inline constexpr std::chrono::seconds kPortLockWait{600};

class PortRangeLock {
public:
    explicit PortRangeLock(const char* path = "/tmp/kestan-app-tests-port-range.lock",
                           std::chrono::seconds limit = kPortLockWait) {
        kestan::testing::WaitingFor waiting(std::string("the lock ") + path);
        // A blocking flock waits its turn among the other waiters (a polling one would lose it to
        // them every time); it runs on a thread of its own, which lets go of a lock that comes after
        // the wait was given up.
        auto wait = std::make_shared<Wait>();
        wait->fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (wait->fd < 0) throw std::runtime_error(std::string("cannot open the lock file ") + path);
        std::thread([wait] {
            while (::flock(wait->fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            std::lock_guard lock(wait->mu);
            if (wait->given_up) {
                ::close(wait->fd);
                return;
            }
            wait->taken = true;
            wait->changed.notify_all();
        }).detach();
        auto holder = [&] {
            char buf[256];
            const ssize_t n = ::pread(wait->fd, buf, sizeof buf, 0);
            return n > 0 ? std::string(buf, static_cast<std::size_t>(n))
                         : std::string("a holder that did not say who it is");
        };
        const auto asked = std::chrono::steady_clock::now();
        std::unique_lock lock(wait->mu);
        if (!wait->changed.wait_for(lock, limit, [&] { return wait->taken; })) {
            wait->given_up = true;
            throw std::runtime_error(std::string("the lock ") + path + " was still held after " +
                                     std::to_string(limit.count()) + " s, by " + holder());
        }
        fd_ = wait->fd;
        // A case's time includes this wait: a long one is told, with the one it waited for.
        if (const auto waited = std::chrono::steady_clock::now() - asked; waited > 5s)
            std::fprintf(stderr, "[test] waited %.0f s for the lock %s, last held by %s\n",
                         std::chrono::duration<double>(waited).count(), path, holder().c_str());
        const std::time_t now = std::time(nullptr);
        char since[32] = "";
        std::strftime(since, sizeof since, "%H:%M:%S", std::localtime(&now));
        const std::string me =
            "process " + std::to_string(::getpid()) + " (" + kestan::testing::current_case_name() + ") since " + since;
        if (::ftruncate(fd_, 0) == 0) (void)::pwrite(fd_, me.data(), me.size(), 0);
    }
    ~PortRangeLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    PortRangeLock(const PortRangeLock&) = delete;
    PortRangeLock& operator=(const PortRangeLock&) = delete;

private:
    struct Wait {
        std::mutex mu;
        std::condition_variable changed;
        int fd = -1;
        bool taken = false;
        bool given_up = false;
    };

    int fd_ = -1;
};

}  // namespace kestan::app::testing
