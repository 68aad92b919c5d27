#include "core/session_rows.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <filesystem>

namespace kestan::core {

namespace {

// The only columns update_session_text_column writes; the SQL names the entry from this list,
// never the caller's text.
constexpr std::array<std::string_view, 10> kTextColumns{
    "transcription_text",
    "summary_markdown",
    "report_markdown",
    "methodology_markdown",
    "review_markdown",
    "analysis_outputs_json",
    "template_tab_snapshot_json",
    "session_analysis_templates_json",
    "ai_status",
    "ai_error",
};

constexpr std::string_view kNoAudioSuffix = " (无音频数据)";
constexpr std::string_view kFailedSuffix = " (音频处理失败)";

// The name without the merge's status suffixes: " (无音频数据)" repeats, then " (音频处理失败)" repeats.
std::string_view without_status_suffix(std::string_view name) {
    for (std::string_view s : {kNoAudioSuffix, kFailedSuffix}) {
        while (name.ends_with(s)) name.remove_suffix(s.size());
    }
    return name;
}

}  // namespace

// --- Busy rule ----------------------------------------------------------------------------

bool is_ai_busy(std::optional<std::string_view> ai_status) {
    if (!ai_status) return false;
    std::string_view s = *ai_status;
    return s == "transcribing" || s == "summarizing" || s == "generating_report" || s == "generating_methodology" ||
           s == "generating_review" || s.starts_with("analyzing:");
}

// --- Sessions -----------------------------------------------------------------------------

const std::string_view kSessionColumns =
    "id, name, start_time, end_time, file_path, created_at,\n"
    "                transcription_text, summary_markdown, report_markdown,\n"
    "                methodology_markdown, review_markdown, ai_status, ai_error,\n"
    "                analysis_outputs_json, template_tab_snapshot_json, session_analysis_templates_json";

std::expected<SessionRow, std::string> session_row_from(const Row& r) {
    SessionRow s;
    if (r.type(0) != DbType::Integer) return std::unexpected(r.type_error(0));
    s.id = r.int64(0);
    if (r.type(1) != DbType::Text) return std::unexpected(r.type_error(1));
    s.name = *r.text(1);
    auto start = as_f64(r, 2);
    if (!start) return std::unexpected(r.type_error(2));
    auto end = as_f64(r, 3);
    if (!end) return std::unexpected(r.type_error(3));
    s.start_time = *start;
    s.end_time = *end;
    auto lenient_text = [&](int col) { return r.type(col) == DbType::Text ? *r.text(col) : std::string(); };
    s.file_path = lenient_text(4);
    s.created_at = lenient_text(5);
    std::optional<std::string>* optional_texts[] = {
        &s.transcription_text,
        &s.summary_markdown,
        &s.report_markdown,
        &s.methodology_markdown,
        &s.review_markdown,
        &s.ai_status,
        &s.ai_error,
        &s.analysis_outputs_json,
        &s.template_tab_snapshot_json,
        &s.session_analysis_templates_json,
    };
    int col = 6;
    for (auto* field : optional_texts) {
        DbType t = r.type(col);
        if (t == DbType::Text) {
            *field = r.text(col);
        } else if (t != DbType::Null) {
            return std::unexpected(r.type_error(col));
        }
        ++col;
    }
    return s;
}

std::expected<std::optional<SessionRow>, std::string> load_session_row(DbConnection& db, std::int64_t id,
                                                                       UnreadableRow unreadable) {
    std::optional<SessionRow> out;
    std::string conversion;
    auto r = query_rows(
        db, fmt::format("SELECT {}\n         FROM recording_sessions\n         WHERE id = ?1", kSessionColumns), {id},
        [&](const Row& row) {
            if (out || !conversion.empty()) return;
            auto s = session_row_from(row);
            if (s) {
                out = std::move(*s);
            } else {
                conversion = s.error();
            }
        });
    if (!r) return std::unexpected(r.error());
    if (!conversion.empty()) {
        if (unreadable == UnreadableRow::Absent) return std::nullopt;
        return std::unexpected(conversion);
    }
    return out;
}

std::string imported_audio_name(std::int64_t id, std::int64_t import_secs, std::string_view ext) {
    return fmt::format("session_{}_{}.{}", id, import_secs, ext);
}

bool holds_imported_audio(const SessionRow& row) {
    if (row.file_path.empty() || !(std::floor(row.start_time) == row.start_time)) return false;
    const std::string stem = std::filesystem::path(row.file_path).stem().string();
    return stem == fmt::format("session_{}_{}", row.id, static_cast<std::int64_t>(row.start_time));
}

std::expected<std::int64_t, std::string> insert_session(DbConnection& db, std::string_view name, double start_time,
                                                        double end_time) {
    auto r = db.exec_bound(
        "INSERT INTO recording_sessions (name, start_time, end_time, file_path, created_at)\n"
        "         VALUES (?1, ?2, ?3, '', datetime('now'))",
        {name, start_time, end_time});
    if (!r) return std::unexpected(r.error());
    return db.last_insert_rowid();
}

std::expected<std::int64_t, std::string> delete_session_row(DbConnection& db, std::int64_t id) {
    return db.exec_bound("DELETE FROM recording_sessions WHERE id = ?1", {id});
}

std::expected<void, std::string> update_session_file_path(DbConnection& db, std::int64_t id, std::string_view path) {
    auto r = db.exec_bound("UPDATE recording_sessions SET file_path = ?1 WHERE id = ?2", {path, id});
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> update_session_text_column(DbConnection& db, std::int64_t id, std::string_view column,
                                                            std::optional<std::string_view> value) {
    const std::string_view* known = nullptr;
    for (const auto& c : kTextColumns) {
        if (c == column) known = &c;
    }
    if (!known) return {};
    auto r = db.exec_bound(fmt::format("UPDATE recording_sessions SET {} = ?1 WHERE id = ?2", *known), {value, id});
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> append_session_name_status(DbConnection& db, std::int64_t id,
                                                            std::string_view suffix) {
    std::optional<std::string> name;
    std::string conversion;
    bool seen = false;
    auto q = query_rows(db, "SELECT name FROM recording_sessions WHERE id = ?1", {id}, [&](const Row& row) {
        if (seen) return;
        seen = true;
        if (row.type(0) == DbType::Text) {
            name = row.text(0);
        } else {
            conversion = row.type_error(0);
        }
    });
    if (!q) return std::unexpected(q.error());
    if (!seen) return std::unexpected(std::string(kNoRows));
    if (!name) return std::unexpected(conversion);

    std::string updated = std::string(without_status_suffix(*name)) + std::string(suffix);
    auto u = set_session_name(db, id, updated);
    if (!u) return std::unexpected(u.error());
    return {};
}

std::expected<bool, std::string> claim_failed_session_merge(DbConnection& db, std::int64_t id) {
    std::optional<std::string> name;
    auto q =
        query_rows(db, "SELECT name FROM recording_sessions WHERE id = ?1 AND (file_path IS NULL OR file_path = '')",
                   {id}, [&](const Row& row) {
                       if (row.type(0) == DbType::Text) name = row.text(0);
                   });
    if (!q) return std::unexpected(q.error());
    if (!name || !name->ends_with(kFailedSuffix)) return false;
    auto u = db.exec_bound(
        "UPDATE recording_sessions SET name = ?1 WHERE id = ?2 AND name = ?3 AND (file_path IS NULL OR file_path = '')",
        {without_status_suffix(*name), id, *name});
    if (!u) return std::unexpected(u.error());
    return *u == 1;
}

std::expected<bool, std::string> count_busy_ai_jobs(DbConnection& db) {
    auto n = db.query_int64(fmt::format("SELECT COUNT(*) FROM recording_sessions WHERE {}", kAiBusySql));
    if (!n) return std::unexpected(n.error());
    return *n > 0;
}

std::expected<void, std::string> for_each_session_summary(DbConnection& db,
                                                          const std::function<void(const Row&)>& on_row) {
    return query_rows(db,
                      "SELECT id, name, start_time, end_time, file_path, created_at, ai_status, ai_error "
                      "FROM recording_sessions ORDER BY id DESC",
                      {}, on_row);
}

std::expected<std::int64_t, std::string> set_session_name(DbConnection& db, std::int64_t id, std::string_view name) {
    return db.exec_bound("UPDATE recording_sessions SET name = ?1 WHERE id = ?2", {name, id});
}

std::expected<std::optional<std::string>, std::string> load_session_transcription(DbConnection& db, std::int64_t id) {
    std::optional<std::string> text;
    std::string type_error;
    auto q = query_rows(db, "SELECT transcription_text FROM recording_sessions WHERE id = ?1", {id}, [&](const Row& r) {
        if (r.type(0) == DbType::Text)
            text = *r.text(0);
        else if (r.type(0) != DbType::Null)
            type_error = r.type_error(0);
    });
    if (!q) return std::unexpected(q.error());
    if (!type_error.empty()) return std::unexpected(type_error);
    return text;
}

std::expected<std::int64_t, std::string> count_sessions(DbConnection& db) {
    return db.query_int64("SELECT COUNT(*) FROM recording_sessions");
}

std::expected<std::int64_t, std::string> count_sessions_with_file(DbConnection& db, std::string_view file_path) {
    return db.query_int64("SELECT COUNT(*) FROM recording_sessions WHERE file_path = ?1", {file_path});
}

std::expected<std::vector<SessionWithoutAudio>, std::string> sessions_without_audio(DbConnection& db) {
    std::vector<SessionWithoutAudio> out;
    auto r =
        query_rows(db,
                   "SELECT id, name, start_time, end_time FROM recording_sessions "
                   "WHERE file_path IS NULL OR file_path = '' ORDER BY id",
                   {}, [&](const Row& row) { out.push_back({row.int64(0), row.text(1), row.real(2), row.real(3)}); });
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace kestan::core
