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

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestan::app::testing {

namespace fs = std::filesystem;

// The program beside this test binary's build folder: <build>/src/app/kestan, or the one
// KESTAN_TEST_PROGRAM names (figures of another build from the same tests).
inline fs::path kestan_binary() {
    if (const char* other = std::getenv("KESTAN_TEST_PROGRAM"); other && *other) return other;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "app" / "kestan";
}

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
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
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
        return read_until([&](const std::string& o, const std::string&) { return o.find(text) != std::string::npos; },
                          limit);
    }
    bool wait_stderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return read_until([&](const std::string&, const std::string& e) { return e.find(text) != std::string::npos; },
                          limit);
    }

    // Waits for the program to end (reading its output meanwhile); its exit code, -signal
    // when a signal ended it, none after the time limit.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (exit_code_) return exit_code_;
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
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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
// across test runs on one machine; another fixed port takes a lock file of its own.
class PortRangeLock {
public:
    explicit PortRangeLock(const char* path = "/tmp/kestan-app-tests-port-range.lock") {
        fd_ = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~PortRangeLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

}  // namespace kestan::app::testing
