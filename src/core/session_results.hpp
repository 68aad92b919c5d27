#pragma once
// A session's AI result columns (the outputs map and its own template list) and the two lazy
// migrations that bring a row stored by an older version to the current shape on first load.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ai_records.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"

namespace kestan::core {

// Supplies the global analysis templates (the AI layer's unhinted load). Called only when a
// migration needs them; an error or an empty function counts as no templates.
using TemplatesLoader = std::function<std::expected<std::vector<AnalysisTemplate>, std::string>()>;

// The session after both lazy migrations; none when there is no such row.
std::expected<std::optional<SessionRow>, std::string> get_session(DbConnection& db, std::int64_t id,
                                                                  const TemplatesLoader& templates,
                                                                  UnreadableRow unreadable = UnreadableRow::Error);

// No row: empty map. A malformed column is an error carrying the JSON reader's text.
std::expected<OutputsMap, std::string> load_analysis_outputs(DbConnection& db, std::int64_t id);
std::expected<void, std::string> save_analysis_outputs(DbConnection& db, std::int64_t id, const OutputsMap& outputs);

// No row: empty list.
std::expected<std::vector<SessionAnalysisTemplate>, std::string> load_session_templates(DbConnection& db,
                                                                                        std::int64_t id);
// A session id without a row is no error.
std::expected<void, std::string> save_session_templates(DbConnection& db, std::int64_t id,
                                                        const std::vector<SessionAnalysisTemplate>& list);

// Moves the four older markdown columns into the outputs map.
std::expected<void, std::string> migrate_legacy_markdown(DbConnection& db, std::int64_t id);
// Gives a session without its own template list one derived from its outputs and snapshot.
std::expected<void, std::string> migrate_session_templates(DbConnection& db, std::int64_t id,
                                                           const TemplatesLoader& templates);

}  // namespace kestan::core
