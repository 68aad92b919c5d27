#pragma once
// recorder_settings.json, ui-prefs.json, the recorder's live settings and the UI language.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_util.hpp"
#include "core/paths.hpp"

namespace kestan::core {

using SensitivityRatios = std::map<std::string, double>;

struct RecorderSettings {
    fs::path save_dir;
    SensitivityRatios sensitivity_ratios;
    std::string sensitivity = "medium";
    double silence_stop_min_sec = 10.0;
    double silence_stop_max_sec = 120.0;
    double header_refresh_sec = 10.0;
    double onset_sec = 2.0;
    bool voice_guard_enabled = false;
};

// What start-up normalisation decides from the file.
struct StartupSettings {
    double silence_stop_min_sec = 10.0;
    double silence_stop_max_sec = 120.0;
    SensitivityRatios sensitivity_ratios;
    std::string sensitivity = "medium";
    bool voice_guard_enabled = false;
};

inline constexpr double kSilenceMin = 10.0;
inline constexpr double kSilenceMax = 120.0;
inline constexpr std::int64_t kRetentionDefault = 15;
inline constexpr std::int64_t kRetentionMin = 3;
inline constexpr std::int64_t kRetentionMax = 3650;

json load_recorder_settings(const DataRoot& root);
// Writes the object (sorted keys, two-space indent, final line end). The error is returned so
// callers that answer a request can report it; it is also logged.
std::expected<void, std::string> save_recorder_settings(const DataRoot& root, const json& settings);
// Load, change, save under the file's lock, so concurrent writers never lose each other's keys.
std::expected<void, std::string> update_recorder_settings(const DataRoot& root,
                                                          const std::function<void(json&)>& change);

std::pair<double, double> clamp_silence_range(double a, double b);
SensitivityRatios default_sensitivity_ratios();
SensitivityRatios normalize_sensitivity_ratios(const SensitivityRatios& input);
std::optional<json> remove_legacy_sensitivity_key(json& settings);

std::optional<std::string> next_trimmed_hotword(const json& item);
std::optional<std::string> next_trimmed_hotword_text(const std::string& item);
std::vector<std::string> load_hotwords(const DataRoot& root);
std::int64_t load_retention_days(const DataRoot& root);
// The retention period as the settings dialog shows it: the stored days (the default when none is
// stored or it cannot be read), and why the stored period cannot be read when it cannot: a
// damaged file that no longer shows it, a value that is not a number, or a period lost with a
// damaged file set aside and not set since.
struct RetentionReading {
    std::int64_t days = kRetentionDefault;
    std::optional<std::string> unreadable;
};
RetentionReading read_retention_period(const DataRoot& root);
// The retention period a cleanup pass may act on: an error (why) while the file is damaged or
// the stored period cannot be read (see above). A missing file or key is the default.
std::expected<std::int64_t, std::string> stored_retention_days(const DataRoot& root);
std::expected<void, std::string> save_voice_guard_enabled(const DataRoot& root, bool enabled);

StartupSettings normalize_recorder_settings(const DataRoot& root);
// The live record at start-up: save_dir is <data root>/recordings (created, failure ignored).
RecorderSettings build_recorder_settings(const DataRoot& root, const StartupSettings& s);

// --- page preferences and the UI language ---

enum class UiLanguage : std::uint8_t { Zh = 0, En = 1, Ar = 2 };

const char* ui_language_code(UiLanguage lang);  // "zh-CN", "en", "ar"

json load_ui_prefs(const fs::path& path);
std::expected<void, std::string> save_ui_prefs_patch(const AppDirs& app, const json& patch);
UiLanguage ui_language(const AppDirs& app);
UiLanguage system_language();

}  // namespace kestan::core
