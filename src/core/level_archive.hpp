#pragma once
// The level archive's statements: expired level rows copied into an archive database attached
// to a data.db connection as "trash_db", then deleted from data.db in batches.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/db.hpp"

namespace kestan::core {

// The row rule of the archive: older than the cut-off and inside no session's range. The pass
// tests it on the session ranges merged ahead (one probe a row), which picks the same rows.
inline constexpr const char* kArchiveRowRule =
    "timestamp < ?1 AND NOT EXISTS (SELECT 1 FROM recording_sessions rs "
    "WHERE timestamp >= rs.start_time AND timestamp <= rs.end_time)";

// The deletes of a pass need not reach the disk one by one.
std::expected<void, std::string> use_normal_sync_on_main(DbConnection& db);

std::expected<void, std::string> attach_archive(DbConnection& db, const std::filesystem::path& file);
void detach_archive(DbConnection& db);
std::expected<void, std::string> create_archive_table(DbConnection& db);

// The session ranges as the row rule reads them, merged into disjoint intervals on a temporary
// table of the connection, so that each row's test is one probe of its primary key instead of
// a scan of every session. A start that is not a number covers nothing (a number is never >= a
// text); an end that is a text or a blob covers everything after the start.
std::expected<void, std::string> refresh_session_cover(DbConnection& db);

// Copies the rows the rule picks (on the cover table) into the archive, in id order; the
// number copied.
std::expected<std::int64_t, std::string> copy_expired_rows(DbConnection& db, double cutoff);
// The archive's highest rowid, 0 when empty.
std::expected<std::int64_t, std::string> last_archived_rowid(DbConnection& db);
// Deletes from data.db the rows of archive rowids (from, to] that still match the rule; the
// number deleted.
std::expected<std::int64_t, std::string> delete_archived_batch(DbConnection& db, double cutoff, std::int64_t from,
                                                               std::int64_t to);

// 1 when the attached archive has its table, 0 when a killed run left it without one.
std::expected<std::int64_t, std::string> count_archive_tables(DbConnection& db);
// Archived rows no longer in data.db as they were archived.
std::expected<std::int64_t, std::string> count_archived_rows_gone(DbConnection& db);

}  // namespace kestan::core
