#pragma once
// A private desktop for tests: an Xvfb display and a D-Bus session bus of their own, started
// on first use and stopped when the test program ends. DISPLAY and DBUS_SESSION_BUS_ADDRESS
// point at them from then on.
#include <sys/types.h>

#include <string>
#include <vector>

namespace kestan::testing {

struct DesktopSession {
    std::string display;      // ":N"
    std::string bus_address;  // "unix:path=..."
};

// Starts both once per process; fails the calling test when either cannot be started.
const DesktopSession& desktop_session();

// Starts `args` (searched on the path) as a child that dies with this process, so a crashed test
// leaves no helper behind: /dev/null for its standard streams, `report_fd` (when given) as its
// fd 3, and `env` ("NAME=value") added to its environment.
pid_t spawn_tied(std::vector<std::string> args, int report_fd = -1, const std::vector<std::string>& env = {});

// Starts a helper that reports one line on its fd 3 (a display number, a bus address) and returns
// that line; empty when none came within 15 s.
std::string spawn_reporting(std::vector<std::string> args, pid_t* pid);

}  // namespace kestan::testing
