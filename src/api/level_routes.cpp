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
#include <sqlite3.h>

#include "api/bodies.hpp"
#include "api/context.hpp"
#include "api/json_text.hpp"
#include "core/db.hpp"
#include "core/paths.hpp"
#include "recording/wav.hpp"

namespace kestan::api {

namespace fs = std::filesystem;

namespace {

constexpr double kDefaultHours = 12.0;
constexpr std::uint64_t kDefaultMaxPoints = 3200;

Response db_error(const std::string& e) { return error_response(api_error_from_db(e)); }

struct LevelPoint {
    double timestamp = 0;
    double level = 0;
    bool is_recording = false;
};

// The answer's array: {"timestamp", "level", "is_recording"} per point.
Response level_points_response(const std::vector<LevelPoint>& points) {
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

constexpr const char* kBucketSql =
    "SELECT MIN(timestamp) AS bucket_timestamp, MAX(rms) AS bucket_level, MAX(is_recording) AS "
    "bucket_is_recording FROM volume_data WHERE timestamp >= ?1 AND timestamp <= ?2 "
    "GROUP BY CAST((timestamp - ?1) / ?3 AS INTEGER) ORDER BY bucket_timestamp ASC LIMIT ?4";

// CAST of a REAL to INTEGER in SQLite: truncated, saturated at the ends of the range.
std::int64_t sql_integer_of(double r) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    if (r <= static_cast<double>(lo)) return lo;
    if (r >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(r);
}

// The grouped statement's answer, from one pass over the window's rows in timestamp order
// (the statement sorts twice, which costs most of a day's answer). A row's bucket number only
// grows with its timestamp, so every bucket is a run of consecutive rows: the first row has the
// bucket's smallest timestamp, and the buckets come out in the statement's order. None when a
// row in the answer holds a value whose comparison this pass leaves to SQLite (text, a blob,
// a fractional flag, an integer level beyond 2^53, a negative zero): the statement answers then.
// It counts the window's rows on the way, as the count statement would. The loop is on the
// library's own calls, a day being 86,400 rows: each value is fetched once.
struct OnePass {
    std::vector<LevelPoint> buckets;
    std::uint64_t rows = 0;  // in the window, as the count statement counts them
};

std::expected<std::optional<OnePass>, std::string> bucket_in_one_pass(core::DbConnection& db, double start, double end,
                                                                      double width, std::uint64_t n) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.handle(),
                           "SELECT timestamp, rms, is_recording FROM volume_data WHERE timestamp >= ?1 AND "
                           "timestamp <= ?2 ORDER BY timestamp ASC",
                           -1, &raw, nullptr) != SQLITE_OK)
        return std::unexpected(db.last_error());
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    sqlite3_bind_double(raw, 1, start);
    sqlite3_bind_double(raw, 2, end);

    OnePass pass;
    std::vector<LevelPoint>& out = pass.buckets;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 16)));
    bool full = false;                // the limit is reached: later rows are only counted
    std::optional<std::int64_t> key;  // none: the NULL bucket of a NaN quotient
    // MAX(rms) and MAX(is_recording) of the bucket so far; NULLs are left out, and a bucket of
    // NULLs answers 0 as the statement's NULL reads.
    double level = 0.0;
    std::int64_t recording = 0;
    bool has_level = false, has_recording = false;
    auto finish = [&] {
        if (out.empty()) return;
        out.back().level = has_level ? level : 0.0;
        out.back().is_recording = has_recording && recording != 0;
    };
    constexpr std::int64_t kExactInt = std::int64_t{1} << 53;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        ++pass.rows;
        if (full) continue;
        sqlite3_value* t = sqlite3_column_value(raw, 0);
        sqlite3_value* l = sqlite3_column_value(raw, 1);
        sqlite3_value* f = sqlite3_column_value(raw, 2);
        const int tt = sqlite3_value_type(t);
        if (tt != SQLITE_FLOAT && tt != SQLITE_INTEGER) return std::nullopt;
        const double ts = tt == SQLITE_INTEGER ? static_cast<double>(sqlite3_value_int64(t)) : sqlite3_value_double(t);
        if (ts == 0.0 && std::signbit(ts)) return std::nullopt;
        // The statement's arithmetic: a NaN difference or quotient is NULL.
        const double diff = ts - start;
        const double quotient = diff / width;
        std::optional<std::int64_t> k;
        if (!std::isnan(diff) && !std::isnan(quotient)) k = sql_integer_of(quotient);
        if (out.empty() || k != key) {
            finish();
            if (out.size() == n) {
                full = true;
                continue;
            }
            out.push_back(LevelPoint{ts, 0.0, false});
            key = k;
            has_level = has_recording = false;
        }
        switch (sqlite3_value_type(l)) {
            case SQLITE_NULL: break;
            case SQLITE_INTEGER: {
                const std::int64_t v = sqlite3_value_int64(l);
                if (v > kExactInt || v < -kExactInt) return std::nullopt;
                if (!has_level || static_cast<double>(v) > level) level = static_cast<double>(v);
                has_level = true;
                break;
            }
            case SQLITE_FLOAT: {
                const double v = sqlite3_value_double(l);
                if (v == 0.0 && std::signbit(v)) return std::nullopt;
                if (!has_level || v > level) level = v;
                has_level = true;
                break;
            }
            default: return std::nullopt;
        }
        switch (sqlite3_value_type(f)) {
            case SQLITE_NULL: break;
            case SQLITE_INTEGER: {
                const std::int64_t v = sqlite3_value_int64(f);
                if (!has_recording || v > recording) recording = v;
                has_recording = true;
                break;
            }
            default: return std::nullopt;
        }
    }
    if (rc != SQLITE_DONE) return std::unexpected(db.last_error());
    if (!full) finish();
    return pass;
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
    auto db = core::open_db();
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

    std::vector<LevelPoint> out;
    if (n > 0) {
        const double span = std::max(end - start, 0.0);
        const bool has_width = span > std::numeric_limits<double>::epsilon();
        const double width = std::max(span / static_cast<double>(n), 0.001);
        // The pass counts the window's rows as it buckets them, so it decides as the count
        // statement would; when it leaves the buckets to the statement, the count runs too.
        std::optional<std::uint64_t> count;
        if (has_width) {
            auto pass = bucket_in_one_pass(*db, start, end, width, n);
            if (!pass) return db_error(pass.error());
            if (*pass) {
                if ((*pass)->rows > n) return level_points_response((*pass)->buckets);
                count = (*pass)->rows;
            }
        }
        if (!count) {
            auto c = db->query_int64("SELECT COUNT(*) FROM volume_data WHERE timestamp >= ?1 AND timestamp <= ?2",
                                     {start, end});
            if (!c) return db_error(c.error());
            if (*c >= 0 && static_cast<std::uint64_t>(*c) > n) {
                if (!has_width) return level_points_response(out);
                // Here n < count, so it fits a database integer.
                auto q = core::query_rows(
                    *db, kBucketSql, {start, end, width, static_cast<std::int64_t>(n)},
                    [&](const core::Row& r) { out.push_back(LevelPoint{r.real(0), r.real(1), r.int64(2) != 0}); });
                if (!q) return db_error(q.error());
                return level_points_response(out);
            }
        }
    }
    auto rows = core::load_volume_rows(*db, start, end);
    if (!rows) return db_error(rows.error());
    out.reserve(rows->size());
    for (const auto& v : *rows) out.push_back(LevelPoint{v.timestamp, v.rms, v.is_recording});
    return level_points_response(out);
}

Response preview_range_segments(RequestContext& rc) {
    auto body = parse_time_range_body(rc.body());
    if (!body) return text_response(body.error().status, body.error().text);
    const double range_start = body->start_time, range_end = body->end_time;
    if (range_start >= range_end) return error_response(ApiError{"invalid range", 400});

    auto db = core::open_db();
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

    fs::path root = core::data_root();
    {
        std::error_code ec;
        fs::path c = fs::canonical(root, ec);
        if (!ec) root = c;
    }

    core::ordered_json segments = core::ordered_json::array();
    for (const auto& p : ordered) {
        std::optional<fs::path> file = core::resolve_audio_path(p);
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
