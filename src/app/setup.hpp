#pragma once
// The one-time start-up that brings every subsystem up, in a fixed order, on the shell's
// main thread before any window exists.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/api_token.hpp"
#include "api/app_state.hpp"
#include "app/startup_steps.hpp"
#include "core/lifecycle.hpp"
#include "core/paths.hpp"
#include "shell/context.hpp"
#include "shell/menus.hpp"
#include "shell/shell.hpp"

namespace kestan::app {

// How the recorder is started and stopped (the recorder's own listening control in the
// program; a fake in tests).
// How long the end of the process (quit, SIGTERM) waits for queued level rows.
inline constexpr std::chrono::milliseconds kExitRowDrain{2000};

struct ListeningControl {
    std::function<void()> start;
    std::function<void()> stop;
    // At the end of the process: the level rows still queued, within the bound.
    std::function<bool(std::chrono::milliseconds)> drain_rows;
};

struct SetupOptions {
    platform::Clock* clock = &platform::system_clock();
    std::uint16_t first_port = kFirstPort;
    std::uint16_t last_port = kLastPort;
    // The lifecycle report, level backfill, database check, tray refresher and daily cleanup
    // threads.
    bool spawn_threads = true;
    // Told the name of each step before it runs.
    std::function<void(std::string_view)> on_step;
    // Both are given the data root start-up fixed.
    std::function<ListeningControl(const std::shared_ptr<recording::RecorderHandle>&, const core::DataRoot&)>
        make_listening;
    // Told, on the thread that looked, what the look through data.db once the program runs
    // (a thread of spawn_threads) found damaged; without it the damage is only printed.
    std::function<void(const std::string&)> on_database_damage;
    // Takes the bound listener over and serves the local HTTP API for the rest of the process.
    std::function<std::expected<void, std::string>(BoundPort, const api::AppStateHandle&, const std::string& token,
                                                   const core::DataRoot&)>
        start_server;
};

// What setup leaves running for the rest of the process.
struct AppRuntime {
    core::DataRoot data_root;
    api::AppStateHandle state;
    api::CurrentUiLanguage language;
    std::shared_ptr<shell::ShellContext> shell_ctx;
    core::RunStart run;
    shell::InstalledMenus menus;
    ListeningControl listening;
    api::SharedApiToken api_token;
};

// The program's own listening control and HTTP server.
SetupOptions default_setup_options();

std::expected<void, std::string> setup_app(std::string app_env, shell::Shell& shell, const core::AppDirs& dirs,
                                           AppRuntime& rt, const SetupOptions& opt);

}  // namespace kestan::app
