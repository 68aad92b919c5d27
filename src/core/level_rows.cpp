#include "core/level_rows.hpp"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace kestan::core {

// --- Levels -------------------------------------------------------------------------------

std::expected<void, std::string> insert_volume_row(DbConnection& db, double timestamp, double rms, bool is_recording,
                                                   std::optional<std::string_view> file_path) {
    auto r = db.exec_bound(
        "INSERT INTO volume_data (timestamp, rms, is_recording, file_path)\n"
        "         VALUES (?1, ?2, ?3, ?4)",
        {timestamp, rms, is_recording ? 1 : 0, file_path});
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<std::vector<VolumeRow>, std::string> load_volume_rows(DbConnection& db, double t1, double t2) {
    std::vector<VolumeRow> out;
    auto r = query_rows(db,
                        "SELECT timestamp, rms, is_recording, file_path\n"
                        "         FROM volume_data\n"
                        "         WHERE timestamp >= ?1 AND timestamp <= ?2\n"
                        "         ORDER BY timestamp ASC",
                        {t1, t2}, [&](const Row& row) {
                            auto ts = as_f64(row, 0);
                            auto rms = as_f64(row, 1);
                            if (!ts || !rms || row.type(2) != DbType::Integer) return;
                            std::int64_t flag = row.int64(2);
                            if (flag < INT32_MIN || flag > INT32_MAX) return;
                            DbType ft = row.type(3);
                            if (ft != DbType::Null && ft != DbType::Text) return;
                            out.push_back({*ts, *rms, flag != 0, row.text(3)});
                        });
    if (!r) return std::unexpected(r.error());
    return out;
}

std::expected<std::optional<double>, std::string> first_volume_timestamp(DbConnection& db, std::string_view file_path) {
    std::optional<double> value;
    std::string conversion;
    bool seen = false;
    auto r = query_rows(db,
                        "SELECT timestamp FROM volume_data\n"
                        "         WHERE file_path = ?1\n"
                        "         ORDER BY timestamp ASC LIMIT 1",
                        {file_path}, [&](const Row& row) {
                            if (seen) return;
                            seen = true;
                            value = as_f64(row, 0);
                            if (!value) conversion = row.type_error(0);
                        });
    if (!r) return std::unexpected(r.error());
    if (!conversion.empty()) return std::unexpected(conversion);
    return value;
}

namespace {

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

}  // namespace

std::expected<std::optional<LevelBucketPass>, std::string> bucket_levels_in_one_pass(DbConnection& db, double start,
                                                                                     double end, double width,
                                                                                     std::uint64_t n) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.handle(),
                           "SELECT timestamp, rms, is_recording FROM volume_data WHERE timestamp >= ?1 AND "
                           "timestamp <= ?2 ORDER BY timestamp ASC",
                           -1, &raw, nullptr) != SQLITE_OK)
        return std::unexpected(db.last_error());
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    sqlite3_bind_double(raw, 1, start);
    sqlite3_bind_double(raw, 2, end);

    LevelBucketPass pass;
    std::vector<LevelBucket>& out = pass.buckets;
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
            out.push_back(LevelBucket{ts, 0.0, false});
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

std::expected<std::vector<LevelBucket>, std::string> load_level_buckets(DbConnection& db, double start, double end,
                                                                        double width, std::int64_t n) {
    std::vector<LevelBucket> out;
    auto q = query_rows(db, kBucketSql, {start, end, width, n},
                        [&](const Row& r) { out.push_back(LevelBucket{r.real(0), r.real(1), r.int64(2) != 0}); });
    if (!q) return std::unexpected(q.error());
    return out;
}

std::expected<std::int64_t, std::string> count_volume_rows_between(DbConnection& db, double start, double end) {
    return db.query_int64("SELECT COUNT(*) FROM volume_data WHERE timestamp >= ?1 AND timestamp <= ?2", {start, end});
}

std::expected<std::int64_t, std::string> count_volume_rows(DbConnection& db) {
    return db.query_int64("SELECT COUNT(*) FROM volume_data");
}

std::expected<std::optional<std::string>, std::string> latest_volume_file_path(DbConnection& db) {
    return db.query_optional_text(
        "SELECT file_path FROM volume_data WHERE file_path IS NOT NULL ORDER BY timestamp DESC LIMIT 1");
}

std::expected<std::optional<double>, std::string> last_volume_timestamp(DbConnection& db, std::string_view file_path) {
    return db.query_optional_double(
        "SELECT timestamp FROM volume_data WHERE file_path = ?1 ORDER BY timestamp DESC LIMIT 1", {file_path});
}

}  // namespace kestan::core
