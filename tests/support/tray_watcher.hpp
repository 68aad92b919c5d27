#pragma once
// A stand-in for the desktop's tray host on a private D-Bus session: it owns the
// StatusNotifierWatcher name, records which items register, and reads and clicks their menus
// as a panel would.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestan::testing {

struct TrayItemAddress {
    std::string bus_name;     // the item's unique connection name
    std::string object_path;  // e.g. /org/ayatana/NotificationItem/kestan_main
};

struct TrayMenuEntry {
    int id = 0;
    std::string label;
    std::string toggle_type;  // "checkmark" or ""
    int toggle_state = -1;
};

class TrayWatcher {
public:
    // Connects to the session bus named by DBUS_SESSION_BUS_ADDRESS and takes the watcher name.
    TrayWatcher();
    ~TrayWatcher();
    TrayWatcher(const TrayWatcher&) = delete;
    TrayWatcher& operator=(const TrayWatcher&) = delete;

    bool ready() const;
    // The first item that registers, waited for up to `limit`.
    std::optional<TrayItemAddress> wait_for_item(std::chrono::milliseconds limit);
    // A string property of the item (Title, IconName, Status, Id, ...); none when unreadable.
    std::optional<std::string> item_string(const TrayItemAddress& item, const std::string& property);
    // The flattened entries of the item's menu, in order.
    std::vector<TrayMenuEntry> menu(const TrayItemAddress& item);
    // Clicks the menu entry as a panel does.
    bool click(const TrayItemAddress& item, int entry_id);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestan::testing
