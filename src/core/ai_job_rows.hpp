#pragma once
// The AI job's writes to a session's ai_status and ai_error: the claim that keeps a second job
// off the session, its release, and the outcome.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace kestan::core {

// Sets the status when no job is running on the session; the rows changed (0: it was busy or
// there is no such row).
std::expected<std::int64_t, std::string> claim_ai_status(DbConnection& db, std::int64_t id, std::string_view status);
// Puts back the status a claim replaced, while the claim is still the status.
std::expected<std::int64_t, std::string> release_ai_claim(DbConnection& db, std::int64_t id, std::string_view claimed,
                                                          const std::optional<std::string>& previous);
// "error" with its text while the claim or any busy status is still the status.
std::expected<std::int64_t, std::string> settle_ai_claim(DbConnection& db, std::int64_t id, std::string_view claimed,
                                                         std::string_view error);
std::expected<std::int64_t, std::string> mark_ai_done(DbConnection& db, std::int64_t id);
std::expected<std::int64_t, std::string> mark_ai_failed(DbConnection& db, std::int64_t id, std::string_view error);

}  // namespace kestan::core
