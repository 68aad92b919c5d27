#include "app/instance.hpp"

#include <cstdio>

#include "core/text.hpp"
#include "platform/env.hpp"

namespace kestan::app {

std::string app_env_from(const std::optional<std::string>& raw) {
    std::string v;
    if (raw && core::is_valid_utf8(*raw)) v = core::to_lower_ascii(core::trim(*raw));
    if (v == "dev" || v == "local") return v;
    return "release";
}

std::string read_app_env() { return app_env_from(platform::get_env("KESTAN_APP_ENV")); }

std::filesystem::path instance_lock_path(const std::string& env) {
    return platform::temp_dir() / ("kestan-shell-" + env + ".lock");
}

InstanceLock acquire_instance_lock(const std::string& env) {
    // A missing temporary folder is an unopenable lock file, not a silent move to /tmp.
    if (auto tmp = platform::system_temp_dir(); !tmp) {
        std::fprintf(stderr, "[kestan] could not create lock file: %s\n", tmp.error().c_str());
        return {InstanceGuard::Unguarded, std::nullopt};
    }
    auto r = platform::FileLock::try_acquire(instance_lock_path(env));
    if (!r) {
        std::fprintf(stderr, "[kestan] could not create lock file: %s\n", r.error().c_str());
        return {InstanceGuard::Unguarded, std::nullopt};
    }
    if (!*r) return {InstanceGuard::AlreadyRunning, std::nullopt};
    return {InstanceGuard::Held, std::move(*r)};
}

}  // namespace kestan::app
