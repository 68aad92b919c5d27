#include "api/config_routes.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/bodies.hpp"
#include "api/context.hpp"
#include "api/recorder_routes.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "recording/retention.hpp"

namespace kestan::api {

namespace {

core::json ratios_json(const core::SensitivityRatios& r) {
    core::json j = core::json::object();
    for (const auto& [k, v] : r) j[k] = v;
    return j;
}

void start_cleanup_thread(std::function<void(std::uint32_t)> cleanup, std::uint32_t days) {
    try {
        std::thread([cleanup = std::move(cleanup), days] { cleanup(days); }).detach();
    } catch (const std::exception& e) {
        // The daily pass picks the new period up from the file.
        std::fprintf(stderr, "[cleanup] cannot start the retention cleanup: %s\n", e.what());
    }
}

}  // namespace

Response update_config(RequestContext& rc) {
    auto body = parse_config_update(rc.body());
    if (!body) return text_response(body.error().status, body.error().text);
    recording::RecorderHandle& h = *rc.api.state->recorder;

    // Every group's keys go into the file in one write, and only a written change reaches the
    // live settings and the cleanup: the answer then tells what happened, all or nothing.
    std::vector<std::function<void(core::json&)>> file_changes;
    std::vector<std::function<void()>> apply;

    if (body->silence_stop_min_sec || body->silence_stop_max_sec) {
        double lo = body->silence_stop_min_sec
                        ? std::clamp(*body->silence_stop_min_sec, core::kSilenceMin, core::kSilenceMax)
                        : h.get_silence_stop_min();
        double hi = body->silence_stop_max_sec
                        ? std::clamp(*body->silence_stop_max_sec, core::kSilenceMin, core::kSilenceMax)
                        : h.get_silence_stop_max();
        auto [a, b] = core::clamp_silence_range(lo, hi);
        file_changes.push_back([a, b](core::json& s) {
            s["silence_stop_min_sec"] = a;
            s["silence_stop_max_sec"] = b;
        });
        apply.push_back([&h, lo, hi] { h.set_silence_range(lo, hi); });
    }

    std::optional<core::SensitivityRatios> ratios;
    if (body->sensitivity_ratios) {
        const auto& p = *body->sensitivity_ratios;
        ratios = core::normalize_sensitivity_ratios({{"low", p.low}, {"medium", p.medium}, {"high", p.high}});
        file_changes.push_back([r = *ratios](core::json& s) {
            core::remove_legacy_sensitivity_key(s);
            s["sensitivity_ratios"] = ratios_json(r);
        });
    }

    std::optional<std::string> level;
    if (body->sensitivity) {
        std::string v = core::to_lower_ascii(*body->sensitivity);
        level = (v == "low" || v == "medium" || v == "high") ? v : std::string("medium");
        file_changes.push_back([l = *level](core::json& s) { s["sensitivity"] = l; });
    }

    if (ratios || level) apply.push_back([&h, ratios, level] { h.update_sensitivity(ratios, level); });

    if (body->recording_retention_days) {
        auto days = static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(*body->recording_retention_days, core::kRetentionMin, core::kRetentionMax));
        file_changes.push_back([days](core::json& s) { s["recording_retention_days"] = days; });
        apply.push_back([&rc, days] {
            std::function<void(std::uint32_t)> cleanup = rc.api.recorder_control.retention_cleanup;
            if (!cleanup)
                cleanup = [root = rc.api.data_root](std::uint32_t d) {
                    recording::run_retention_change_cleanup(root, d);
                };
            // Runs also when the period did not change; the route does not wait for it.
            start_cleanup_thread(std::move(cleanup), days);
        });
    }

    if (!file_changes.empty()) {
        auto written = core::update_recorder_settings(rc.api.data_root, [&](core::json& s) {
            for (const auto& change : file_changes) change(s);
        });
        if (!written) return error_response(internal_error(written.error()));
    }
    for (const auto& step : apply) step();
    return json_response(core::json{{"status", "ok"}});
}

}  // namespace kestan::api
