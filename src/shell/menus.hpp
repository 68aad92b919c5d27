#pragma once
// The application menu of the main window and the tray with its menu: every item, id, text,
// accelerator and initial mark, and the handles the handlers and the refresher keep.
#include <expected>
#include <memory>
#include <string>

#include "api/app_state.hpp"
#include "shell/context.hpp"
#include "shell/menu_texts.hpp"

namespace kestan::shell {

// The 18 tray entries that carry text, in this order.
struct TrayItems {
    MenuItemHandle manual_start, toggle_listening, open_silence, open_sensitivity, voice_guard, open_hotwords,
        open_analysis_templates, open_retention, open_voice_profile, open_feedback, open_theme, open_main,
        open_recordings, lang_zh, lang_en, lang_ar, language_submenu, quit;
};

// The application menu's handles the refresher relabels: the four titled submenus and every
// item but the first submenu itself (26).
struct AppMenuHandles {
    MenuItemHandle file_menu, controls_menu, settings_menu, language_menu;
    MenuItemHandle about, open_main, open_recordings, export_error_log, open_feedback, quit;
    MenuItemHandle import_audio, export_audio, file_open_recordings;
    MenuItemHandle toggle_listening, manual_start;
    MenuItemHandle open_silence, open_sensitivity, voice_guard, open_hotwords, open_templates, open_retention,
        open_voice_profile, open_theme;
    MenuItemHandle lang_zh, lang_en, lang_ar;
};

struct AppMenu {
    std::shared_ptr<Menu> menu;  // five submenus: "Kestan", File, Controls, Settings, Language
    AppMenuHandles handles;
};

struct TrayMenu {
    std::shared_ptr<Menu> menu;  // 18 entries
    std::shared_ptr<const TrayItems> items;
};

// "Version 1.1.4 · <date> · <revision>", each tail part only when present.
std::string about_version_text(std::string_view version, std::string_view build_number, std::string_view revision);
AboutMetadata about_metadata();

AppMenu build_app_menu(UiLanguage lang, RecorderState state, bool voice_guard);
TrayMenu build_tray_menu(UiLanguage lang, bool voice_guard);

struct InstalledMenus {
    AppMenuHandles app;
    std::shared_ptr<const TrayItems> tray;
};

// Builds the application menu, attaches it to the main window, registers the menu handler,
// builds the tray icon "main" with its menu and handler. Errors end start-up.
std::expected<InstalledMenus, std::string> install_menus_and_tray(const ShellContextHandle& ctx,
                                                                  const api::CurrentUiLanguage& language);

}  // namespace kestan::shell
