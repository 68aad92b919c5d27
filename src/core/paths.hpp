#pragma once
// Where every file of the program lives, and the one rule that finds a stored audio file again.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestan::core {

namespace fs = std::filesystem;

inline constexpr const char* kAppIdentifier = "com.tovix.kestan";

// Names the application data folder. The shell's application handle provides it; tests give
// a fixed folder.
class AppDirs {
public:
    virtual ~AppDirs() = default;
    virtual std::expected<fs::path, std::string> app_data_dir() const = 0;
};

// The per-user data folder joined with the identifier (XDG on this platform).
class XdgAppDirs final : public AppDirs {
public:
    std::expected<fs::path, std::string> app_data_dir() const override;
};

// A fixed folder, for tests and tools.
class FixedAppDirs final : public AppDirs {
public:
    explicit FixedAppDirs(fs::path dir) : dir_(std::move(dir)) {}
    std::expected<fs::path, std::string> app_data_dir() const override { return dir_; }

private:
    fs::path dir_;
};

std::expected<fs::path, std::string> app_data_root(const AppDirs& app);
std::expected<fs::path, std::string> lifecycle_state_path(const AppDirs& app);
std::expected<fs::path, std::string> ui_prefs_path(const AppDirs& app);
std::expected<fs::path, std::string> window_state_path(const AppDirs& app);
std::expected<fs::path, std::string> client_error_log_path(const AppDirs& app);

fs::path data_root();
fs::path ensure_data_root();
fs::path legacy_data_root();
std::optional<fs::path> home_dir();
fs::path database_path();
fs::path recorder_settings_path();
fs::path voice_profile_path();
fs::path voice_sample_path();

// First step of start-up: fixes the data root, exports KESTAN_DATA_DIR, prints the line.
std::expected<void, std::string> fix_data_root(const AppDirs& app);

// Resolves a path stored in the database to an existing file, or none.
std::optional<fs::path> resolve_audio_path(std::string_view stored);

// Component-wise prefix test on already canonical paths.
bool path_is_within(const fs::path& candidate, const fs::path& root);

namespace testing {
// Clears the fixed data root; only tests may call this.
void reset_fixed_data_root();
}  // namespace testing

}  // namespace kestan::core
