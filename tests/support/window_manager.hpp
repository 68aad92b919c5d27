#pragma once
// A real window manager (openbox) on the test display, for the faults that only show when
// windows get frames, placement and focus rules: started by the constructor, stopped by the
// destructor. The display must be up (desktop_session()).
#include <sys/types.h>

#include <chrono>
#include <string>

namespace kestan::testing {

class WindowManager {
public:
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // True once the manager has taken the display (it announces itself on the root window).
    bool ready() const { return ready_; }
    // When not ready: what did not come.
    const std::string& failure() const { return failure_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string failure_;
};

// What an X11 command (a shell command line) prints on the test display, trailing blanks cut; a
// command still running after `limit` is killed with what it started and gives what it printed.
std::string x11_command(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(30));

// Closes a window as a person does, with alt+F4 to the window manager: once the window is mapped
// and has the focus, the keys go; a press the manager did not take (the window still shows and
// still has the focus a while later) is pressed again, until kDesktopWait. Empty once the window
// no longer shows, else what did not come.
std::string close_by_window_manager(const std::string& window);

}  // namespace kestan::testing
