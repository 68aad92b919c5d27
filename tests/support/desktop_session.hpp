#pragma once
// A private desktop for tests: an Xvfb display and a D-Bus session bus of their own, started
// on first use and stopped when the test program ends. DISPLAY and DBUS_SESSION_BUS_ADDRESS
// point at them from then on.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestan::testing {

// How long a desktop test waits for what should come (a display, a bus, a window manager, a
// tray item, a window, a state): long enough for a loaded two-core machine. Polled, so a quick
// machine waits no longer than it takes.
inline constexpr std::chrono::seconds kDesktopWait{60};

struct DesktopSession {
    std::string display;      // ":N"
    std::string bus_address;  // "unix:path=..."
};

// Starts both once per process; throws, saying what did not come, when either cannot be started.
const DesktopSession& desktop_session();

// Starts `args` (searched on the path) as a child that dies with this process, so a crashed test
// leaves no helper behind: /dev/null for its standard streams, `report_fd` (when given) as its
// fd 3, and `env` ("NAME=value") added to its environment.
pid_t spawn_tied(std::vector<std::string> args, int report_fd = -1, const std::vector<std::string>& env = {});

// Starts a helper that reports one line on its fd 3 (a display number, a bus address) and returns
// that line; empty when none came within kDesktopWait, or the helper ended first (`why` then says
// which).
std::string spawn_reporting(std::vector<std::string> args, pid_t* pid, std::string* why = nullptr);

}  // namespace kestan::testing
