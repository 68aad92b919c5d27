#include "app/menu_wiring.hpp"

#include "shell/handlers.hpp"

namespace kestan::app {

std::expected<shell::InstalledMenus, std::string> install_menus_and_tray(const shell::ShellContextHandle& ctx,
                                                                         const api::CurrentUiLanguage& language) {
    shell::MenuClicks clicks{
        [ctx, language](const std::string& id) { shell::handle_app_menu_event(*ctx, language, id); },
        [ctx, language](const shell::TrayItems& items, const std::string& id) {
            shell::handle_tray_menu_event(*ctx, language, items, id);
        }};
    return shell::install_menus_and_tray(*ctx, language, std::move(clicks));
}

}  // namespace kestan::app
