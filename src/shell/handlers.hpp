#pragma once
// What a click on an item of the application menu or the tray does. Both handlers receive
// every click of both menus and act only on the ids of their own menu's rows.
#include <expected>
#include <string>

#include "api/app_state.hpp"
#include "shell/context.hpp"
#include "shell/menus.hpp"

namespace kestan::shell {

void handle_app_menu_event(const ShellContext& ctx, const api::CurrentUiLanguage& language, const std::string& id);
void handle_tray_menu_event(const ShellContext& ctx, const api::CurrentUiLanguage& language, const TrayItems& items,
                            const std::string& id);

// Manual recording: ends a running recording, else makes sure listening runs and asks for one.
void toggle_manual_recording(const ShellContext& ctx);
// Stores the ui-prefs key "language" as "zh-CN", "en" or "ar".
std::expected<void, std::string> save_ui_language(const core::AppDirs& dirs, UiLanguage lang);
// Sends "set-language" with the code to every window.
std::expected<void, std::string> emit_set_language(Shell& shell, const std::string& code);

}  // namespace kestan::shell
