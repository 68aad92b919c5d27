#pragma once
// recording_sessions: the session record, its reads and writes, and the rule for a running AI
// job.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace kestan::core {

// --- Busy rule ----------------------------------------------------------------------------

inline constexpr std::string_view kInterruptedJobError = "应用异常退出，任务已中断";
// The busy test in SQL, for "... WHERE " + kAiBusySql; parenthesised so it combines safely
// with further conditions. GLOB, not LIKE: the prefix is case-sensitive, as in code.
inline constexpr std::string_view kAiBusySql =
    "(ai_status IN ('transcribing','summarizing','generating_report','generating_methodology',"
    "'generating_review') OR ai_status GLOB 'analyzing:*')";
// The same rule in code.
bool is_ai_busy(std::optional<std::string_view> ai_status);

// --- Sessions -----------------------------------------------------------------------------

struct SessionRow {
    std::int64_t id = 0;
    std::string name;
    double start_time = 0.0;
    double end_time = 0.0;
    std::string file_path;
    std::string created_at;
    std::optional<std::string> transcription_text;
    std::optional<std::string> summary_markdown;
    std::optional<std::string> report_markdown;
    std::optional<std::string> methodology_markdown;
    std::optional<std::string> review_markdown;
    std::optional<std::string> ai_status;
    std::optional<std::string> ai_error;
    std::optional<std::string> analysis_outputs_json;
    std::optional<std::string> template_tab_snapshot_json;
    std::optional<std::string> session_analysis_templates_json;

    bool operator==(const SessionRow&) const = default;
};

// The sixteen columns in SessionRow order, for "SELECT " + kSessionColumns + " FROM ...".
extern const std::string_view kSessionColumns;
// Reads a row selected with kSessionColumns; a value of the wrong type is an error.
std::expected<SessionRow, std::string> session_row_from(const Row& row);

// What a read makes of a row it cannot convert: an error, or no session.
enum class UnreadableRow { Error, Absent };
std::expected<std::optional<SessionRow>, std::string> load_session_row(DbConnection& db, std::int64_t id,
                                                                       UnreadableRow unreadable = UnreadableRow::Error);
std::expected<std::int64_t, std::string> insert_session(DbConnection& db, std::string_view name, double start_time,
                                                        double end_time);

// An imported file is stored as "session_<id>_<S>.<ext>", S the second of the import, which is
// also where its session starts; a merge names its file by the second it ran, after its range
// began. So only an import's file carries its session's start, and the level rows over an
// imported session's span are the microphone's at the time of the import, not its audio.
std::string imported_audio_name(std::int64_t id, std::int64_t import_secs, std::string_view ext);
bool holds_imported_audio(const SessionRow& row);
std::expected<std::int64_t, std::string> delete_session_row(DbConnection& db, std::int64_t id);
std::expected<void, std::string> update_session_file_path(DbConnection& db, std::int64_t id, std::string_view path);
// Only the ten AI and result text columns are written; any other name is a no-op success.
std::expected<void, std::string> update_session_text_column(DbConnection& db, std::int64_t id, std::string_view column,
                                                            std::optional<std::string_view> value);
// Strips trailing " (无音频数据)" then " (音频处理失败)" repeats, appends suffix.
std::expected<void, std::string> append_session_name_status(DbConnection& db, std::int64_t id, std::string_view suffix);
// Takes a session whose merge failed (no file path, name ending in " (音频处理失败)") for a
// new run: the name loses its status suffixes in one conditional update, so of two takers only
// one gets it, and a run cut short leaves a merge the next start resumes. False: no such
// session (any more).
std::expected<bool, std::string> claim_failed_session_merge(DbConnection& db, std::int64_t id);
// Whether any session's AI job is running.
std::expected<bool, std::string> count_busy_ai_jobs(DbConnection& db);

// The list's columns (id, name, start_time, end_time, file_path, created_at, ai_status,
// ai_error), newest id first; on_row reads each row as it comes, without a copy.
std::expected<void, std::string> for_each_session_summary(DbConnection& db,
                                                          const std::function<void(const Row&)>& on_row);
// The rows changed (0: no such session).
std::expected<std::int64_t, std::string> set_session_name(DbConnection& db, std::int64_t id, std::string_view name);
// None when the row or its transcript is missing; a value that is not text is an error.
std::expected<std::optional<std::string>, std::string> load_session_transcription(DbConnection& db, std::int64_t id);
std::expected<std::int64_t, std::string> count_sessions(DbConnection& db);
std::expected<std::int64_t, std::string> count_sessions_with_file(DbConnection& db, std::string_view file_path);

// A session whose audio was never stored (no file path yet), read leniently.
struct SessionWithoutAudio {
    std::int64_t id = 0;
    std::optional<std::string> name;
    double start_time = 0.0;
    double end_time = 0.0;
};
// In id order.
std::expected<std::vector<SessionWithoutAudio>, std::string> sessions_without_audio(DbConnection& db);

}  // namespace kestan::core
