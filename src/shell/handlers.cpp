#include "shell/handlers.hpp"

#include "shell/quit.hpp"
#include "shell/windows.hpp"

namespace kestan::shell {

namespace {

std::string s(std::string_view v) { return std::string(v); }

void run_listening_control(const ShellContext& ctx, std::function<void()> task) {
    if (ctx.run_listening_control)
        ctx.run_listening_control(std::move(task));
    else
        task();
}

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
    (void)core::save_voice_guard_enabled(ctx.data_root, enabled);
    return enabled;
}

void open_recordings_folder(const ShellContext& ctx) {
    auto root = core::app_data_root(*ctx.dirs);
    if (!root) return;
    if (ctx.open_folder) (void)ctx.open_folder(*root);
}

void open_main_and_front(const ShellContext& ctx) {
    if (open_main_window(ctx)) {
        const std::string main(kMainWindow);
        (void)ctx.shell->show_window(main);
        (void)ctx.shell->focus_window(main);
    }
}

UiLanguage language_of(MenuMark mark) {
    return mark == MenuMark::Zh ? UiLanguage::Zh : mark == MenuMark::En ? UiLanguage::En : UiLanguage::Ar;
}

// What a click on `row` does. `own` is the clicked menu's entries when that menu follows at
// once (the tray); the application menu follows at the refresher's next pass.
void run_menu_row(const ShellContext& ctx, const api::CurrentUiLanguage& language, const MenuRow& row,
                  const MenuHandles* own) {
    UiLanguage lang = language->get();
    switch (row.action) {
        case MenuAction::None: break;
        // Decided when it runs, so two quick clicks stop and start again in that order.
        case MenuAction::ToggleListening: run_listening_control(ctx, [&ctx] { toggle_listening(ctx); }); break;
        case MenuAction::ManualRecording: run_listening_control(ctx, [&ctx] { toggle_manual_recording(ctx); }); break;
        case MenuAction::ShowMain: show_main_and_dispatch(ctx, s(row.target)); break;
        case MenuAction::OpenRecordings: open_recordings_folder(ctx); break;
        case MenuAction::ToggleVoiceGuard: {
            bool enabled = toggle_voice_guard(ctx);
            if (own) (*own)[row.id]->set_checked(enabled);
            break;
        }
        case MenuAction::OpenTemplates: open_templates_window(ctx, lang); break;
        case MenuAction::OpenMain: open_main_and_front(ctx); break;
        case MenuAction::OpenDialog: (void)open_dialog(ctx, row.target, lang); break;
        case MenuAction::SetLanguage: {
            UiLanguage l = language_of(row.mark);
            language->set(l);
            (void)save_ui_language(*ctx.dirs, l);
            if (own) relabel_menu(*own, *ctx.state->recorder, l);
            apply_language_to_windows(ctx, l);
            (void)emit_set_language(*ctx.shell, core::ui_language_code(l));
            break;
        }
        case MenuAction::Quit: request_quit(ctx); break;
    }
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
    if (const MenuRow* row = find_menu_row(app_menu_rows(), id)) run_menu_row(ctx, language, *row, nullptr);
}

void handle_tray_menu_event(const ShellContext& ctx, const api::CurrentUiLanguage& language, const TrayItems& items,
                            const std::string& id) {
    if (const MenuRow* row = find_menu_row(tray_menu_rows(), id)) run_menu_row(ctx, language, *row, &items);
}

}  // namespace kestan::shell
