#include "api/recorder_routes.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "api/bodies.hpp"
#include "api/context.hpp"
#include "api/update_routes.hpp"
#include "core/db.hpp"
#include "core/level_rows.hpp"
#include "core/session_rows.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "recording/state_machine.hpp"

namespace kestan::api {

namespace fs = std::filesystem;

namespace {

constexpr double kSnrFloor = 0.0005;

Response ok() { return json_response(core::json{{"status", "ok"}}); }

Response no_control() { return error_response(internal_error("listening control is not available")); }

// A live value as the pages see it: a value that is not finite is written as null.
core::ordered_json finite_or_null(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Path text with invalid characters replaced.
std::string path_text(const fs::path& p) { return core::sanitize_utf8(p.string()); }

}  // namespace

Response get_status(RequestContext& rc) {
    const AppState& st = *rc.api.state;
    recording::RecorderHandle& h = *st.recorder;
    // Taken out, so each error reaches one answer only.
    recording::RecorderStatus status = h.take_status();
    std::optional<std::string> error = std::move(status.last_error);
    // A missing device is a state, not an event: reported for as long as it lasts.
    if (!error && status.no_input_device) error = recording::kErrNoInputDevice;
    bool disk_low = status.disk_low;
    // Held off after a low-disk stop: low until listening is back (a margin above the line), so
    // the status says why the recorder is off.
    if (status.waiting_for_disk_space) {
        disk_low = true;
    } else if (const auto& free_bytes = rc.api.recorder_control.recordings_free_bytes) {
        if (auto free = free_bytes()) {
            disk_low = *free < recording::kLowDiskBytes;
            if (disk_low != status.disk_low) h.set_disk_low(disk_low);
        }
    }
    recording::RecorderState state = h.get_recorder_state();
    double level = h.live_input_level();
    double floor = h.live_noise_floor();
    bool alive = h.thread_alive.load();

    core::ordered_json out = core::ordered_json::object();
    out["state"] = recording::recorder_state_name(state);
    out["level"] = finite_or_null(level);
    out["noise_floor"] = finite_or_null(floor);
    out["snr"] = finite_or_null(level / std::fmax(floor, kSnrFloor));
    out["recording_thread_alive"] = alive;
    out["disk_low"] = disk_low;
    out["error"] = error ? core::ordered_json(*error) : core::ordered_json(nullptr);
    out["app_env"] = st.app_env;
    out["ai_env_mismatch"] = st.ai_env_mismatch;
    out["build_version"] = kBuildVersion;
    out["build_number"] = nullptr;
    out["build_git_sha"] =
        rc.api.build_git_sha.empty() ? core::ordered_json(nullptr) : core::ordered_json(rc.api.build_git_sha);
    out["build_epoch"] = nullptr;
    return no_cache_response(json_response(out));
}

Response start_listening_route(RequestContext& rc) {
    const RecorderControl& control = rc.api.recorder_control;
    if (!control.start_listening) return no_control();
    control.start_listening();
    return ok();
}

Response stop_listening_route(RequestContext& rc) {
    const RecorderControl& control = rc.api.recorder_control;
    if (!control.stop_listening) return no_control();
    control.stop_listening();
    return ok();
}

Response manual_start_route(RequestContext& rc) {
    const RecorderControl& control = rc.api.recorder_control;
    if (!control.start_listening) return no_control();
    recording::RecorderHandle& h = *rc.api.state->recorder;
    h.manual_stop_requested.store(false);
    h.manual_start_requested.store(true);
    control.start_listening();
    return ok();
}

Response manual_stop_route(RequestContext& rc) {
    // Only the request: the capture loop ends the recording at its next block.
    recording::RecorderHandle& h = *rc.api.state->recorder;
    h.manual_start_requested.store(false);
    h.manual_stop_requested.store(true);
    return ok();
}

Response get_config(RequestContext& rc) {
    recording::RecorderHandle& h = *rc.api.state->recorder;
    core::RecorderSettings live = h.settings_snapshot();
    auto ratio = [&](const char* level, double fallback) {
        auto it = live.sensitivity_ratios.find(level);
        return it == live.sensitivity_ratios.end() ? fallback : it->second;
    };
    core::ordered_json ratios = core::ordered_json::object();
    ratios["low"] = ratio("low", 5.0);
    ratios["medium"] = ratio("medium", 3.0);
    ratios["high"] = ratio("high", 2.0);
    core::ordered_json out = core::ordered_json::object();
    out["silence_stop_min_sec"] = live.silence_stop_min_sec;
    out["silence_stop_max_sec"] = live.silence_stop_max_sec;
    out["sensitivity"] = live.sensitivity;
    out["sensitivity_ratios"] = std::move(ratios);
    auto retention = core::read_retention_period(rc.api.data_root);
    out["recording_retention_days"] = retention.days;
    // The dialog then says that the days shown are not the ones the user stored.
    out["recording_retention_unreadable"] = retention.unreadable.has_value();
    return json_response(out);
}

Response get_hotwords(RequestContext& rc) {
    core::ordered_json out = core::ordered_json::object();
    out["hotwords"] = core::load_hotwords(rc.api.data_root);
    return json_response(out);
}

Response set_hotwords(RequestContext& rc) {
    auto body = parse_hotwords_payload(rc.body());
    if (!body) return text_response(body.error().status, body.error().text);
    std::vector<std::string> words;
    for (const auto& w : body->hotwords)
        if (auto t = core::next_trimmed_hotword_text(w)) words.push_back(std::move(*t));
    auto saved = core::update_recorder_settings(rc.api.data_root, [&](core::json& s) { s["hotwords"] = words; });
    // A list that did not reach the file is not reported as stored.
    if (!saved) return error_response(internal_error(saved.error()));
    return ok();
}

Response debug_audio(RequestContext& rc) {
    const AppState& st = *rc.api.state;
    std::shared_ptr<recording::CaptureHost> host = rc.api.recorder_control.capture_host;

    core::json out = core::json::object();
    core::json devices = core::json::array();
    out["default_input_device"] = nullptr;
    if (host) {
        if (auto dev = host->default_input_device()) {
            auto name = dev->name();
            out["default_input_device"] = name ? *name : std::string();
        }
        for (const auto& dev : host->input_devices()) {
            if (!dev) continue;
            auto name = dev->name();
            auto config = dev->default_input_config();
            if (!name || !config) continue;
            devices.push_back(core::json{{"channels", config->channels}, {"name", *name}});
        }
    }
    // Key order is the object's own (alphabetical), as the diagnostics page expects.
    recording::RecorderHandle& h = *st.recorder;
    double level = h.live_input_level();
    double floor = h.live_noise_floor();
    out["device_count"] = devices.size();
    out["input_devices"] = std::move(devices);
    out["live_input_level"] = std::isfinite(level) ? core::json(level) : core::json(nullptr);
    out["live_noise_floor"] = std::isfinite(floor) ? core::json(floor) : core::json(nullptr);
    double snr = level / std::fmax(floor, kSnrFloor);
    out["live_snr"] = std::isfinite(snr) ? core::json(snr) : core::json(nullptr);
    out["state"] = recording::recorder_state_name(h.get_recorder_state());
    out["thread_alive"] = h.thread_alive.load();
    return no_cache_response(json_response(out));
}

Response debug_storage(RequestContext& rc) {
    auto db = core::open_db(rc.api.data_root);
    if (!db) return error_response(internal_error(db.error()));
    fs::path root = rc.api.data_root.dir();
    fs::path legacy = core::legacy_data_root();
    fs::path db_path = rc.api.data_root.database();
    fs::path save_dir = root / "recordings";

    auto count = [](std::expected<std::int64_t, std::string> n) -> std::int64_t { return n ? *n : 0; };
    std::int64_t volume_rows = count(core::count_volume_rows(*db));
    std::int64_t session_rows = count(core::count_sessions(*db));
    std::optional<std::string> latest;
    if (auto q = core::latest_volume_file_path(*db); q) latest = *q;
    std::optional<fs::path> resolved = latest ? core::resolve_audio_path(rc.api.data_root, *latest) : std::nullopt;

    core::ordered_json out = core::ordered_json::object();
    out["data_root"] = path_text(root);
    out["legacy_data_root"] = path_text(legacy);
    out["db_path"] = path_text(db_path);
    out["recorder_save_dir"] = path_text(save_dir);
    out["data_root_exists"] = path_exists(root);
    out["legacy_root_exists"] = path_exists(legacy);
    out["db_exists"] = path_exists(db_path);
    out["volume_rows"] = volume_rows;
    out["session_rows"] = session_rows;
    out["latest_volume_file_path"] = latest ? core::ordered_json(*latest) : core::ordered_json(nullptr);
    out["latest_volume_file_resolved"] =
        resolved ? core::ordered_json(path_text(*resolved)) : core::ordered_json(nullptr);
    out["latest_volume_file_exists"] = resolved && is_file(*resolved);
    return json_response(out);
}

}  // namespace kestan::api
