#include "shell/windows.hpp"

#include <fmt/format.h>

#include "core/settings.hpp"
#include "platform/process.hpp"
#include "shell/window_state.hpp"

namespace kestan::shell {

namespace {

// clang-format off
constexpr WindowRow kRows[] = {
    {.label = kMainWindow,            .page = "index.html",                .title_key = "",
     .width = 1200, .height = 800, .resizable = true},
    {.label = "silence-settings",     .page = "silence-dialog.html",       .title_key = "silence",
     .width = 420,  .height = 336, .resizable = false},
    {.label = "sensitivity-settings", .page = "sensitivity-dialog.html",   .title_key = "sensitivity",
     .width = 460,  .height = 500, .resizable = false},
    {.label = "hotwords-settings",    .page = "hotwords-dialog.html",      .title_key = "hotwords",
     .width = 440,  .height = 540, .resizable = false},
    {.label = "retention-settings",   .page = "retention-dialog.html",     .title_key = "retention",
     .width = 440,  .height = 460, .resizable = false},
    {.label = "voice-profile",        .page = "voice-profile-dialog.html", .title_key = "voice_profile",
     .width = 440,  .height = 470, .resizable = false},
    {.label = "feedback",             .page = "feedback-dialog.html",      .title_key = "feedback",
     .width = 440,  .height = 480, .resizable = false},
    {.label = "theme-picker",         .page = "theme-dialog.html",         .title_key = "theme",
     .width = 320,  .height = 440, .resizable = false},
    {.label = "templates-settings",   .page = "templates-dialog.html",     .title_key = "templates",
     .width = 640,  .height = 720, .resizable = false},
};
// clang-format on

const WindowRow& main_row() { return kRows[0]; }

std::string window_title(const WindowRow& row, UiLanguage lang) {
    return row.title_key.empty() ? std::string("Kestan") : std::string(dialog_title(lang, row.title_key));
}

WindowEventHandler window_event_handler(Shell* shell, const core::AppDirs* dirs) {
    return [shell, dirs](WindowEvent& ev) { handle_window_event(*shell, *dirs, ev); };
}

}  // namespace

std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder) {
    return platform::open_with_desktop(folder.string());
}

const WindowRow* window_row(std::string_view label) {
    for (const auto& r : kRows) {
        if (r.label == label) return &r;
    }
    return nullptr;
}

std::string build_init_script(std::uint16_t port, const std::string& api_token, const std::string& ai_server_url,
                              std::string_view language_code, const std::optional<std::string>& pending_action) {
    std::string s = fmt::format("window.__KESTAN_PORT__ = {};", port);
    if (!api_token.empty()) s += fmt::format(" window.__KESTAN_API_TOKEN__ = {};", core::dump_compact(json(api_token)));
    s += fmt::format(" window.__KESTAN_AI_SERVER_URL__ = {}; window.__KESTAN_LANGUAGE__ = \"{}\";",
                     core::dump_compact(json(ai_server_url)), language_code);
    if (pending_action) {
        s += fmt::format(" window.__KESTAN_PENDING_NATIVE_MENU_ACTION__ = {};",
                         core::dump_compact(json(*pending_action)));
    }
    return s;
}

std::expected<void, std::string> open_or_focus_window(const ShellContext& ctx, const WindowRow& row, UiLanguage lang,
                                                      const std::optional<std::string>& pending_action) {
    Shell& shell = *ctx.shell;
    const std::string label(row.label);
    if (shell.has_window(label)) {
        (void)shell.show_window(label);
        (void)shell.focus_window(label);
        return {};
    }
    const bool main = row.label == kMainWindow;
    std::uint16_t port = ctx.state ? ctx.state->port : 8000;
    std::string url = ctx.ai_server_url ? ctx.ai_server_url() : std::string();
    const char* code = core::ui_language_code(core::ui_language(*ctx.dirs));
    std::optional<std::string> pending = main ? pending_action : std::nullopt;
    WindowOptions options{label,
                          window_title(row, lang),
                          std::string(row.page),
                          row.width,
                          row.height,
                          row.resizable,
                          build_init_script(port, ctx.api_token, url, code, pending),
                          window_event_handler(ctx.shell, ctx.dirs),
                          std::nullopt,
                          {}};
    if (main) {
        if (auto saved = load_window_state(*ctx.dirs)) options.frame = restored_frame(*saved, shell.monitors());
    } else {
        options.parent = kMainWindow;
    }
    return shell.create_window(std::move(options));
}

std::expected<void, std::string> open_dialog(const ShellContext& ctx, std::string_view label, UiLanguage lang) {
    const WindowRow* row = window_row(label);
    if (!row) return std::unexpected(fmt::format("unknown window: {}", label));
    return open_or_focus_window(ctx, *row, lang);
}

void apply_language_to_windows(const ShellContext& ctx, UiLanguage lang) {
    Shell& shell = *ctx.shell;
    shell.set_right_to_left(lang == UiLanguage::Ar);
    for (const auto& r : kRows) {
        if (r.title_key.empty() || !shell.has_window(std::string(r.label))) continue;
        (void)shell.set_window_title(std::string(r.label), window_title(r, lang));
    }
}

// The main window's title is the same in every language.
std::expected<void, std::string> open_main_window(const ShellContext& ctx) {
    return open_or_focus_window(ctx, main_row(), core::ui_language(*ctx.dirs));
}

void open_templates_window(const ShellContext& ctx, UiLanguage lang) {
    (void)open_dialog(ctx, "templates-settings", lang);
}

void show_main_and_dispatch(const ShellContext& ctx, const std::string& action) {
    Shell& shell = *ctx.shell;
    const std::string main(kMainWindow);
    if (!shell.has_window(main)) {
        (void)open_or_focus_window(ctx, main_row(), core::ui_language(*ctx.dirs), action);
        return;
    }
    (void)shell.show_window(main);
    (void)shell.focus_window(main);
    (void)shell.emit_all("native-menu-action", json(action));
}

void save_main_window_state(Shell& shell, const core::AppDirs& dirs, const std::string& label) {
    if (label != kMainWindow) return;
    auto frame = shell.window_frame(label);
    if (!frame) return;
    save_window_state(dirs, *frame);
}

void handle_window_event(Shell& shell, const core::AppDirs& dirs, WindowEvent& event) {
    // Dialogs close normally; the main window lives on in the tray, or minimised without one.
    if (event.label() != kMainWindow) return;
    switch (event.kind()) {
        case WindowEventKind::Moved:
        case WindowEventKind::Resized: save_main_window_state(shell, dirs, event.label()); break;
        case WindowEventKind::CloseRequested:
            event.prevent_close();
            save_main_window_state(shell, dirs, event.label());
            // Hidden, the window comes back only through the tray: without one it is iconified.
            if (shell.tray_shown())
                (void)shell.hide_window(event.label());
            else
                (void)shell.minimize_window(event.label());
            break;
        default: break;
    }
}

}  // namespace kestan::shell
