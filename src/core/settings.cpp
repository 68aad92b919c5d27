#include "core/settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace kestan::core {

namespace {

constexpr const char* kLevels[3] = {"low", "medium", "high"};
constexpr double kRatioDefaults[3] = {5.0, 3.0, 2.0};

void log_write_failure(const fs::path& path, const std::string& err) {
    std::fprintf(stderr, "[kestan] failed to write %s: %s\n", path.string().c_str(), err.c_str());
}

// The stored object as far as it can be read (none stored: an empty one), and why the file
// cannot be read whole: of a damaged object the members before the damage are kept.
struct SettingsRead {
    json object = json::object();
    std::optional<std::string> damage;
};

SettingsRead read_settings(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return {};
    auto text = platform::read_file(path);
    if (!text) return {json::object(), text.error()};
    auto j = parse_lenient(*text);
    if (!j)
        return {members_before_damage(*text).value_or(json::object()),
                nested_deeper_than(*text, kMaxJsonDepth) ? fmt::format("nested deeper than {} levels", kMaxJsonDepth)
                                                         : std::string("not valid JSON")};
    if (!j->is_object()) return {json::object(), "not a JSON object"};
    return {std::move(*j), std::nullopt};
}

std::expected<void, std::string> write_settings_unlocked(const fs::path& path, const json& settings) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // A file that cannot be read may still hold what the user set: it is kept aside, never
    // written over.
    if (auto stored = read_settings(path); stored.damage && fs::is_regular_file(fs::symlink_status(path, ec))) {
        auto aside = platform::set_aside_damaged(path);
        if (!aside) {
            log_write_failure(path, "it cannot be read (" + *stored.damage + ") nor moved aside: " + aside.error());
            return std::unexpected(aside.error());
        }
        std::fprintf(stderr, "[kestan] %s could not be read (%s); kept as %s and written anew\n", path.string().c_str(),
                     stored.damage->c_str(), aside->string().c_str());
    }
    auto r = platform::atomic_write_file(path, dump_pretty(settings) + "\n");
    if (!r) log_write_failure(path, r.error());
    return r;
}

// Silence pair from the file object (start-up rule, step 1).
std::pair<double, double> silence_pair(const json& s) {
    auto num = [&](const char* k) -> std::optional<double> {
        auto it = s.find(k);
        if (it == s.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    auto lo = num("silence_stop_min_sec");
    auto hi = num("silence_stop_max_sec");
    if (lo && hi) return clamp_silence_range(*lo, *hi);
    if (auto single = num("silence_stop_sec")) {
        double v = std::clamp(*single, kSilenceMin, kSilenceMax);
        return {v, v};
    }
    return {kSilenceMin, kSilenceMax};
}

}  // namespace

json load_recorder_settings(const DataRoot& root) { return read_settings(root.recorder_settings()).object; }

std::expected<void, std::string> save_recorder_settings(const DataRoot& root, const json& settings) {
    fs::path path = root.recorder_settings();
    std::lock_guard g(platform::file_mutex(path));
    return write_settings_unlocked(path, settings);
}

std::expected<void, std::string> update_recorder_settings(const DataRoot& root,
                                                          const std::function<void(json&)>& change) {
    fs::path path = root.recorder_settings();
    std::lock_guard g(platform::file_mutex(path));
    json s = read_settings(path).object;
    change(s);
    return write_settings_unlocked(path, s);
}

std::pair<double, double> clamp_silence_range(double a, double b) {
    double x = std::clamp(a, kSilenceMin, kSilenceMax);
    double y = std::clamp(b, kSilenceMin, kSilenceMax);
    return {std::min(x, y), std::max(x, y)};
}

SensitivityRatios default_sensitivity_ratios() {
    return {{"low", kRatioDefaults[0]}, {"medium", kRatioDefaults[1]}, {"high", kRatioDefaults[2]}};
}

SensitivityRatios normalize_sensitivity_ratios(const SensitivityRatios& input) {
    double v[3];
    for (int i = 0; i < 3; ++i) {
        auto it = input.find(kLevels[i]);
        v[i] = std::clamp(it != input.end() ? it->second : kRatioDefaults[i], 1.2, 20.0);
    }
    std::sort(v, v + 3, std::greater<>());
    return {{"low", v[0]}, {"medium", v[1]}, {"high", v[2]}};
}

std::optional<json> remove_legacy_sensitivity_key(json& settings) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find("sensitivity_thresholds");
    if (it == settings.end()) return std::nullopt;
    json old = *it;
    settings.erase(it);
    return old;
}

std::optional<std::string> next_trimmed_hotword_text(const std::string& item) {
    auto t = trim(item);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> next_trimmed_hotword(const json& item) {
    if (!item.is_string()) return std::nullopt;
    return next_trimmed_hotword_text(item.get_ref<const std::string&>());
}

std::vector<std::string> load_hotwords(const DataRoot& root) {
    json s = load_recorder_settings(root);
    std::vector<std::string> out;
    auto it = s.find("hotwords");
    if (it == s.end() || !it->is_array()) return out;
    for (const auto& item : *it) {
        if (auto w = next_trimmed_hotword(item)) out.push_back(std::move(*w));
    }
    return out;
}

namespace {

constexpr const char* kRetentionKey = "recording_retention_days";

std::int64_t whole_days(const json& v) {
    std::int64_t days = 0;
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        days = u > static_cast<std::uint64_t>(kRetentionMax) ? kRetentionMax : static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
        days = std::max<std::int64_t>(0, v.get<std::int64_t>());
    } else {
        double d = std::trunc(v.get<double>());
        if (std::isnan(d) || d < 0) d = 0;
        days = d > static_cast<double>(kRetentionMax) ? kRetentionMax : static_cast<std::int64_t>(d);
    }
    return std::clamp(days, kRetentionMin, kRetentionMax);
}

// The period of a read of the file at `path`; see RetentionReading.
RetentionReading retention_of(const SettingsRead& read, const fs::path& path) {
    auto it = read.object.find(kRetentionKey);
    if (it != read.object.end()) {
        if (it->is_number()) return {whole_days(*it), std::nullopt};
        return {kRetentionDefault, fmt::format("{} in {} is not a number but {}", kRetentionKey, path.string(),
                                               cut_utf8(dump_compact(*it), 80))};
    }
    if (read.damage)
        return {kRetentionDefault, fmt::format("{} cannot be read ({}), and what can still be read holds no {}",
                                               path.string(), *read.damage, kRetentionKey)};
    fs::path aside = path;
    aside += ".damaged";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(aside, ec)))
        return {
            kRetentionDefault,
            fmt::format("the retention period was last stored in {}, which cannot be read, and has not been set since",
                        aside.string())};
    return {};
}

}  // namespace

std::int64_t load_retention_days(const DataRoot& root) { return read_retention_period(root).days; }

RetentionReading read_retention_period(const DataRoot& root) {
    const fs::path path = root.recorder_settings();
    std::lock_guard g(platform::file_mutex(path));
    return retention_of(read_settings(path), path);
}

std::expected<std::int64_t, std::string> stored_retention_days(const DataRoot& root) {
    const fs::path path = root.recorder_settings();
    std::lock_guard g(platform::file_mutex(path));
    auto read = read_settings(path);
    // Even a period that stands before the damage waits: the file may have held another one.
    if (read.damage) return std::unexpected(fmt::format("{} cannot be read ({})", path.string(), *read.damage));
    auto period = retention_of(read, path);
    if (period.unreadable) return std::unexpected(std::move(*period.unreadable));
    return period.days;
}

std::expected<void, std::string> save_voice_guard_enabled(const DataRoot& root, bool enabled) {
    return update_recorder_settings(root, [&](json& s) { s["voice_guard_enabled"] = enabled; });
}

StartupSettings normalize_recorder_settings(const DataRoot& root) {
    StartupSettings out;
    const SettingsRead stored = read_settings(root.recorder_settings());
    if (stored.damage) {
        std::fprintf(stderr,
                     "[kestan] %s cannot be read (%s): the recorder runs with what can still be read of it and "
                     "its defaults for the rest, and no recording is moved to Trash until the settings are saved "
                     "again\n",
                     root.recorder_settings().string().c_str(), stored.damage->c_str());
    } else if (auto period = retention_of(stored, root.recorder_settings()); period.unreadable) {
        std::fprintf(stderr, "[kestan] %s: no recording is moved to Trash until the retention period is saved again\n",
                     period.unreadable->c_str());
    }

    // Each step loads afresh so it sees what the previous step wrote.
    std::tie(out.silence_stop_min_sec, out.silence_stop_max_sec) = silence_pair(load_recorder_settings(root));

    {
        fs::path path = root.recorder_settings();
        std::lock_guard g(platform::file_mutex(path));
        json s = read_settings(path).object;
        bool had_legacy = remove_legacy_sensitivity_key(s).has_value();
        auto it = s.find("sensitivity_ratios");
        if (it != s.end() && it->is_object()) {
            SensitivityRatios given;
            for (auto& [k, v] : it->items()) {
                if (v.is_number()) given[k] = v.get<double>();
            }
            out.sensitivity_ratios = normalize_sensitivity_ratios(given);
        } else {
            out.sensitivity_ratios = default_sensitivity_ratios();
        }
        if (had_legacy) {
            json ratios = json::object();
            for (auto& [k, v] : out.sensitivity_ratios) ratios[k] = v;
            s["sensitivity_ratios"] = ratios;
            (void)write_settings_unlocked(path, s);
        }
    }

    {
        json s = load_recorder_settings(root);
        auto it = s.find("sensitivity");
        out.sensitivity = "medium";
        if (it != s.end() && it->is_string()) {
            const auto& v = it->get_ref<const std::string&>();
            if (v == "low" || v == "medium" || v == "high") out.sensitivity = v;
        }
    }

    {
        json s = load_recorder_settings(root);
        auto it = s.find("voice_guard_enabled");
        out.voice_guard_enabled = it != s.end() && it->is_boolean() && it->get<bool>();
    }
    return out;
}

RecorderSettings build_recorder_settings(const DataRoot& root, const StartupSettings& s) {
    RecorderSettings r;
    r.save_dir = root.recordings();
    std::error_code ec;
    fs::create_directories(r.save_dir, ec);
    r.sensitivity_ratios = s.sensitivity_ratios;
    r.sensitivity = s.sensitivity;
    std::tie(r.silence_stop_min_sec, r.silence_stop_max_sec) =
        clamp_silence_range(s.silence_stop_min_sec, s.silence_stop_max_sec);
    r.header_refresh_sec = 10.0;
    r.onset_sec = 2.0;
    r.voice_guard_enabled = s.voice_guard_enabled;
    return r;
}

const char* ui_language_code(UiLanguage lang) {
    switch (lang) {
        case UiLanguage::Zh: return "zh-CN";
        case UiLanguage::En: return "en";
        case UiLanguage::Ar: return "ar";
    }
    return "en";
}

json load_ui_prefs(const fs::path& path) { return load_json_object_or_empty(path); }

std::expected<void, std::string> save_ui_prefs_patch(const AppDirs& app, const json& patch) {
    auto path = ui_prefs_path(app);
    if (!path) return std::unexpected(path.error());
    std::lock_guard g(platform::file_mutex(*path));
    json prefs = load_ui_prefs(*path);
    if (patch.is_object()) {
        for (auto& [k, v] : patch.items()) prefs[k] = v;
    }
    auto r = platform::atomic_write_file(*path, dump_pretty(prefs));
    if (!r) log_write_failure(*path, r.error());
    return r;
}

UiLanguage system_language() {
    auto lang = platform::get_env("LANG");
    std::string v = (lang && is_valid_utf8(*lang)) ? to_lower_ascii(*lang) : std::string();
    if (starts_with(v, "zh")) return UiLanguage::Zh;
    if (starts_with(v, "ar")) return UiLanguage::Ar;
    return UiLanguage::En;
}

UiLanguage ui_language(const AppDirs& app) {
    auto path = ui_prefs_path(app);
    if (!path) return system_language();
    json prefs = load_ui_prefs(*path);
    auto it = prefs.find("language");
    if (it == prefs.end() || !it->is_string()) return system_language();
    std::string v = to_lower_ascii(trim(it->get_ref<const std::string&>()));
    if (v == "zh-cn" || v == "zh" || starts_with(v, "zh-")) return UiLanguage::Zh;
    if (v == "ar" || starts_with(v, "ar-")) return UiLanguage::Ar;
    return UiLanguage::En;
}

}  // namespace kestan::core
