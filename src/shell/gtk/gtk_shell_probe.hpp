#pragma once
// What tests see and do in a GtkShell beyond the shell interface: run scripts in pages, click
// menu items, close windows as a user does, read window states. Only test programs link it.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "shell/gtk/gtk_shell.hpp"

namespace kestan::shell {

class GtkShellProbe {
public:
    explicit GtkShellProbe(GtkShell& shell);

    // Runs an async function body in the window's page (as WebKit's callAsyncJavaScript does:
    // `return await ...` works) and hands its JSON result, or the error text, to `done` on
    // the loop thread.
    void run_page_script(const std::string& label, const std::string& body,
                         std::function<void(std::expected<json, std::string>)> done);
    // The page address a window shows now.
    std::string page_uri(const std::string& label) const;
    // Loads markup into a window as if it came from `base_uri`, past the window's navigation
    // rule (to prove the bridge refuses such a page on its own).
    void load_foreign_html(const std::string& label, const std::string& html, const std::string& base_uri);
    // Activates a menu item by id the way a click does (menu bar or tray).
    bool activate_menu_item(const std::string& id);
    // Closes a window the way its close button does (the close may be refused).
    void close_like_user(const std::string& label);
    bool is_visible(const std::string& label) const;
    // Shown, and its saved frame (if it had one) put back: what a person would see first.
    bool is_settled(const std::string& label) const;
    // Minimised, as the window manager reports it.
    bool is_iconified(const std::string& label) const;
    // The X11 window id of a window, 0 when it has none.
    unsigned long x11_window_id(const std::string& label) const;
    // Writes what a window shows now (its client area) as a PNG file.
    bool save_screenshot(const std::string& label, const std::filesystem::path& png) const;
    // A menu entry's shown text and check mark, by item id.
    std::optional<std::pair<std::string, bool>> menu_item_state(const std::string& id) const;
    // Whether a menu entry reads right to left (its own direction, or the default it follows).
    std::optional<bool> menu_item_right_to_left(const std::string& id) const;
    // A window's title as the window manager is given it.
    std::string window_title(const std::string& label) const;
    // How many page commands reached the handler.
    std::size_t commands_dispatched() const;

private:
    GtkShell::Impl& impl_;
};

}  // namespace kestan::shell
