#include "api/level_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "api/bodies.hpp"
#include "api/context.hpp"
#include "api/json_text.hpp"
#include "core/level_rows.hpp"
#include "core/paths.hpp"
#include "recording/wav.hpp"

namespace kestan::api {

namespace fs = std::filesystem;

namespace {

constexpr double kDefaultHours = 12.0;
constexpr std::uint64_t kDefaultMaxPoints = 3200;

Response db_error(const std::string& e) { return error_response(api_error_from_db(e)); }

// The answer's array: {"timestamp", "level", "is_recording"} per point.
Response level_points_response(const std::vector<core::LevelBucket>& points) {
    JsonText out(points.size() * 64 + 2);
    out.raw("[");
    for (std::size_t i = 0; i < points.size(); ++i) {
        out.raw(i == 0 ? "{\"timestamp\":" : ",{\"timestamp\":").number(points[i].timestamp);
        out.raw(",\"level\":").number(points[i].level);
        out.raw(",\"is_recording\":").boolean(points[i].is_recording);
        out.raw("}");
    }
    out.raw("]");
    return json_text_response(out.take());
}

}  // namespace

std::expected<VolumeDataQuery, BodyRejection> parse_volume_query(std::string_view query) {
    VolumeDataQuery q;
    auto refuse = [](std::string_view reason) {
        return std::unexpected(BodyRejection{400, fmt::format("Failed to deserialize query string: {}", reason)});
    };
    for (const auto& [key, value] : query_pairs(query)) {
        std::optional<double>* f64 = key == "start"   ? &q.start
                                     : key == "end"   ? &q.end
                                     : key == "hours" ? &q.hours
                                                      : nullptr;
        if (f64) {
            if (*f64) return refuse(fmt::format("duplicate field `{}`", key));
            auto v = parse_query_f64(value);
            if (!v) return refuse(v.error());
            *f64 = *v;
        } else if (key == "max_points") {
            if (q.max_points) return refuse("duplicate field `max_points`");
            auto v = parse_query_u64(value);
            if (!v) return refuse(v.error());
            q.max_points = *v;
        }
    }
    return q;
}

Response get_volume_data(RequestContext& rc) {
    auto query = parse_volume_query(rc.query);
    if (!query) return text_response(query.error().status, query.error().text);
    auto db = core::open_db(rc.api.data_root);
    if (!db) return db_error(db.error());

    double start = 0, end = 0;
    if (query->start && query->end) {
        start = *query->start;
        end = *query->end;
        if (start >= end) return json_response(core::ordered_json::array());
    } else {
        auto since = rc.api.clock->now().time_since_epoch();
        end = std::max(0.0, std::chrono::duration<double>(since).count());
        start = end - query->hours.value_or(kDefaultHours) * 3600.0;
    }
    std::uint64_t n = query->max_points.value_or(kDefaultMaxPoints);

    std::vector<core::LevelBucket> out;
    if (n > 0) {
        const double span = std::max(end - start, 0.0);
        const bool has_width = span > std::numeric_limits<double>::epsilon();
        const double width = std::max(span / static_cast<double>(n), 0.001);
        // The pass counts the window's rows as it buckets them, so it decides as the count
        // statement would; when it leaves the buckets to the statement, the count runs too.
        std::optional<std::uint64_t> count;
        if (has_width) {
            auto pass = core::bucket_levels_in_one_pass(*db, start, end, width, n);
            if (!pass) return db_error(pass.error());
            if (*pass) {
                if ((*pass)->rows > n) return level_points_response((*pass)->buckets);
                count = (*pass)->rows;
            }
        }
        if (!count) {
            auto c = core::count_volume_rows_between(*db, start, end);
            if (!c) return db_error(c.error());
            if (*c >= 0 && static_cast<std::uint64_t>(*c) > n) {
                if (!has_width) return level_points_response(out);
                // Here n < count, so it fits a database integer.
                auto q = core::load_level_buckets(*db, start, end, width, static_cast<std::int64_t>(n));
                if (!q) return db_error(q.error());
                return level_points_response(*q);
            }
        }
    }
    auto rows = core::load_volume_rows(*db, start, end);
    if (!rows) return db_error(rows.error());
    out.reserve(rows->size());
    for (const auto& v : *rows) out.push_back(core::LevelBucket{v.timestamp, v.rms, v.is_recording});
    return level_points_response(out);
}

Response preview_range_segments(RequestContext& rc) {
    auto body = parse_time_range_body(rc.body());
    if (!body) return text_response(body.error().status, body.error().text);
    const double range_start = body->start_time, range_end = body->end_time;
    if (range_start >= range_end) return error_response(ApiError{"invalid range", 400});

    auto db = core::open_db(rc.api.data_root);
    if (!db) return db_error(db.error());
    auto rows = core::load_volume_rows(*db, range_start, range_end);
    if (!rows) return db_error(rows.error());

    // Each recorded file once, in row order, with the first timestamp stored for it anywhere.
    std::vector<std::string> seen, ordered;
    std::map<std::string, double> first_ts;
    for (const auto& r : *rows) {
        if (!r.is_recording || !r.file_path) continue;
        const std::string& p = *r.file_path;
        if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
        seen.push_back(p);
        auto t0 = core::first_volume_timestamp(*db, p);
        if (!t0 || !*t0) continue;
        first_ts[p] = **t0;
        ordered.push_back(p);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const std::string& a, const std::string& b) { return first_ts[a] < first_ts[b]; });

    fs::path root = rc.api.data_root.dir();
    {
        std::error_code ec;
        fs::path c = fs::canonical(root, ec);
        if (!ec) root = c;
    }

    core::ordered_json segments = core::ordered_json::array();
    for (const auto& p : ordered) {
        std::optional<fs::path> file = core::resolve_audio_path(rc.api.data_root, p);
        if (!file) continue;
        auto duration = recording::audio_duration(*file);
        if (!duration) continue;
        double t0 = first_ts[p];
        double so = std::max(range_start - t0, 0.0);
        double eo = std::min(*duration, range_end - t0);
        if (!(so < eo - 0.000001)) continue;
        std::error_code ec;
        fs::path canon = fs::canonical(*file, ec);
        if (ec || !core::path_is_within(canon, root)) continue;  // e.g. a file under the legacy root
        std::string media = canon.lexically_relative(root).generic_string();
        if (media.empty() || media == ".") continue;
        core::ordered_json seg = core::ordered_json::object();
        seg["media"] = media;
        seg["start"] = so;
        seg["end"] = eo;
        seg["global_start"] = t0 + so;
        seg["global_end"] = t0 + eo;
        segments.push_back(std::move(seg));
    }
    if (segments.empty()) return error_response(ApiError{"no audio in range", 400});
    core::ordered_json out = core::ordered_json::object();
    out["segments"] = std::move(segments);
    return json_response(out);
}

}  // namespace kestan::api
