#pragma once
// A private desktop for tests: an Xvfb display and a D-Bus session bus of their own, started
// on first use and stopped when the test program ends. DISPLAY and DBUS_SESSION_BUS_ADDRESS
// point at them from then on.
#include <string>

namespace kestan::testing {

struct DesktopSession {
    std::string display;      // ":N"
    std::string bus_address;  // "unix:path=..."
};

// Starts both once per process; fails the calling test when either cannot be started.
const DesktopSession& desktop_session();

}  // namespace kestan::testing
