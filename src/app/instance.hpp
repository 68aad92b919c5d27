#pragma once
// The app environment, the one-copy-per-environment guard, and the way a second start reaches
// the copy that runs.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/lock.hpp"

namespace kestan::app {

// "dev", "local" or "release", from the raw value of KESTAN_APP_ENV (none: unset).
std::string app_env_from(const std::optional<std::string>& raw);
std::string read_app_env();

// "kestan-shell-{env}.lock" in the application data folder (created when missing), whatever
// else the environment holds, so every copy of one user finds the same file. An error text
// when the folder cannot be had.
std::expected<std::filesystem::path, std::string> instance_lock_path(const std::string& env);

enum class InstanceGuard { Held, Unguarded, AlreadyRunning };

struct InstanceLock {
    InstanceGuard guard = InstanceGuard::Unguarded;
    std::optional<platform::FileLock> lock;  // kept open for the life of the process
};

// Opens the lock file and takes the lock without waiting. A file that cannot be opened prints
// "could not create lock file" and runs unguarded; a lock held elsewhere is AlreadyRunning.
InstanceLock acquire_instance_lock(const std::string& env);

// "kestan-shell-{env}.sock" beside the lock file: where the running copy hears a second start.
std::expected<std::filesystem::path, std::string> instance_socket_path(const std::string& env);

// The running copy's end: a user-private local socket (0600, callers of another user are
// refused) on which a second start asks for the main window. Only the holder of the lock
// opens it, so a leftover socket file of a killed run is replaced. `on_show` runs on the
// listener's own thread, once per request. Stops and removes the socket when destroyed.
class InstanceListener {
public:
    static std::expected<InstanceListener, std::string> open(const std::string& env, std::function<void()> on_show);
    InstanceListener(InstanceListener&& o) noexcept;
    InstanceListener& operator=(InstanceListener&&) = delete;
    ~InstanceListener();

private:
    struct State;
    explicit InstanceListener(State* s) : state_(s) {}
    State* state_ = nullptr;
};

// A second start's request: asks the running copy to show and focus its main window. True
// when the copy confirmed within `timeout_ms`.
bool ask_running_copy_to_show(const std::string& env, int timeout_ms = 3000);

}  // namespace kestan::app
