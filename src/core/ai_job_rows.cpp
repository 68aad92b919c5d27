#include "core/ai_job_rows.hpp"

#include <fmt/format.h>

#include "core/session_rows.hpp"

namespace kestan::core {

std::expected<std::int64_t, std::string> claim_ai_status(DbConnection& db, std::int64_t id, std::string_view status) {
    // A NULL status is not busy, but NOT (NULL ...) is NULL in SQL: test it first.
    const std::string sql = fmt::format(
        "UPDATE recording_sessions SET ai_status = ?1 WHERE id = ?2 AND (ai_status IS NULL OR NOT {})", kAiBusySql);
    return db.exec_bound(sql, {status, id});
}

std::expected<std::int64_t, std::string> release_ai_claim(DbConnection& db, std::int64_t id, std::string_view claimed,
                                                          const std::optional<std::string>& previous) {
    return db.exec_bound("UPDATE recording_sessions SET ai_status = ?1 WHERE id = ?2 AND ai_status = ?3",
                         {previous, id, claimed});
}

std::expected<std::int64_t, std::string> settle_ai_claim(DbConnection& db, std::int64_t id, std::string_view claimed,
                                                         std::string_view error) {
    const std::string sql = fmt::format(
        "UPDATE recording_sessions SET ai_status = 'error', ai_error = ?1 WHERE id = ?2 AND (ai_status = ?3 OR {})",
        kAiBusySql);
    return db.exec_bound(sql, {error, id, claimed});
}

std::expected<std::int64_t, std::string> mark_ai_done(DbConnection& db, std::int64_t id) {
    return db.exec_bound("UPDATE recording_sessions SET ai_status = 'done' WHERE id = ?1", {id});
}

std::expected<std::int64_t, std::string> mark_ai_failed(DbConnection& db, std::int64_t id, std::string_view error) {
    return db.exec_bound("UPDATE recording_sessions SET ai_status = 'error', ai_error = ?1 WHERE id = ?2", {error, id});
}

}  // namespace kestan::core
