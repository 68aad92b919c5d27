#include "shell/quit.hpp"

#include "core/lifecycle.hpp"
#include "shell/windows.hpp"

namespace kestan::shell {

namespace {

void front_main_and_ask(const ShellContext& ctx, const BusyState& busy) {
    Shell& shell = *ctx.shell;
    const std::string main(kMainWindow);
    if (!shell.has_window(main)) return;
    (void)shell.show_window(main);
    (void)shell.focus_window(main);
    emit_confirm_quit(shell, busy);
}

}  // namespace

BusyState busy_check(const ShellContext& ctx) {
    BusyState b;
    b.recording = ctx.state && ctx.state->recorder->get_recorder_state() == recording::RecorderState::Recording;
    b.ai_busy = ctx.ai_busy && ctx.ai_busy();
    return b;
}

void emit_confirm_quit(Shell& shell, const BusyState& busy) {
    (void)shell.emit_to(std::string(kMainWindow), "confirm-quit",
                        json{{"ai_busy", busy.ai_busy}, {"recording", busy.recording}});
}

void request_quit(const ShellContext& ctx) {
    BusyState busy = busy_check(ctx);
    if (!busy.recording && !busy.ai_busy) {
        core::mark_clean_exit(*ctx.dirs, *ctx.clock);
        ctx.shell->request_exit(0);
        return;
    }
    front_main_and_ask(ctx, busy);
}

void handle_run_event(const ShellContext& ctx, RunEvent& event) {
    if (event.kind() != RunEventKind::ExitRequested) return;
    if (ctx.state && ctx.state->quit_confirmed.load()) {
        core::mark_clean_exit(*ctx.dirs, *ctx.clock);
        return;
    }
    BusyState busy = busy_check(ctx);
    if (!busy.recording && !busy.ai_busy) {
        core::mark_clean_exit(*ctx.dirs, *ctx.clock);
        return;
    }
    event.prevent_exit();
    front_main_and_ask(ctx, busy);
}

json confirm_app_exit(const ShellContext& ctx) {
    if (ctx.state) ctx.state->quit_confirmed.exchange(true);
    core::mark_clean_exit(*ctx.dirs, *ctx.clock);
    ctx.shell->request_exit(0);
    return json{{"ok", true}};
}

}  // namespace kestan::shell
