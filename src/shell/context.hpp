#pragma once
// What the shell's handlers reach: the shell backend, the application folders, the shared
// state, and the few operations of other subsystems they call (given by start-up, replaced
// in tests).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/app_state.hpp"
#include "core/paths.hpp"
#include "platform/clock.hpp"
#include "shell/shell.hpp"

namespace kestan::shell {

struct ShellContext {
    Shell* shell = nullptr;
    const core::AppDirs* dirs = nullptr;
    // The data folder start-up fixed: the database, imports, the voice profile.
    core::DataRoot data_root;
    api::AppStateHandle state;  // none only before start-up built it
    // The per-run token of the local HTTP API, handed to the pages beside the port.
    std::string api_token;
    // Listening control of the recorder (start returns at once when it already runs; stop
    // waits for the recorder threads).
    std::function<void()> start_listening;
    std::function<void()> stop_listening;
    // Where the menu and tray run their listening starts and stops: off the GTK main thread,
    // one after the other in the order clicked (a stop waits for the recorder threads, the last
    // fragment's encoding and the queued level rows). Unset: at once, on the caller's thread.
    // The tasks refer to this context, which outlives them.
    std::function<void(std::function<void()>)> run_listening_control;
    // True when a session's AI job is busy; a database failure counts as not busy.
    std::function<bool()> ai_busy;
    // The AI server's base address without a trailing "/".
    std::function<std::string()> ai_server_url;
    // Opens a folder in the system file browser.
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_folder;
    // Opens a web address with the desktop's URL handler (separate arguments, no shell).
    std::function<std::expected<void, std::string>(const std::string&)> open_url;
    // Records the voice-enrollment sample from the default input (mono floats at 16 kHz), or
    // the text the dialog shows; blocks for the whole capture.
    std::function<std::expected<std::vector<float>, std::string>()> capture_enrollment_sample;
    // The user's Downloads folder, where save dialogs start; none when unknown. Unset: the
    // desktop's own answer (downloads_folder()).
    std::function<std::optional<std::filesystem::path>()> downloads_folder;
    platform::Clock* clock = &platform::system_clock();
    // Called after each piece of an import's copy (tests stop the program there).
    std::function<void()> on_import_piece;
};

using ShellContextHandle = std::shared_ptr<const ShellContext>;

// Starts the desktop's file browser on the folder, not waited for.
std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder);

}  // namespace kestan::shell
