#include "platform/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestan::platform {

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::expected<std::filesystem::path, std::string> user_data_dir() {
    // XDG: a relative XDG_DATA_HOME is invalid and must be ignored.
    if (auto xdg = get_env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
        return std::filesystem::path(*xdg);
    }
    auto home = get_env("HOME");
    if (!home || home->empty()) return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME is set"));
    return std::filesystem::path(*home) / ".local" / "share";
}

std::expected<std::filesystem::path, std::string> app_data_dir(const std::string& identifier) {
    auto base = user_data_dir();
    if (!base) return base;
    return *base / identifier;
}

std::expected<std::filesystem::path, std::string> system_temp_dir() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    return p;
}

std::filesystem::path temp_dir() { return system_temp_dir().value_or("/tmp"); }

std::expected<std::filesystem::path, std::string> make_private_temp_dir(const std::string& prefix) {
    std::string tmpl = (temp_dir() / (prefix + "XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    return std::filesystem::path(buf.data());
}

}  // namespace kestan::platform
