#pragma once
// Process environment and the per-user folders the program lives in.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestan::platform {

// Value of an environment variable; none when unset.
std::optional<std::string> get_env(const std::string& name);
// Sets (replacing) a variable of this process; children inherit it.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// The per-user roaming application-data folder: $XDG_DATA_HOME, else ~/.local/share.
std::expected<std::filesystem::path, std::string> user_data_dir();
// user_data_dir() joined with the application identifier.
std::expected<std::filesystem::path, std::string> app_data_dir(const std::string& identifier);

std::filesystem::path temp_dir();
// The system temporary folder without the "/tmp" fallback: an error when TMPDIR (or the
// default) names no usable folder.
std::expected<std::filesystem::path, std::string> system_temp_dir();
// A fresh private (0700) folder under temp_dir().
std::expected<std::filesystem::path, std::string> make_private_temp_dir(const std::string& prefix);

}  // namespace kestan::platform
