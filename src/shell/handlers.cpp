#include "shell/handlers.hpp"

#include "shell/quit.hpp"
#include "shell/windows.hpp"

namespace kestan::shell {

namespace {

std::string s(std::string_view v) { return std::string(v); }

void toggle_listening(const ShellContext& ctx) {
    if (ctx.state->recorder->get_recorder_state() == RecorderState::Stopped) {
        if (ctx.start_listening) ctx.start_listening();
    } else {
        if (ctx.stop_listening) ctx.stop_listening();
    }
}

// Flips the voice guard live and in recorder_settings.json; returns the new value.
bool toggle_voice_guard(const ShellContext& ctx) {
    auto& rec = *ctx.state->recorder;
    bool enabled = !rec.get_voice_guard_enabled();
    rec.set_voice_guard_enabled(enabled);
    (void)core::save_voice_guard_enabled(enabled);
    return enabled;
}

void open_recordings_folder(const ShellContext& ctx) {
    auto root = core::app_data_root(*ctx.dirs);
    if (!root) return;
    if (ctx.open_folder) (void)ctx.open_folder(*root);
}

void open_main_and_front(const ShellContext& ctx) {
    if (open_main_window(ctx)) {
        (void)ctx.shell->show_window("main");
        (void)ctx.shell->focus_window("main");
    }
}

// Ids of both menus without their "app_" prefix that open a dialog row.
struct DialogId {
    std::string_view id;
    std::string_view label;
};
constexpr DialogId kDialogIds[] = {
    {"open_silence", "silence-settings"}, {"open_sensitivity", "sensitivity-settings"},
    {"open_hotwords", "hotwords-settings"}, {"open_retention", "retention-settings"},
    {"open_voice_profile", "voice-profile"}, {"open_feedback", "feedback"},
    {"open_theme", "theme-picker"},
};

bool open_dialog_for(const ShellContext& ctx, std::string_view id, UiLanguage lang) {
    for (const auto& d : kDialogIds) {
        if (d.id == id) {
            (void)open_dialog(ctx, d.label, lang);
            return true;
        }
    }
    return false;
}

std::optional<UiLanguage> language_of(std::string_view id) {
    if (id == "set_lang_zh_cn") return UiLanguage::Zh;
    if (id == "set_lang_en") return UiLanguage::En;
    if (id == "set_lang_ar") return UiLanguage::Ar;
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> save_ui_language(const core::AppDirs& dirs, UiLanguage lang) {
    return core::save_ui_prefs_patch(dirs, json{{"language", core::ui_language_code(lang)}});
}

std::expected<void, std::string> emit_set_language(Shell& shell, const std::string& code) {
    return shell.emit_all("set-language", json(code));
}

void toggle_manual_recording(const ShellContext& ctx) {
    auto& rec = *ctx.state->recorder;
    if (rec.get_recorder_state() == RecorderState::Recording) {
        rec.manual_start_requested.store(false);
        rec.manual_stop_requested.store(true);
        return;
    }
    if (ctx.start_listening) ctx.start_listening();
    rec.manual_stop_requested.store(false);
    rec.manual_start_requested.store(true);
}

void handle_app_menu_event(const ShellContext& ctx, const api::CurrentUiLanguage& language, const std::string& id) {
    if (!id.starts_with("app_")) return;
    UiLanguage lang = language->get();
    std::string_view rest = std::string_view(id).substr(4);

    if (id == "app_toggle_listening") {
        toggle_listening(ctx);
    } else if (id == "app_manual_start") {
        toggle_manual_recording(ctx);
    } else if (id == "app_import_audio") {
        show_main_and_dispatch(ctx, "import-audio");
    } else if (id == "app_export_audio") {
        show_main_and_dispatch(ctx, "export-audio");
    } else if (id == "app_export_error_log") {
        show_main_and_dispatch(ctx, "export-error-log");
    } else if (id == "app_file_open_recordings" || id == "app_open_recordings") {
        open_recordings_folder(ctx);
    } else if (id == "app_toggle_voice_guard") {
        // The refresher marks both menus at its next pass.
        (void)toggle_voice_guard(ctx);
    } else if (id == "app_open_analysis_templates") {
        open_templates_window(ctx, lang);
    } else if (id == "app_open_main") {
        open_main_and_front(ctx);
    } else if (auto l = language_of(rest)) {
        language->set(*l);
        (void)save_ui_language(*ctx.dirs, *l);
        (void)emit_set_language(*ctx.shell, core::ui_language_code(*l));
    } else if (id == "app_quit") {
        request_quit(ctx);
    } else {
        (void)open_dialog_for(ctx, rest, lang);
    }
}

void handle_tray_menu_event(const ShellContext& ctx, const api::CurrentUiLanguage& language, const TrayItems& items,
                            const std::string& id) {
    if (id.starts_with("app_")) return;
    UiLanguage lang = language->get();

    if (id == "toggle_listening") {
        toggle_listening(ctx);
    } else if (id == "manual_start") {
        toggle_manual_recording(ctx);
    } else if (id == "toggle_voice_guard") {
        items.voice_guard->set_checked(toggle_voice_guard(ctx));
    } else if (id == "open_analysis_templates") {
        open_templates_window(ctx, lang);
    } else if (id == "open_main") {
        open_main_and_front(ctx);
    } else if (id == "open_recordings") {
        open_recordings_folder(ctx);
    } else if (auto l = language_of(id)) {
        // The tray follows at once; the application menu at the refresher's next pass.
        language->set(*l);
        (void)save_ui_language(*ctx.dirs, *l);
        relabel_tray_menu(items, *ctx.state->recorder, *l);
        (void)emit_set_language(*ctx.shell, core::ui_language_code(*l));
    } else if (id == "quit") {
        request_quit(ctx);
    } else {
        (void)open_dialog_for(ctx, id, lang);
    }
}

void relabel_tray_menu(const TrayItems& t, const recording::RecorderHandle& recorder, UiLanguage lang) {
    auto L = [&](std::string_view k) { return s(menu_item_label(lang, k)); };
    RecorderState state = recorder.get_recorder_state();
    auto marks = language_check_flags(lang);
    t.manual_start->set_text(s(manual_toggle_label(lang, state)));
    t.toggle_listening->set_text(s(listen_toggle_label(lang, state)));
    t.open_silence->set_text(L("open_silence"));
    t.open_sensitivity->set_text(L("open_sensitivity"));
    t.voice_guard->set_text(L("voice_guard"));
    t.voice_guard->set_checked(recorder.get_voice_guard_enabled());
    t.open_hotwords->set_text(L("open_hotwords"));
    t.open_analysis_templates->set_text(L("open_templates"));
    t.open_retention->set_text(L("open_retention"));
    t.open_voice_profile->set_text(L("open_voice_profile"));
    t.open_feedback->set_text(L("open_feedback"));
    t.open_theme->set_text(L("open_theme"));
    t.open_main->set_text(L("open_main"));
    t.open_recordings->set_text(L("open_recordings"));
    t.lang_zh->set_text(L("language_zh"));
    t.lang_zh->set_checked(marks[0]);
    t.lang_en->set_text(L("language_en"));
    t.lang_en->set_checked(marks[1]);
    t.lang_ar->set_text(L("language_ar"));
    t.lang_ar->set_checked(marks[2]);
    t.language_submenu->set_text(L("language"));
    t.quit->set_text(L("quit"));
}

void relabel_app_menu(const AppMenuHandles& h, const recording::RecorderHandle& recorder, UiLanguage lang) {
    auto T = [&](std::string_view k) { return s(menu_label(lang, k)); };
    auto L = [&](std::string_view k) { return s(menu_item_label(lang, k)); };
    auto marks = language_check_flags(lang);
    h.controls_menu->set_text(T("controls"));
    h.file_menu->set_text(T("file"));
    h.settings_menu->set_text(T("settings"));
    h.language_menu->set_text(T("language"));
    h.about->set_text(T("about"));
    h.quit->set_text(T("quit"));
    h.open_main->set_text(L("open_main"));
    h.import_audio->set_text(T("import_audio"));
    h.export_audio->set_text(T("export_audio"));
    h.file_open_recordings->set_text(L("open_recordings"));
    RecorderState state = recorder.get_recorder_state();
    h.toggle_listening->set_text(s(listen_toggle_label(lang, state)));
    h.manual_start->set_text(s(manual_toggle_label(lang, state)));
    h.open_silence->set_text(L("open_silence"));
    h.open_sensitivity->set_text(L("open_sensitivity"));
    h.voice_guard->set_text(L("voice_guard"));
    h.voice_guard->set_checked(recorder.get_voice_guard_enabled());
    h.open_hotwords->set_text(L("open_hotwords"));
    h.open_templates->set_text(L("open_templates"));
    h.open_retention->set_text(L("open_retention"));
    h.open_voice_profile->set_text(L("open_voice_profile"));
    h.open_theme->set_text(L("open_theme"));
    h.lang_zh->set_text(L("language_zh"));
    h.lang_zh->set_checked(marks[0]);
    h.lang_en->set_text(L("language_en"));
    h.lang_en->set_checked(marks[1]);
    h.lang_ar->set_text(L("language_ar"));
    h.lang_ar->set_checked(marks[2]);
    h.open_recordings->set_text(L("open_recordings"));
    h.export_error_log->set_text(T("export_error_log"));
    h.open_feedback->set_text(L("open_feedback"));
}

}  // namespace kestan::shell
