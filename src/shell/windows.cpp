#include "shell/windows.hpp"

#include <fmt/format.h>

#include "core/settings.hpp"
#include "platform/process.hpp"
#include "shell/window_state.hpp"

namespace kestan::shell {

namespace {

constexpr DialogRow kRows[] = {
    {"main", "index.html", "", 1200, 800, true},
    {"silence-settings", "silence-dialog.html", "silence", 420, 336, false},
    {"sensitivity-settings", "sensitivity-dialog.html", "sensitivity", 460, 500, false},
    {"hotwords-settings", "hotwords-dialog.html", "hotwords", 440, 540, false},
    {"retention-settings", "retention-dialog.html", "retention", 440, 460, false},
    {"voice-profile", "voice-profile-dialog.html", "voice_profile", 440, 470, false},
    {"feedback", "feedback-dialog.html", "feedback", 440, 480, false},
    {"theme-picker", "theme-dialog.html", "theme", 320, 440, false},
    {"templates-settings", "templates-dialog.html", "templates", 640, 720, false},
};

WindowEventHandler window_event_handler(Shell* shell, const core::AppDirs* dirs) {
    return [shell, dirs](WindowEvent& ev) { handle_window_event(*shell, *dirs, ev); };
}

}  // namespace

std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder) {
    return platform::open_with_desktop(folder.string());
}

std::optional<DialogRow> dialog_row(std::string_view label) {
    for (const auto& r : kRows) {
        if (r.label == label) return r;
    }
    return std::nullopt;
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

std::expected<void, std::string> open_or_focus_window(const ShellContext& ctx, const std::string& label,
                                                      const std::string& title, const std::string& page, double width,
                                                      double height, bool resizable,
                                                      const std::optional<std::string>& pending_action) {
    Shell& shell = *ctx.shell;
    if (shell.has_window(label)) {
        (void)shell.show_window(label);
        (void)shell.focus_window(label);
        return {};
    }
    std::uint16_t port = ctx.state ? ctx.state->port : 8000;
    std::string url = ctx.ai_server_url ? ctx.ai_server_url() : std::string();
    const char* code = core::ui_language_code(core::ui_language(*ctx.dirs));
    std::optional<std::string> pending = label == "main" ? pending_action : std::nullopt;
    WindowOptions options{label,
                          title,
                          page,
                          width,
                          height,
                          resizable,
                          build_init_script(port, ctx.api_token, url, code, pending),
                          window_event_handler(ctx.shell, ctx.dirs),
                          std::nullopt,
                          {}};
    if (label == "main") {
        if (auto saved = load_window_state(*ctx.dirs)) options.frame = restored_frame(*saved, shell.monitors());
    } else {
        options.parent = "main";
    }
    return shell.create_window(std::move(options));
}

std::expected<void, std::string> open_dialog_window(const ShellContext& ctx, const std::string& label,
                                                    const std::string& title, const std::string& page, double width,
                                                    double height, bool resizable) {
    return open_or_focus_window(ctx, label, title, page, width, height, resizable, std::nullopt);
}

void apply_language_to_windows(const ShellContext& ctx, UiLanguage lang) {
    Shell& shell = *ctx.shell;
    shell.set_right_to_left(lang == UiLanguage::Ar);
    for (const auto& r : kRows) {
        if (r.title_key.empty() || !shell.has_window(std::string(r.label))) continue;
        (void)shell.set_window_title(std::string(r.label), std::string(dialog_title(lang, r.title_key)));
    }
}

std::expected<void, std::string> open_dialog(const ShellContext& ctx, std::string_view label, UiLanguage lang) {
    auto row = dialog_row(label);
    if (!row) return std::unexpected(fmt::format("unknown window: {}", label));
    std::string title =
        row->title_key.empty() ? std::string("Kestan") : std::string(dialog_title(lang, row->title_key));
    return open_dialog_window(ctx, std::string(row->label), title, std::string(row->page), row->width, row->height,
                              row->resizable);
}

std::expected<void, std::string> open_main_window(const ShellContext& ctx) {
    return open_dialog_window(ctx, "main", "Kestan", "index.html", 1200, 800, true);
}

void open_templates_window(const ShellContext& ctx, UiLanguage lang) {
    (void)open_dialog(ctx, "templates-settings", lang);
}

void show_main_and_dispatch(const ShellContext& ctx, const std::string& action) {
    Shell& shell = *ctx.shell;
    if (!shell.has_window("main")) {
        (void)open_or_focus_window(ctx, "main", "Kestan", "index.html", 1200, 800, true, action);
        return;
    }
    (void)shell.show_window("main");
    (void)shell.focus_window("main");
    (void)shell.emit_all("native-menu-action", json(action));
}

void save_main_window_state(Shell& shell, const core::AppDirs& dirs, const std::string& label) {
    if (label != "main") return;
    auto frame = shell.window_frame(label);
    if (!frame) return;
    save_window_state(dirs, *frame);
}

void handle_window_event(Shell& shell, const core::AppDirs& dirs, WindowEvent& event) {
    // Dialogs close normally; the main window lives on in the tray, or minimised without one.
    if (event.label() != "main") return;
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
