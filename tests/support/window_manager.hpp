#pragma once
// A real window manager (openbox) on the test display, for the faults that only show when
// windows get frames, placement and focus rules: started by the constructor, stopped by the
// destructor. The display must be up (desktop_session()).
#include <sys/types.h>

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

// What an X11 command prints on the test display, trailing blanks cut.
std::string x11_command(const std::string& command);

}  // namespace kestan::testing
