#pragma once
// The app environment and the one-copy-per-environment guard.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/lock.hpp"

namespace kestan::app {

// "dev", "local" or "release", from the raw value of KESTAN_APP_ENV (none: unset).
std::string app_env_from(const std::optional<std::string>& raw);
std::string read_app_env();

// "kestan-shell-{env}.lock" in a folder only this user can write: $XDG_RUNTIME_DIR when it is
// set, absolute, an existing folder and ours, else the application data folder (created when
// missing). An error text when neither can be had.
std::expected<std::filesystem::path, std::string> instance_lock_path(const std::string& env);

enum class InstanceGuard { Held, Unguarded, AlreadyRunning };

struct InstanceLock {
    InstanceGuard guard = InstanceGuard::Unguarded;
    std::optional<platform::FileLock> lock;  // kept open for the life of the process
};

// Opens the lock file and takes the lock without waiting. A file that cannot be opened prints
// "could not create lock file" and runs unguarded; a lock held elsewhere is AlreadyRunning.
InstanceLock acquire_instance_lock(const std::string& env);

}  // namespace kestan::app
