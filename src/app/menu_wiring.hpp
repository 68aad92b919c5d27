#pragma once
// The application menu and the tray, built by the shell, with their clicks handed to the
// shell's menu handlers.
#include <expected>
#include <string>

#include "api/app_state.hpp"
#include "shell/context.hpp"
#include "shell/menus.hpp"

namespace kestan::app {

// The menu bar on the main window and the tray icon, each click going to its menu's handler.
// Errors end start-up.
std::expected<shell::InstalledMenus, std::string> install_menus_and_tray(const shell::ShellContextHandle& ctx,
                                                                         const api::CurrentUiLanguage& language);

}  // namespace kestan::app
