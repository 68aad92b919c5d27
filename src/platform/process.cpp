#include "platform/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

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

std::expected<pid_t, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                        int out_fd, int err_fd, const Pipe* to_close_a, const Pipe* to_close_b) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    for (const Pipe* p : {to_close_a, to_close_b}) {
        if (!p) continue;
        if (p->r >= 0) posix_spawn_file_actions_addclose(&fa, p->r);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The program blocks its exit signals in every thread and children inherit that mask (and
    // any ignored signal): without a clean slate Ctrl+C or a kill would never stop them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::unexpected(errno_text(rc));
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
}  // namespace

std::expected<ProcessResult, std::string> SpawnProcessRunner::run(const std::string& program,
                                                                  const std::vector<std::string>& args) {
    Pipe out, err;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    out.r = fds[0];
    out.w = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    err.r = fds[0];
    err.w = fds[1];
    auto pid = spawn(program, args, out.w, err.w, &out, &err);
    if (!pid) return std::unexpected(pid.error());
    ::close(out.w);
    out.w = -1;
    ::close(err.w);
    err.w = -1;

    // Drain both pipes together so a chatty child never blocks on a full pipe.
    ProcessResult result;
    pollfd pfds[2] = {{out.r, POLLIN, 0}, {err.r, POLLIN, 0}};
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
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                pfds[i].fd = -1;
                --open_count;
            }
        }
    }
    result.exit_code = wait_exit(*pid);
    return result;
}

ProcessRunner& default_process_runner() {
    static SpawnProcessRunner runner;
    return runner;
}

std::expected<void, std::string> open_with_desktop(const std::string& target) {
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0) return std::unexpected(errno_text(errno));
    auto pid = spawn("xdg-open", {target}, devnull, devnull, nullptr, nullptr);
    ::close(devnull);
    if (!pid) return std::unexpected(pid.error());
    // Reap in the background so no zombie is left; the handler's outcome is not ours to judge.
    pid_t p = *pid;
    std::thread([p] { wait_exit(p); }).detach();
    return {};
}

void keep_freed_memory_for_reuse() {
    // Freed memory up to 32 MB at the top of each thread's heap stays; blocks of 8 MB and more
    // still come from and go back to the kernel directly.
    ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

}  // namespace kestan::platform
