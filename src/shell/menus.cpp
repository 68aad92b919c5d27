#include "shell/menus.hpp"

#include "core/lifecycle.hpp"
#include "core/text.hpp"
#include "shell/app_icon.hpp"
#include "shell/handlers.hpp"

#include "kestan_source_revision.h"
#ifndef KESTAN_BUILD_NUMBER
#define KESTAN_BUILD_NUMBER ""
#endif

namespace kestan::shell {

namespace {

std::string s(std::string_view v) { return std::string(v); }

}  // namespace

std::string about_version_text(std::string_view version, std::string_view build_number, std::string_view revision) {
    std::string out = "Version " + s(version);
    std::string_view head = build_number.substr(0, build_number.find('-'));
    std::string date = core::trim_copy(head);
    if (date.size() > 7) {
        out += " · " + date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
    }
    if (!revision.empty()) out += " · " + s(revision);
    return out;
}

AboutMetadata about_metadata() {
    return {"Kestan", about_version_text(core::kAppVersion, KESTAN_BUILD_NUMBER, KESTAN_SOURCE_REVISION)};
}

AppMenu build_app_menu(UiLanguage lang, RecorderState state, bool voice_guard) {
    auto T = [&](std::string_view k) { return s(menu_label(lang, k)); };
    auto L = [&](std::string_view k) { return s(menu_item_label(lang, k)); };
    auto marks = language_check_flags(lang);
    AppMenuHandles h;

    h.quit = MenuItem::item("app_quit", T("quit"), "CmdOrCtrl+Q");
    h.open_main = MenuItem::item("app_open_main", L("open_main"), "CmdOrCtrl+O");
    h.about = MenuItem::about(T("about"), about_metadata());
    h.open_recordings = MenuItem::item("app_open_recordings", L("open_recordings"));
    h.open_feedback = MenuItem::item("app_open_feedback", L("open_feedback"));
    h.export_error_log = MenuItem::item("app_export_error_log", T("export_error_log"));
    auto app_sub = MenuItem::submenu("Kestan", {h.about, MenuItem::separator(), h.open_main, MenuItem::separator(),
                                                h.open_recordings, h.export_error_log, h.open_feedback,
                                                MenuItem::separator(), h.quit});

    h.import_audio = MenuItem::item("app_import_audio", T("import_audio"), "CmdOrCtrl+I");
    h.export_audio = MenuItem::item("app_export_audio", T("export_audio"), "CmdOrCtrl+E");
    h.file_open_recordings = MenuItem::item("app_file_open_recordings", L("open_recordings"));
    h.file_menu = MenuItem::submenu(T("file"), {h.import_audio, h.export_audio, h.file_open_recordings});

    h.toggle_listening = MenuItem::item("app_toggle_listening", s(listen_toggle_label(lang, state)), "CmdOrCtrl+L");
    h.manual_start = MenuItem::item("app_manual_start", s(manual_toggle_label(lang, state)), "CmdOrCtrl+Shift+R");
    h.controls_menu = MenuItem::submenu(T("controls"), {h.toggle_listening, h.manual_start});

    h.open_silence = MenuItem::item("app_open_silence", L("open_silence"));
    h.open_sensitivity = MenuItem::item("app_open_sensitivity", L("open_sensitivity"));
    h.voice_guard = MenuItem::check("app_toggle_voice_guard", L("voice_guard"), voice_guard);
    h.open_hotwords = MenuItem::item("app_open_hotwords", L("open_hotwords"));
    h.open_templates = MenuItem::item("app_open_analysis_templates", L("open_templates"));
    h.open_retention = MenuItem::item("app_open_retention", L("open_retention"));
    h.open_voice_profile = MenuItem::item("app_open_voice_profile", L("open_voice_profile"));
    h.open_theme = MenuItem::item("app_open_theme", L("open_theme"));
    h.settings_menu = MenuItem::submenu(T("settings"), {h.open_silence, h.open_sensitivity, h.voice_guard,
                                                        h.open_hotwords, h.open_templates, h.open_retention,
                                                        h.open_voice_profile, h.open_theme});

    h.lang_zh = MenuItem::check("app_set_lang_zh_cn", L("language_zh"), marks[0]);
    h.lang_en = MenuItem::check("app_set_lang_en", L("language_en"), marks[1]);
    h.lang_ar = MenuItem::check("app_set_lang_ar", L("language_ar"), marks[2]);
    h.language_menu = MenuItem::submenu(T("language"), {h.lang_zh, h.lang_en, h.lang_ar});

    auto menu = std::make_shared<Menu>();
    menu->items = {app_sub, h.file_menu, h.controls_menu, h.settings_menu, h.language_menu};
    return {menu, h};
}

TrayMenu build_tray_menu(UiLanguage lang, bool voice_guard) {
    auto L = [&](std::string_view k) { return s(menu_item_label(lang, k)); };
    auto marks = language_check_flags(lang);
    auto t = std::make_shared<TrayItems>();
    // The toggles start with their "start" texts; the refresher's first pass sets the real ones.
    t->toggle_listening = MenuItem::item("toggle_listening", L("start"));
    t->manual_start = MenuItem::item("manual_start", L("manual_start"));
    t->open_silence = MenuItem::item("open_silence", L("open_silence"));
    t->open_sensitivity = MenuItem::item("open_sensitivity", L("open_sensitivity"));
    t->voice_guard = MenuItem::check("toggle_voice_guard", L("voice_guard"), voice_guard);
    t->open_hotwords = MenuItem::item("open_hotwords", L("open_hotwords"));
    t->open_analysis_templates = MenuItem::item("open_analysis_templates", L("open_templates"));
    t->open_retention = MenuItem::item("open_retention", L("open_retention"));
    t->open_voice_profile = MenuItem::item("open_voice_profile", L("open_voice_profile"));
    t->open_theme = MenuItem::item("open_theme", L("open_theme"));
    t->lang_zh = MenuItem::check("set_lang_zh_cn", L("language_zh"), marks[0]);
    t->lang_en = MenuItem::check("set_lang_en", L("language_en"), marks[1]);
    t->lang_ar = MenuItem::check("set_lang_ar", L("language_ar"), marks[2]);
    t->language_submenu = MenuItem::submenu(L("language"), {t->lang_zh, t->lang_en, t->lang_ar});
    t->open_main = MenuItem::item("open_main", L("open_main"));
    t->open_recordings = MenuItem::item("open_recordings", L("open_recordings"));
    t->open_feedback = MenuItem::item("open_feedback", L("open_feedback"));
    t->quit = MenuItem::item("quit", L("quit"));

    auto menu = std::make_shared<Menu>();
    menu->items = {t->toggle_listening,   t->manual_start,   MenuItem::separator(), t->open_silence,
                   t->open_sensitivity,   t->voice_guard,    t->open_hotwords,      t->open_analysis_templates,
                   t->open_retention,     t->open_voice_profile, t->open_theme,     t->language_submenu,
                   MenuItem::separator(), t->open_main,      t->open_recordings,    t->open_feedback,
                   MenuItem::separator(), t->quit};
    return {menu, t};
}

std::expected<InstalledMenus, std::string> install_menus_and_tray(const ShellContextHandle& ctx,
                                                                  const api::CurrentUiLanguage& language) {
    Shell& shell = *ctx->shell;
    const auto& rec = *ctx->state->recorder;
    UiLanguage lang = core::ui_language(*ctx->dirs);
    AppMenu app = build_app_menu(lang, rec.get_recorder_state(), rec.get_voice_guard_enabled());
    if (!shell.has_window("main")) return std::unexpected("main window missing for native menu");
    if (auto r = shell.set_window_menu("main", app.menu); !r) return std::unexpected(r.error());
    shell.add_menu_listener([ctx, language](const std::string& id) { handle_app_menu_event(*ctx, language, id); });

    TrayMenu tray = build_tray_menu(language->get(), rec.get_voice_guard_enabled());
    auto items = tray.items;
    TrayIconOptions options{"main",
                      std::string(app_icon_png()),
                      "◉",
                      "Kestan",
                      tray.menu,
                      true,
                      [ctx, language, items](const std::string& id) {
                          handle_tray_menu_event(*ctx, language, *items, id);
                      }};
    if (auto t = shell.create_tray(std::move(options)); !t) return std::unexpected(t.error());
    return InstalledMenus{app.handles, items};
}

}  // namespace kestan::shell
