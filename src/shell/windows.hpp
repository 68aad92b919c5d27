#pragma once
// The program's windows, one table row each, opened by label with a start-up script of page
// globals; an open label is brought forward instead of opened twice.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/context.hpp"
#include "shell/menu_texts.hpp"

namespace kestan::shell {

// The window the menu bar, the quit question and the pending menu actions go to. It alone keeps
// its frame between runs and hides instead of closing; every other window opens above it.
inline constexpr std::string_view kMainWindow = "main";

struct WindowRow {
    std::string_view label;
    std::string_view page;       // a path inside the embedded pages
    std::string_view title_key;  // of dialog_title, in the UI language; empty: the fixed title "Kestan"
    double width = 0;
    double height = 0;
    bool resizable = false;
};

// The row of one of the program's windows (only their pages may call the bridge); null for any
// other label.
const WindowRow* window_row(std::string_view label);

// "window.__KESTAN_PORT__ = 8000; window.__KESTAN_AI_SERVER_URL__ = \"...\"; ..." (one line). The API
// token global follows the port when there is a token.
std::string build_init_script(std::uint16_t port, const std::string& api_token, const std::string& ai_server_url,
                              std::string_view language_code, const std::optional<std::string>& pending_action);

// Opens the row's window, titled in `lang`, or shows and focuses it when it is open. Only a new
// main window takes the pending action.
std::expected<void, std::string> open_or_focus_window(const ShellContext& ctx, const WindowRow& row, UiLanguage lang,
                                                      const std::optional<std::string>& pending_action = std::nullopt);
// open_or_focus_window for the row of `label`; an error for a label outside the table.
std::expected<void, std::string> open_dialog(const ShellContext& ctx, std::string_view label, UiLanguage lang);

// After a language change: the open dialogs take their titles in it, and the native widgets its
// reading direction.
void apply_language_to_windows(const ShellContext& ctx, UiLanguage lang);
std::expected<void, std::string> open_main_window(const ShellContext& ctx);
void open_templates_window(const ShellContext& ctx, UiLanguage lang);
// Hands a menu action to the main page (opening the main window with it pending when missing).
void show_main_and_dispatch(const ShellContext& ctx, const std::string& action);

// Writes the outer frame of the window when it is the main window; nothing when the shell
// cannot give the frame or the file cannot be written.
void save_main_window_state(Shell& shell, const core::AppDirs& dirs, const std::string& label);
// Attached to every window opened here; only the main window's events do anything: a move or
// resize is saved, a close is refused, saved and turned into hiding.
void handle_window_event(Shell& shell, const core::AppDirs& dirs, WindowEvent& event);

}  // namespace kestan::shell
