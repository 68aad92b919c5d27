#pragma once
// A session's AI result records and the JSON texts they are stored as in recording_sessions:
// the outputs map (analysis_outputs_json), the session's own template copies
// (session_analysis_templates_json) and the old template tab snapshot. Pure functions only:
// no files, no database.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_util.hpp"

namespace kestan::core {

// One analysis result.
struct OutputRecord {
    std::string markdown;
    std::optional<std::string> prompt_fingerprint;

    bool operator==(const OutputRecord&) const = default;
};

// Output key (template key) -> record. The stored text gives the keys no meaningful order.
using OutputsMap = std::map<std::string, OutputRecord>;

// {"markdown": ...} and "prompt_fingerprint" only when present.
ordered_json output_record_to_json(const OutputRecord& r);
// Reads one record; "markdown" required, "prompt_fingerprint" optional (null = none), other
// keys skipped.
std::expected<OutputRecord, std::string> output_record_from_json(const ordered_json& j);

// Compact one-line JSON object for analysis_outputs_json.
std::expected<std::string, std::string> serialize_analysis_outputs(const OutputsMap& outputs);
// None or the empty text: empty map. Anything else must be a JSON object of records; a key
// repeated in the object keeps its last record, a field repeated inside a record is an error.
std::expected<OutputsMap, std::string> parse_analysis_outputs(std::optional<std::string_view> text);

// One global analysis template.
struct AnalysisTemplate {
    std::string id;
    std::string title;
    std::string task_prompt;

    bool operator==(const AnalysisTemplate&) const = default;
};

// {"id", "title", "task_prompt"} in that order.
ordered_json analysis_template_to_json(const AnalysisTemplate& t);

// A session's own copy of a template.
struct SessionAnalysisTemplate {
    std::string session_template_id;
    std::optional<std::string> source_template_id;
    std::string title;
    std::string task_prompt;
    std::int64_t created_at = 0;
    std::int64_t sort_order = 0;
    std::string status;  // "idle", "running", "done", "error" (any text is read)
    std::string result_markdown;
    std::optional<std::string> prompt_fingerprint;
    std::optional<std::string> last_error;

    bool operator==(const SessionAnalysisTemplate&) const = default;
};

// All ten keys in declared order, null written as null.
ordered_json session_template_to_json(const SessionAnalysisTemplate& t);
// Seven required keys; the three optional ones may be missing or null; other keys skipped.
std::expected<SessionAnalysisTemplate, std::string> session_template_from_json(const ordered_json& j);

// Compact JSON array for session_analysis_templates_json.
std::expected<std::string, std::string> serialize_session_templates(const std::vector<SessionAnalysisTemplate>& list);
// None, empty or blank: empty list. Otherwise a JSON array of session templates; a field
// repeated inside one entry is an error.
std::expected<std::vector<SessionAnalysisTemplate>, std::string> deserialize_session_template(
    std::optional<std::string_view> text);

// An entry of the template tab list older versions stored (only ever read).
struct TemplateTabSnapshotItem {
    std::string id;
    std::string title;

    bool operator==(const TemplateTabSnapshotItem&) const = default;
};

// Must be a JSON array of {"id", "title"} objects; anything else (blank included) is an error.
std::expected<std::vector<TemplateTabSnapshotItem>, std::string> parse_template_tab_snapshot(std::string_view text);

// "stpl_{n}_{slug}", the slug made from text (or fallback when text is blank).
std::string make_session_template_id(std::uint64_t n, std::string_view text, std::string_view fallback);

// The global templates indexed by id and by trimmed title; a later template replaces an
// earlier one under the same id or title.
struct TemplateIndexes {
    std::unordered_map<std::string, AnalysisTemplate> by_id;
    std::unordered_map<std::string, AnalysisTemplate> by_title;
};
TemplateIndexes index_templates(const std::vector<AnalysisTemplate>& templates);

// An output key with the title it is shown under; its position in the list is its sort order.
struct TemplateEntry {
    std::string key;
    std::string title;
};

// Gives an older session its template copies: one record per entry that has an output
// (an entry without one still uses up its position).
std::vector<SessionAnalysisTemplate> session_templates_from_snapshot(const std::vector<TemplateEntry>& entries,
                                                                     const OutputsMap& outputs,
                                                                     const TemplateIndexes& indexes,
                                                                     std::int64_t created_at);

// Keys of the outputs map that are not in taken, in the map's order.
std::vector<std::string> filter_unseen_templates(const OutputsMap& outputs, const std::set<std::string>& taken);

}  // namespace kestan::core
