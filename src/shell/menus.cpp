#include "shell/menus.hpp"

#include "core/lifecycle.hpp"
#include "core/text.hpp"
#include "shell/app_icon.hpp"
#include "shell/windows.hpp"

#include "kestan_source_revision.h"
#ifndef KESTAN_BUILD_NUMBER
#define KESTAN_BUILD_NUMBER ""
#endif

namespace kestan::shell {

namespace {

std::string s(std::string_view v) { return std::string(v); }

using A = MenuAction;
using T = MenuText;

constexpr MenuRow submenu(int depth, MenuText text, std::string_view key) {
    return {depth, MenuItemKind::Submenu, {}, text, key, {}, MenuMark::None, A::None, {}};
}
constexpr MenuRow separator(int depth) {
    return {depth, MenuItemKind::Separator, {}, T::Fixed, {}, {}, MenuMark::None, A::None, {}};
}
constexpr MenuRow item(int depth, std::string_view id, MenuText text, std::string_view key, MenuAction action,
                       std::string_view target = {}, std::string_view accelerator = {}) {
    return {depth, MenuItemKind::Item, id, text, key, accelerator, MenuMark::None, action, target};
}
constexpr MenuRow check(int depth, std::string_view id, std::string_view key, MenuMark mark, MenuAction action) {
    return {depth, MenuItemKind::Check, id, T::Item, key, {}, mark, action, {}};
}

// clang-format off
constexpr MenuRow kAppMenu[] = {
    submenu(0, T::Fixed, "Kestan"),
    {1, MenuItemKind::About, {}, T::Title, "about", {}, MenuMark::None, A::None, {}},
    separator(1),
    item(1, "app_open_main",            T::Item,  "open_main",        A::OpenMain,       {}, "CmdOrCtrl+O"),
    separator(1),
    item(1, "app_open_recordings",      T::Item,  "open_recordings",  A::OpenRecordings),
    item(1, "app_export_error_log",     T::Title, "export_error_log", A::ShowMain,       "export-error-log"),
    item(1, "app_open_feedback",        T::Item,  "open_feedback",    A::OpenDialog,     "feedback"),
    separator(1),
    item(1, "app_quit",                 T::Title, "quit",             A::Quit,           {}, "CmdOrCtrl+Q"),
    submenu(0, T::Title, "file"),
    item(1, "app_import_audio",         T::Title, "import_audio",     A::ShowMain,       "import-audio", "CmdOrCtrl+I"),
    item(1, "app_export_audio",         T::Title, "export_audio",     A::ShowMain,       "export-audio", "CmdOrCtrl+E"),
    item(1, "app_file_open_recordings", T::Item,  "open_recordings",  A::OpenRecordings),
    submenu(0, T::Title, "controls"),
    item(1, "app_toggle_listening",     T::ListenToggle, "",          A::ToggleListening, {}, "CmdOrCtrl+L"),
    item(1, "app_manual_start",         T::ManualToggle, "",          A::ManualRecording, {}, "CmdOrCtrl+Shift+R"),
    submenu(0, T::Title, "settings"),
    item(1, "app_open_silence",         T::Item,  "open_silence",     A::OpenDialog,     "silence-settings"),
    item(1, "app_open_sensitivity",     T::Item,  "open_sensitivity", A::OpenDialog,     "sensitivity-settings"),
    check(1, "app_toggle_voice_guard",            "voice_guard",      MenuMark::VoiceGuard, A::ToggleVoiceGuard),
    item(1, "app_open_hotwords",        T::Item,  "open_hotwords",    A::OpenDialog,     "hotwords-settings"),
    item(1, "app_open_analysis_templates", T::Item, "open_templates", A::OpenTemplates),
    item(1, "app_open_retention",       T::Item,  "open_retention",   A::OpenDialog,     "retention-settings"),
    item(1, "app_open_voice_profile",   T::Item,  "open_voice_profile", A::OpenDialog,   "voice-profile"),
    item(1, "app_open_theme",           T::Item,  "open_theme",       A::OpenDialog,     "theme-picker"),
    submenu(0, T::Title, "language"),
    check(1, "app_set_lang_zh_cn",                "language_zh",      MenuMark::Zh,      A::SetLanguage),
    check(1, "app_set_lang_en",                   "language_en",      MenuMark::En,      A::SetLanguage),
    check(1, "app_set_lang_ar",                   "language_ar",      MenuMark::Ar,      A::SetLanguage),
};

constexpr MenuRow kTrayMenu[] = {
    item(0, "toggle_listening",         T::ListenToggle, "",          A::ToggleListening),
    item(0, "manual_start",             T::ManualToggle, "",          A::ManualRecording),
    separator(0),
    item(0, "open_silence",             T::Item,  "open_silence",     A::OpenDialog,     "silence-settings"),
    item(0, "open_sensitivity",         T::Item,  "open_sensitivity", A::OpenDialog,     "sensitivity-settings"),
    check(0, "toggle_voice_guard",                "voice_guard",      MenuMark::VoiceGuard, A::ToggleVoiceGuard),
    item(0, "open_hotwords",            T::Item,  "open_hotwords",    A::OpenDialog,     "hotwords-settings"),
    item(0, "open_analysis_templates",  T::Item,  "open_templates",   A::OpenTemplates),
    item(0, "open_retention",           T::Item,  "open_retention",   A::OpenDialog,     "retention-settings"),
    item(0, "open_voice_profile",       T::Item,  "open_voice_profile", A::OpenDialog,   "voice-profile"),
    item(0, "open_theme",               T::Item,  "open_theme",       A::OpenDialog,     "theme-picker"),
    submenu(0, T::Item, "language"),
    check(1, "set_lang_zh_cn",                    "language_zh",      MenuMark::Zh,      A::SetLanguage),
    check(1, "set_lang_en",                       "language_en",      MenuMark::En,      A::SetLanguage),
    check(1, "set_lang_ar",                       "language_ar",      MenuMark::Ar,      A::SetLanguage),
    separator(0),
    item(0, "open_main",                T::Item,  "open_main",        A::OpenMain),
    item(0, "open_recordings",          T::Item,  "open_recordings",  A::OpenRecordings),
    item(0, "open_feedback",            T::Item,  "open_feedback",    A::OpenDialog,     "feedback"),
    separator(0),
    item(0, "quit",                     T::Item,  "quit",             A::Quit),
};
// clang-format on

// The entries of one level from row `i` on, with their submenus; every entry but the
// separators joins `handles`.
std::vector<MenuItemHandle> build_level(std::span<const MenuRow> rows, std::size_t& i, int depth, UiLanguage lang,
                                        RecorderState state, bool voice_guard, MenuHandles& handles) {
    std::vector<MenuItemHandle> out;
    while (i < rows.size() && rows[i].depth == depth) {
        const MenuRow& row = rows[i++];
        std::string text = menu_row_text(row, lang, state);
        MenuItemHandle m;
        switch (row.kind) {
            case MenuItemKind::Separator: m = MenuItem::separator(); break;
            case MenuItemKind::About: m = MenuItem::about(text, about_metadata()); break;
            case MenuItemKind::Check:
                m = MenuItem::check(s(row.id), text, menu_row_checked(row, lang, voice_guard));
                break;
            case MenuItemKind::Item: m = MenuItem::item(s(row.id), text, s(row.accelerator)); break;
            case MenuItemKind::Submenu:
                m = MenuItem::submenu(text, build_level(rows, i, depth + 1, lang, state, voice_guard, handles));
                break;
        }
        if (row.kind != MenuItemKind::Separator) handles.add(&row, m);
        out.push_back(std::move(m));
    }
    return out;
}

std::shared_ptr<Menu> build_menu(std::span<const MenuRow> rows, UiLanguage lang, RecorderState state, bool voice_guard,
                                 MenuHandles& handles) {
    std::size_t i = 0;
    auto menu = std::make_shared<Menu>();
    menu->items = build_level(rows, i, 0, lang, state, voice_guard, handles);
    return menu;
}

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

std::span<const MenuRow> app_menu_rows() { return kAppMenu; }
std::span<const MenuRow> tray_menu_rows() { return kTrayMenu; }

const MenuRow* find_menu_row(std::span<const MenuRow> rows, std::string_view id) {
    if (id.empty()) return nullptr;
    for (const auto& r : rows)
        if (r.id == id) return &r;
    return nullptr;
}

std::string menu_row_text(const MenuRow& row, UiLanguage lang, RecorderState state) {
    switch (row.text) {
        case MenuText::Fixed: return s(row.key);
        case MenuText::Title: return s(menu_label(lang, row.key));
        case MenuText::Item: return s(menu_item_label(lang, row.key));
        case MenuText::ListenToggle: return s(listen_toggle_label(lang, state));
        case MenuText::ManualToggle: return s(manual_toggle_label(lang, state));
    }
    return {};
}

bool menu_row_checked(const MenuRow& row, UiLanguage lang, bool voice_guard) {
    auto marks = language_check_flags(lang);
    switch (row.mark) {
        case MenuMark::None: return false;
        case MenuMark::VoiceGuard: return voice_guard;
        case MenuMark::Zh: return marks[0];
        case MenuMark::En: return marks[1];
        case MenuMark::Ar: return marks[2];
    }
    return false;
}

const MenuItemHandle& MenuHandles::operator[](std::string_view name) const {
    static const MenuItemHandle none;
    for (const auto& [row, handle] : entries_) {
        if (row->id.empty() ? row->key == name : row->id == name) return handle;
    }
    return none;
}

AppMenu build_app_menu(UiLanguage lang, RecorderState state, bool voice_guard) {
    AppMenu out;
    out.menu = build_menu(kAppMenu, lang, state, voice_guard, out.handles);
    return out;
}

TrayMenu build_tray_menu(UiLanguage lang, bool voice_guard) {
    auto items = std::make_shared<TrayItems>();
    auto menu = build_menu(kTrayMenu, lang, RecorderState::Stopped, voice_guard, *items);
    return {menu, items};
}

void relabel_menu(const MenuHandles& handles, const recording::RecorderHandle& recorder, UiLanguage lang) {
    RecorderState state = recorder.get_recorder_state();
    bool guard = recorder.get_voice_guard_enabled();
    for (const auto& [row, handle] : handles.entries()) {
        if (row->text != MenuText::Fixed) handle->set_text(menu_row_text(*row, lang, state));
        if (row->mark != MenuMark::None) handle->set_checked(menu_row_checked(*row, lang, guard));
    }
}

std::expected<InstalledMenus, std::string> install_menus_and_tray(const ShellContext& ctx,
                                                                  const api::CurrentUiLanguage& language,
                                                                  MenuClicks clicks) {
    Shell& shell = *ctx.shell;
    const auto& rec = *ctx.state->recorder;
    UiLanguage lang = core::ui_language(*ctx.dirs);
    AppMenu app = build_app_menu(lang, rec.get_recorder_state(), rec.get_voice_guard_enabled());
    const std::string main(kMainWindow);
    if (!shell.has_window(main)) return std::unexpected("main window missing for native menu");
    shell.set_right_to_left(lang == UiLanguage::Ar);
    if (auto r = shell.set_window_menu(main, app.menu); !r) return std::unexpected(r.error());
    shell.add_menu_listener(std::move(clicks.app));

    TrayMenu tray = build_tray_menu(language->get(), rec.get_voice_guard_enabled());
    auto items = tray.items;
    TrayIconOptions options{
        "main",
        std::string(app_icon_png()),
        "◉",
        "Kestan",
        tray.menu,
        true,
        [on_click = std::move(clicks.tray), items](const std::string& id) { on_click(*items, id); }};
    if (auto t = shell.create_tray(std::move(options)); !t) return std::unexpected(t.error());
    return InstalledMenus{app.handles, items};
}

}  // namespace kestan::shell
