#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"

extern char** environ;

namespace kestan::platform {

namespace {
struct Pipe {
    int r = -1, w = -1;
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
};

// The soft open-file limit the program started with, once raise_open_file_limit has raised it.
std::atomic<bool> g_open_file_limit_raised{false};
std::atomic<rlim_t> g_start_open_file_limit{0};

// Where a program name without a slash is looked for, in order (as execvp does); the child then
// only tries them, since after vfork nothing that allocates may run.
std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    while (true) {
        const auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry is the current folder.
        out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return out;
}

// Makes `from` the child's descriptor `to`; one already in place only loses close-on-exec.
bool move_fd(int from, int to) {
    if (from != to) return ::dup2(from, to) == to;
    const int flags = ::fcntl(to, F_GETFD);
    return flags >= 0 && ::fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// Closes every descriptor above 2 in a child between vfork and exec: whatever this process
// inherited without close-on-exec (from a desktop launcher, a terminal, a test runner) is not
// the started program's to hold. Only system calls, on the stack: nothing that allocates.
void close_inherited_descriptors() {
    if (::close_range(3, ~0U, 0) == 0) return;
    // Kernels before 5.9: the descriptors this process has, read from /proc with the bare call.
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(8) char buf[2048];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
                unsigned short length = 0;
                std::memcpy(&length, buf + at + 16, sizeof length);
                int fd = 0;
                bool number = true;
                for (const char* c = buf + at + 19; *c; ++c) {
                    if (*c < '0' || *c > '9') number = false;
                    fd = fd * 10 + (*c - '0');
                }
                if (number && fd > 2 && fd != dir) ::close(fd);
                at += length;
            }
        }
        ::close(dir);
        return;
    }
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_max, 1 << 20) : 1024;
    for (rlim_t fd = 3; fd < last; ++fd) ::close(static_cast<int>(fd));
}

// in_fd -1: standard input from /dev/null. Started with vfork rather than posix_spawn, which
// has no way to give the program another resource limit than this one's.
std::expected<pid_t, std::string> spawn(const std::string& program, const std::vector<std::string>& args, int in_fd,
                                        int out_fd, int err_fd) {
    const std::vector<std::string> candidates = exec_candidates(program);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The open-file limit raised for the server's connections is not the programs': one that
    // sizes a table by it, or hands a descriptor above 1,023 to select(), expects the usual one.
    std::optional<rlimit> child_limit;
    if (g_open_file_limit_raised.load(std::memory_order_acquire)) {
        rlimit now{};
        if (::getrlimit(RLIMIT_NOFILE, &now) == 0) {
            const rlim_t start = g_start_open_file_limit.load(std::memory_order_relaxed);
            if (start < now.rlim_cur) child_limit = rlimit{start, now.rlim_max};
        }
    }
    // The program blocks its exit signals in every thread and children inherit that mask (and
    // any ignored signal): without a clean slate Ctrl+C or a kill would never stop them. Every
    // signal stays blocked until the child has set its handlers back, so no handler of this
    // process runs in the child, which shares its memory until the exec.
    sigset_t all, none, old;
    sigfillset(&all);
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    volatile int child_error = 0;
    const pid_t pid = ::vfork();
    if (pid == 0) {
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
        if (child_limit) (void)::setrlimit(RLIMIT_NOFILE, &*child_limit);
        bool ok = true;
        if (in_fd >= 0) {
            ok = move_fd(in_fd, 0);
        } else {
            const int null_fd = ::open("/dev/null", O_RDONLY);
            ok = null_fd >= 0 && move_fd(null_fd, 0);
            if (null_fd > 0) ::close(null_fd);
        }
        ok = ok && move_fd(out_fd, 1) && move_fd(err_fd, 2);
        close_inherited_descriptors();
        if (ok) {
            pthread_sigmask(SIG_SETMASK, &none, nullptr);
            int first_refusal = 0;
            for (const auto& candidate : candidates) {
                ::execve(candidate.c_str(), argv.data(), environ);
                // Not there: the next folder. Found but refused: said unless a later one runs.
                if (errno == EACCES && first_refusal == 0) first_refusal = EACCES;
                if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
                    first_refusal = errno;
                    break;
                }
            }
            child_error = first_refusal ? first_refusal : ENOENT;
        } else {
            child_error = errno ? errno : EBADF;
        }
        ::_exit(127);
    }
    const int spawn_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return std::unexpected(errno_text(spawn_errno));
    if (child_error != 0) {
        const int err = child_error;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(errno_text(err));
    }
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

std::expected<void, std::string> make_pipe(Pipe& p) {
    int fds[2];
    // Close-on-exec: a program started by another thread meanwhile must not inherit an end,
    // or a fed program would never see the end of its input.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    p.r = fds[0];
    p.w = fds[1];
    return {};
}

// Reads both pipes together until both are closed, so a chatty child never blocks on a full
// pipe.
void drain(int out_fd, int err_fd, ProcessResult& result, std::atomic<std::uint64_t>* bytes_read = nullptr) {
    pollfd pfds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[8192];
    while (open_count > 0) {
        int n = ::poll(pfds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
            ssize_t got = ::read(pfds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
                if (bytes_read) bytes_read->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                pfds[i].fd = -1;
                --open_count;
            }
        }
    }
}

std::string stall_text(std::chrono::milliseconds limit) {
    return "the program took nothing for " + std::to_string(limit.count()) + " ms and was ended";
}

// CPU time the program has used so far, in clock ticks (utime + stime of /proc/<pid>/stat).
std::optional<unsigned long long> cpu_ticks(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // The name in parentheses may hold spaces: the fields are counted after its end.
    const char* p = std::strrchr(buf, ')');
    if (!p) return std::nullopt;
    unsigned long long utime = 0, stime = 0;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return std::nullopt;
    return utime + stime;
}

// drain() for a program nobody feeds, which must show signs of life: output, or CPU time. One
// that shows neither for the stall limit (stopped, or waiting on something that never comes)
// is ended, and its pipes then close.
bool drain_watched(pid_t pid, int out_fd, int err_fd, ProcessResult& result, std::chrono::milliseconds limit) {
    pollfd pfds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[8192];
    bool stalled = false;
    auto alive_at = std::chrono::steady_clock::now();
    auto ticks = cpu_ticks(pid);
    const int tick_ms = static_cast<int>(std::clamp<long long>(limit.count() / 4, 1, 1000));
    while (open_count > 0) {
        int n = ::poll(pfds, 2, stalled ? -1 : tick_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2 && n > 0; ++i) {
            if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
            ssize_t got = ::read(pfds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
                alive_at = std::chrono::steady_clock::now();
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                pfds[i].fd = -1;
                --open_count;
            }
        }
        if (stalled) continue;
        const auto now = std::chrono::steady_clock::now();
        if (auto t = cpu_ticks(pid); t != ticks) {
            ticks = t;
            alive_at = now;
        }
        if (now - alive_at >= limit) {
            ::kill(pid, SIGKILL);
            stalled = true;
        }
    }
    return stalled;
}

class SpawnedFedProcess final : public FedProcess {
public:
    SpawnedFedProcess(pid_t pid, Pipe&& in, Pipe&& out, Pipe&& err, std::chrono::milliseconds stall_limit)
        : pid_(pid), stall_limit_(stall_limit) {
        in_ = std::exchange(in.w, -1);
        out_ = std::exchange(out.r, -1);
        err_ = std::exchange(err.r, -1);
        // Writes wait in poll, so a program that stops reading is noticed after the limit.
        int flags = ::fcntl(in_, F_GETFL);
        if (flags >= 0) ::fcntl(in_, F_SETFL, flags | O_NONBLOCK);
        drainer_ = std::thread([this] {
            drain(out_, err_, result_, &drained_bytes_);
            std::lock_guard g(drain_mu_);
            drained_ = true;
            drain_cv_.notify_all();
        });
    }
    ~SpawnedFedProcess() override {
        if (done_) return;
        ::kill(pid_, SIGKILL);
        (void)finish();
    }

    std::expected<void, std::string> write(std::span<const char> data) override {
        if (in_ < 0) return std::unexpected(std::string("input already closed"));
        if (stalled_) return std::unexpected(stall_text());
        // A program that went away turns the write into SIGPIPE, which would end this process:
        // held back in this thread, the write fails with EPIPE instead.
        sigset_t pipe_set, old;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
        int failed = 0;
        const char* p = data.data();
        std::size_t left = data.size();
        auto progress_at = std::chrono::steady_clock::now();
        while (left > 0) {
            ssize_t n = ::write(in_, p, left);
            if (n > 0) {
                p += n;
                left -= static_cast<std::size_t>(n);
                progress_at = std::chrono::steady_clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                failed = errno;
                break;
            }
            const auto waited = std::chrono::steady_clock::now() - progress_at;
            if (waited >= stall_limit_) {
                // Stopped or hung: it is ended, and the caller fails as for a program that died.
                ::kill(pid_, SIGKILL);
                stalled_ = true;
                break;
            }
            pollfd pfd{in_, POLLOUT, 0};
            const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(stall_limit_ - waited).count();
            if (::poll(&pfd, 1, static_cast<int>(std::min<long long>(left_ms, 1 << 30))) < 0 && errno != EINTR) {
                failed = errno;
                break;
            }
        }
        if (failed == EPIPE) {
            timespec now{0, 0};
            while (::sigtimedwait(&pipe_set, nullptr, &now) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (stalled_) return std::unexpected(stall_text());
        if (failed) return std::unexpected(errno_text(failed));
        return {};
    }

    ProcessResult finish() override {
        if (done_) return result_;
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        {
            // Its output is drained until it ends; one that neither ends nor writes within the
            // limit is wedged.
            std::unique_lock lk(drain_mu_);
            std::uint64_t seen = drained_bytes_.load();
            while (!drain_cv_.wait_for(lk, stall_limit_, [&] { return drained_; })) {
                const std::uint64_t now_seen = drained_bytes_.load();
                if (now_seen == seen) {
                    ::kill(pid_, SIGKILL);
                    stalled_ = true;
                    break;
                }
                seen = now_seen;
            }
        }
        if (drainer_.joinable()) drainer_.join();
        ::close(out_);
        ::close(err_);
        result_.exit_code = wait_exit(pid_);
        if (stalled_) result_.err += stall_text();
        done_ = true;
        return result_;
    }

private:
    std::string stall_text() const { return platform::stall_text(stall_limit_); }

    pid_t pid_;
    std::chrono::milliseconds stall_limit_;
    int in_ = -1, out_ = -1, err_ = -1;
    std::thread drainer_;
    ProcessResult result_;
    std::mutex drain_mu_;
    std::condition_variable drain_cv_;
    bool drained_ = false;
    std::atomic<std::uint64_t> drained_bytes_{0};  // output read so far: signs of life
    bool stalled_ = false;
    bool done_ = false;
};

}  // namespace

std::expected<std::unique_ptr<FedProcess>, std::string> ProcessRunner::start_fed(const std::string& program,
                                                                                 const std::vector<std::string>&) {
    return std::unexpected(program + ": this runner cannot feed a program's standard input");
}

std::expected<ProcessResult, std::string> SpawnProcessRunner::run(const std::string& program,
                                                                  const std::vector<std::string>& args) {
    Pipe out, err;
    if (auto r = make_pipe(out); !r) return std::unexpected(r.error());
    if (auto r = make_pipe(err); !r) return std::unexpected(r.error());
    auto pid = spawn(program, args, -1, out.w, err.w);
    if (!pid) return std::unexpected(pid.error());
    ::close(out.w);
    out.w = -1;
    ::close(err.w);
    err.w = -1;
    ProcessResult result;
    const bool stalled = drain_watched(*pid, out.r, err.r, result, stall_limit_);
    result.exit_code = wait_exit(*pid);
    if (stalled) result.err += stall_text(stall_limit_);
    return result;
}

std::expected<std::unique_ptr<FedProcess>, std::string> SpawnProcessRunner::start_fed(
    const std::string& program, const std::vector<std::string>& args) {
    Pipe in, out, err;
    if (auto r = make_pipe(in); !r) return std::unexpected(r.error());
    // A program that drains a small pipe waits for this one to be scheduled again every few
    // milliseconds; on a busy machine those waits add up to more than its own work. The
    // largest size an unprivileged process may set (1 MB by default), when it may.
    ::fcntl(in.w, F_SETPIPE_SZ, 1 << 20);
    if (auto r = make_pipe(out); !r) return std::unexpected(r.error());
    if (auto r = make_pipe(err); !r) return std::unexpected(r.error());
    auto pid = spawn(program, args, in.r, out.w, err.w);
    if (!pid) return std::unexpected(pid.error());
    ::close(in.r);
    in.r = -1;
    ::close(out.w);
    out.w = -1;
    ::close(err.w);
    err.w = -1;
    return std::make_unique<SpawnedFedProcess>(*pid, std::move(in), std::move(out), std::move(err), stall_limit_);
}

ProcessRunner& default_process_runner() {
    static SpawnProcessRunner runner;
    return runner;
}

std::expected<void, std::string> open_with_desktop(const std::string& target) {
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0) return std::unexpected(errno_text(errno));
    auto pid = spawn("xdg-open", {target}, -1, devnull, devnull);
    ::close(devnull);
    if (!pid) return std::unexpected(pid.error());
    // Reap in the background so no zombie is left; the handler's outcome is not ours to judge.
    pid_t p = *pid;
    std::thread([p] { wait_exit(p); }).detach();
    return {};
}

void run_thread_in_background() {
    // The idle scheduling class runs the thread only when nothing else wants the processor; a
    // kernel without it still gets the lowest priority.
    sched_param none{};
    if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none) != 0)
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    // The idle I/O class: its reads wait while anyone else reads or writes the disk.
    constexpr int kWhoThread = 1;  // IOPRIO_WHO_PROCESS with a thread id
    constexpr int kIdleClass = 3;  // IOPRIO_CLASS_IDLE
    (void)::syscall(SYS_ioprio_set, kWhoThread, static_cast<int>(::gettid()), kIdleClass << 13);
}

void keep_freed_memory_for_reuse() {
    // Freed memory up to 32 MB at the top of each thread's heap stays; blocks of 8 MB and more
    // still come from and go back to the kernel directly.
    ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

void raise_open_file_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    const rlim_t start = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    // Only the first raise knows the limit the program started with.
    if (!g_open_file_limit_raised.load(std::memory_order_acquire)) {
        g_start_open_file_limit.store(start, std::memory_order_relaxed);
        g_open_file_limit_raised.store(true, std::memory_order_release);
    }
}

}  // namespace kestan::platform
