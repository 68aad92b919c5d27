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

// The data folder ("datas") and the files the program keeps in it. Start-up finds it once and
// hands it to every part that reads or writes there, the way the shell gets its AppDirs; tests
// give their own folder. An empty one (the default) names no folder: the database does not open.
class DataRoot {
public:
    DataRoot() = default;
    explicit DataRoot(fs::path dir) : dir_(std::move(dir)) {}
    const fs::path& dir() const { return dir_; }
    bool empty() const { return dir_.empty(); }
    // The folder, created when missing (a failure shows in the file operation that follows).
    fs::path ensure() const;
    // In the folder, which these create.
    fs::path database() const { return ensure() / "data.db"; }
    fs::path recorder_settings() const { return ensure() / "recorder_settings.json"; }
    fs::path voice_profile() const { return ensure() / "voice_profile.json"; }
    fs::path voice_sample() const { return ensure() / "voice_profile_sample.wav"; }
    fs::path analysis_templates() const { return ensure() / "analysis_templates.json"; }
    // Sub-folders, not created here.
    fs::path recordings() const { return dir_ / "recordings"; }
    fs::path sessions() const { return dir_ / "Sessions"; }
    fs::path trash() const { return dir_ / "Trash"; }

private:
    fs::path dir_;
};

// The folder a tool or another process finds from KESTAN_DATA_DIR (exported by start-up), else
// the legacy folder.
DataRoot data_root_from_environment();
fs::path legacy_data_root();
std::optional<fs::path> home_dir();

// First step of start-up: the data root of the app data folder, KESTAN_DATA_DIR exported (for
// the processes the program starts) and the line printed.
std::expected<DataRoot, std::string> fix_data_root(const AppDirs& app);

// Resolves a path stored in the database to an existing file, or none; a bare name is looked
// for under the data root and the legacy root.
std::optional<fs::path> resolve_audio_path(const DataRoot& root, std::string_view stored);

// Component-wise prefix test on already canonical paths.
bool path_is_within(const fs::path& candidate, const fs::path& root);

}  // namespace kestan::core
