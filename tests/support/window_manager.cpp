#include "support/window_manager.hpp"

#include "support/desktop_session.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kestan::testing {

namespace {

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

}  // namespace

std::string x11_command(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

WindowManager::WindowManager() {
    pid_ = spawn_tied({"openbox", "--sm-disable"});
    if (pid_ < 0) {
        failure_ = "openbox could not be started";
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + kDesktopWait;
    while (std::chrono::steady_clock::now() < deadline) {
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
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failure_ = "openbox did not announce itself on the root window (_NET_SUPPORTING_WM_CHECK) within " +
               std::to_string(kDesktopWait.count()) + " s";
}

WindowManager::~WindowManager() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The next manager, or none, must not see this one's announcement.
    for (int i = 0; i < 100 && manager_announced(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace kestan::testing
