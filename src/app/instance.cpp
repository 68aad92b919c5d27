#include "app/instance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/env.hpp"

namespace kestan::app {

namespace fs = std::filesystem;

namespace {

// A shared folder such as the temporary one would let another user create the file first and
// so block or defeat the guard; the runtime folder counts only when it is really ours.
std::optional<fs::path> runtime_dir() {
    auto raw = platform::get_env("XDG_RUNTIME_DIR");
    if (!raw || raw->empty()) return std::nullopt;
    fs::path dir(*raw);
    if (!dir.is_absolute()) return std::nullopt;
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    return dir;
}

}  // namespace

std::string app_env_from(const std::optional<std::string>& raw) {
    std::string v;
    if (raw && core::is_valid_utf8(*raw)) v = core::to_lower_ascii(core::trim(*raw));
    if (v == "dev" || v == "local") return v;
    return "release";
}

std::string read_app_env() { return app_env_from(platform::get_env("KESTAN_APP_ENV")); }

std::expected<fs::path, std::string> instance_lock_path(const std::string& env) {
    std::string name = "kestan-shell-" + env + ".lock";
    if (auto dir = runtime_dir()) return *dir / name;
    auto dir = core::XdgAppDirs().app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(ec.message());
    return *dir / name;
}

InstanceLock acquire_instance_lock(const std::string& env) {
    auto path = instance_lock_path(env);
    auto r = path ? platform::FileLock::try_acquire(*path)
                  : std::expected<std::optional<platform::FileLock>, std::string>(std::unexpected(path.error()));
    if (!r) {
        std::fprintf(stderr, "[kestan] could not create lock file: %s\n", r.error().c_str());
        return {InstanceGuard::Unguarded, std::nullopt};
    }
    if (!*r) return {InstanceGuard::AlreadyRunning, std::nullopt};
    return {InstanceGuard::Held, std::move(*r)};
}

}  // namespace kestan::app
