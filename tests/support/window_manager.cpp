#include "support/window_manager.hpp"

#include "support/case_watchdog.hpp"
#include "support/desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace kestan::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The window-manager check: the root names a window that the running manager keeps and names
// (a manager that ended may leave the root's property behind, never its window).
bool manager_announced() {
    std::string root = x11_command("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null");
    auto at = root.find("window id # ");
    if (at == std::string::npos) return false;
    std::string id = root.substr(at + 12);
    if (id.find_first_not_of("0123456789abcdefx") != std::string::npos) return false;
    return x11_command("xprop -id " + id + " _NET_WM_NAME 2>/dev/null").find("Openbox") != std::string::npos;
}

// Waits up to `limit` for `pid` to end; true once it has been reaped.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool window_shows(const std::string& window) {
    return x11_command("xwininfo -id " + window + " 2>/dev/null").find("Map State: IsViewable") != std::string::npos;
}

bool window_has_focus(const std::string& window) {
    const std::string active = x11_command("xdotool getactivewindow 2>/dev/null");
    return !active.empty() && std::strtoul(active.c_str(), nullptr, 0) == std::strtoul(window.c_str(), nullptr, 0);
}

}  // namespace

std::string x11_command(const std::string& command, std::chrono::seconds limit) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    if (rc != 0) {
        ::close(out[0]);
        return text;
    }
    WaitingFor waiting("the X11 command '" + command + "'");
    const auto deadline = Clock::now() + limit;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Whatever the command left behind goes with it.
    ::kill(-pid, SIGKILL);
    if (!reaped_within(pid, 10s)) std::fprintf(stderr, "[test] '%s' did not end when killed\n", command.c_str());
    if (timed_out)
        std::fprintf(stderr, "[test] '%s' was still running after %lld s and was killed\n", command.c_str(),
                     static_cast<long long>(limit.count()));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string close_by_window_manager(const std::string& window) {
    WaitingFor waiting("window " + window + " to close on alt+F4");
    const auto deadline = Clock::now() + kDesktopWait;
    // Mapped and focused first: a key pressed before then goes to another window or to none.
    while (!(window_shows(window) && window_has_focus(window))) {
        if (Clock::now() >= deadline)
            return window_shows(window) ? "window " + window + " never got the focus"
                                        : "window " + window + " never showed";
        (void)x11_command("xdotool windowactivate " + window + " 2>/dev/null");
        std::this_thread::sleep_for(200ms);
    }
    while (Clock::now() < deadline) {
        (void)x11_command("xdotool key --clearmodifiers alt+F4 2>/dev/null");
        // A close the manager took shows within this time even on a loaded machine; after it the
        // window still showing with the focus means the press passed the manager by.
        const auto pressed = Clock::now();
        while (Clock::now() - pressed < 5s && Clock::now() < deadline) {
            if (!window_shows(window)) return {};
            std::this_thread::sleep_for(100ms);
        }
        if (!window_has_focus(window)) break;
    }
    if (!window_shows(window)) return {};
    return window_has_focus(window) ? "window " + window + " still shows after alt+F4 was pressed for " +
                                          std::to_string(kDesktopWait.count()) + " s"
                                    : "window " + window + " lost the focus and still shows after alt+F4";
}

WindowManager::WindowManager() {
    // The first synthetic key press on a display can pass a running openbox's key bindings by
    // (under load, about one alt+F4 in four went to the window as a plain key); one press before
    // openbox starts, which no window takes, leaves every later one to its bindings.
    (void)x11_command("xdotool key shift 2>/dev/null");
    pid_ = spawn_tied({"openbox", "--sm-disable"});
    if (pid_ < 0) {
        failure_ = "openbox could not be started";
        return;
    }
    WaitingFor waiting("openbox to announce itself on the root window");
    auto deadline = Clock::now() + kDesktopWait;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            failure_ = "openbox ended before it announced itself on the root window";
            return;
        }
        if (manager_announced()) {
            ready_ = true;
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    failure_ = "openbox did not announce itself on the root window (_NET_SUPPORTING_WM_CHECK) within " +
               std::to_string(kDesktopWait.count()) + " s";
}

WindowManager::~WindowManager() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!reaped_within(pid_, 10s)) {
        std::fprintf(stderr, "[test] openbox did not end within 10 s of SIGTERM: killed\n");
        ::kill(pid_, SIGKILL);
        (void)reaped_within(pid_, 10s);
    }
    // The next manager, or none, must not see this one's announcement.
    for (int i = 0; i < 100 && manager_announced(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace kestan::testing
