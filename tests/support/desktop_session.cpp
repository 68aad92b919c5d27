#include "support/desktop_session.hpp"

#include "support/case_watchdog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kestan::testing {

namespace {

// Reads one line the child writes to `fd` before `deadline`; `ended` tells a closed pipe (the
// child gone) from a deadline passed.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline, bool& complete, bool& ended) {
    std::string line;
    complete = ended = false;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return line;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return line;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = true;
            return line;
        }
        if (c == '\n') {
            complete = true;
            return line;
        }
        line += c;
    }
}

struct Running {
    DesktopSession session;
    pid_t xvfb = -1;
    pid_t bus = -1;
};

Running* start() {
    auto* r = new Running();
    std::string why;
    std::string number = spawn_reporting(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"}, &r->xvfb, &why);
    if (r->xvfb <= 0 || number.empty()) throw std::runtime_error("Xvfb did not report a display number: " + why);
    r->session.display = ":" + number;

    std::string address =
        spawn_reporting({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, &r->bus, &why);
    if (r->bus <= 0 || address.empty()) throw std::runtime_error("dbus-daemon did not report its address: " + why);
    r->session.bus_address = address;

    ::setenv("DISPLAY", r->session.display.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // WebKit's accelerated paths need a GPU this display does not have.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    return r;
}

Running* g_running = nullptr;

}  // namespace

pid_t spawn_tied(std::vector<std::string> args, int report_fd, const std::vector<std::string>& env) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (report_fd >= 0) ::dup2(report_fd, 3);
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

std::string spawn_reporting(std::vector<std::string> args, pid_t* pid, std::string* why) {
    const std::string name = args.empty() ? std::string() : args.front();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (why) *why = "no pipe for its report";
        return {};
    }
    *pid = spawn_tied(std::move(args), fds[1]);
    ::close(fds[1]);
    WaitingFor waiting("a line from " + name + " on its fd 3");
    bool complete = false, ended = false;
    std::string line = read_line(fds[0], std::chrono::steady_clock::now() + kDesktopWait, complete, ended);
    ::close(fds[0]);
    if (complete && !line.empty()) return line;
    if (why) {
        if (ended)
            *why = name + " ended (or closed fd 3) before it reported a line";
        else
            *why = name + " reported no line on fd 3 within " + std::to_string(kDesktopWait.count()) + " s";
    }
    return {};
}

const DesktopSession& desktop_session() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Never stopped by hand: the display and the bus end with this process (their parent-
        // death signal). Stopping the bus first would make GLib raise SIGTERM in this process.
        g_running = start();
    });
    return g_running->session;
}

}  // namespace kestan::testing
