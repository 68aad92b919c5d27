#pragma once
// Every way out of the program: the quit items, the shell's exit requests and the page's
// confirmed exit. A running recording or AI job makes the main page ask first.
#include "shell/context.hpp"

namespace kestan::shell {

struct BusyState {
    bool recording = false;
    bool ai_busy = false;
};

BusyState busy_check(const ShellContext& ctx);
// "confirm-quit" to the main window with {"ai_busy", "recording"}.
void emit_confirm_quit(Shell& shell, const BusyState& busy);

// The quit items of the menu and the tray.
void request_quit(const ShellContext& ctx);
// The shell's run-event hook; acts on exit requests only.
void handle_run_event(const ShellContext& ctx, RunEvent& event);
// The bridge's confirmed exit ("app:exit"): the exit that follows is never prevented.
json confirm_app_exit(const ShellContext& ctx);

}  // namespace kestan::shell
