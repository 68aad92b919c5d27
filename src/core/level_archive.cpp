#include "core/level_archive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace kestan::core {

namespace {

// The row rule (older than the cut-off ?1, inside no session's range, both ends inclusive) on
// the cover table.
constexpr const char* kExpiredRow =
    "timestamp < ?1 AND NOT COALESCE((SELECT c.hi FROM temp.archive_cover c WHERE c.lo <= timestamp "
    "ORDER BY c.lo DESC LIMIT 1) >= timestamp, 0)";

}  // namespace

std::expected<void, std::string> use_normal_sync_on_main(DbConnection& db) {
    return db.exec("PRAGMA main.synchronous=NORMAL;");
}

std::expected<void, std::string> attach_archive(DbConnection& db, const std::filesystem::path& file) {
    auto r = db.exec_bound("ATTACH DATABASE ?1 AS trash_db", {file.string()});
    if (!r) return std::unexpected(r.error());
    return {};
}

void detach_archive(DbConnection& db) { (void)db.exec("DETACH DATABASE trash_db;"); }

std::expected<void, std::string> create_archive_table(DbConnection& db) {
    return db.exec(
        "CREATE TABLE IF NOT EXISTS trash_db.volume_data_archive (id INTEGER, timestamp REAL, rms REAL, "
        "is_recording INTEGER, file_path TEXT, archived_at REAL);");
}

std::expected<void, std::string> refresh_session_cover(DbConnection& db) {
    if (auto r = db.exec("CREATE TEMP TABLE IF NOT EXISTS archive_cover (lo REAL PRIMARY KEY, hi REAL) WITHOUT ROWID;"
                         "DELETE FROM temp.archive_cover;");
        !r)
        return r;
    std::vector<std::pair<double, double>> ranges;
    auto q = query_rows(db,
                        "SELECT start_time, end_time FROM main.recording_sessions "
                        "WHERE typeof(start_time) IN ('integer','real') AND end_time IS NOT NULL",
                        {}, [&](const Row& r) {
                            const DbType t = r.type(1);
                            const double lo = r.real(0);
                            const double hi = (t == DbType::Integer || t == DbType::Real)
                                                  ? r.real(1)
                                                  : std::numeric_limits<double>::infinity();
                            if (lo <= hi) ranges.emplace_back(lo, hi);
                        });
    if (!q) return std::unexpected(q.error());
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<double, double>> merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    for (const auto& [lo, hi] : merged) {
        if (auto r = db.exec_bound("INSERT INTO temp.archive_cover (lo, hi) VALUES (?1, ?2)", {lo, hi}); !r)
            return std::unexpected(r.error());
    }
    return {};
}

std::expected<std::int64_t, std::string> copy_expired_rows(DbConnection& db, double cutoff) {
    return db.exec_bound(
        fmt::format("INSERT INTO trash_db.volume_data_archive (id, timestamp, rms, is_recording, file_path, "
                    "archived_at) SELECT id, timestamp, rms, is_recording, file_path, strftime('%s','now') "
                    "FROM main.volume_data WHERE {} ORDER BY id",
                    kExpiredRow),
        {cutoff});
}

std::expected<std::int64_t, std::string> last_archived_rowid(DbConnection& db) {
    return db.query_int64("SELECT COALESCE(MAX(rowid), 0) FROM trash_db.volume_data_archive");
}

std::expected<std::int64_t, std::string> delete_archived_batch(DbConnection& db, double cutoff, std::int64_t from,
                                                               std::int64_t to) {
    static const std::string sql = fmt::format(
        "DELETE FROM main.volume_data WHERE id IN (SELECT id FROM trash_db.volume_data_archive "
        "WHERE rowid > ?2 AND rowid <= ?3) AND {}",
        kExpiredRow);
    return db.exec_bound(sql, {cutoff, from, to});
}

std::expected<std::int64_t, std::string> count_archive_tables(DbConnection& db) {
    return db.query_int64(
        "SELECT COUNT(*) FROM trash_db.sqlite_master WHERE type = 'table' AND name = 'volume_data_archive'");
}

std::expected<std::int64_t, std::string> count_archived_rows_gone(DbConnection& db) {
    return db.query_int64(
        "SELECT COUNT(*) FROM trash_db.volume_data_archive a WHERE NOT EXISTS "
        "(SELECT 1 FROM main.volume_data v WHERE v.id = a.id AND v.timestamp IS a.timestamp)");
}

}  // namespace kestan::core
