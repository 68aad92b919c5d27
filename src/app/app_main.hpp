#pragma once
#include <expected>
#include <functional>
#include <string>

#include "app/setup.hpp"
#include "shell/app_context.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace kestan::app {

// The program's whole run; returns the process exit code.
int app_main(int argc, char** argv);

// What `kestan --help` prints: the settings a user may make and the data folder (computed,
// never created).
std::string usage_text();

// The desktop shell's options as the program sets them: the embedded pages, the page policy
// of the bound port, the web view's data and the tray icon's folder.
shell::GtkShellOptions desktop_shell_options(const shell::AppContext& context, const core::AppDirs& dirs,
                                             const AppRuntime& runtime);

// The program's body on a shell: the page command handler, setup, and the shell's loop until
// it exits. on_ready runs on the loop thread once setup is done; on_database_damage is told
// what the look through data.db found damaged once the program runs.
std::expected<int, std::string> run_program(const std::string& env, shell::Shell& shell, const core::AppDirs& dirs,
                                            AppRuntime& runtime, std::function<void()> on_ready = {},
                                            std::function<void(const std::string&)> on_database_damage = {});

}  // namespace kestan::app
