#include "core/session_results.hpp"

#include <set>

#include "core/text.hpp"

namespace kestan::core {

namespace {

// Runs a one-row boolean SELECT for the session; none when the row does not exist.
std::expected<std::optional<bool>, std::string> ask_row(DbConnection& db, std::string_view sql, std::int64_t id) {
    std::optional<bool> answer;
    auto r = query_rows(db, sql, {id}, [&](const Row& row) {
        if (!answer) answer = row.int64(0) != 0;
    });
    if (!r) return std::unexpected(r.error());
    return answer;
}

}  // namespace

std::expected<std::optional<SessionRow>, std::string> get_session(DbConnection& db, std::int64_t id,
                                                                  const TemplatesLoader& templates,
                                                                  UnreadableRow unreadable) {
    if (auto r = migrate_legacy_markdown(db, id); !r) return std::unexpected(r.error());
    if (auto r = migrate_session_templates(db, id, templates); !r) return std::unexpected(r.error());
    return load_session_row(db, id, unreadable);
}

std::expected<OutputsMap, std::string> load_analysis_outputs(DbConnection& db, std::int64_t id) {
    auto row = load_session_row(db, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return OutputsMap{};
    return parse_analysis_outputs((*row)->analysis_outputs_json);
}

std::expected<void, std::string> save_analysis_outputs(DbConnection& db, std::int64_t id, const OutputsMap& outputs) {
    auto text = serialize_analysis_outputs(outputs);
    if (!text) return std::unexpected(text.error());
    auto r = db.exec_bound("UPDATE recording_sessions SET analysis_outputs_json = ?1 WHERE id = ?2", {*text, id});
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<std::vector<SessionAnalysisTemplate>, std::string> load_session_templates(DbConnection& db,
                                                                                        std::int64_t id) {
    auto row = load_session_row(db, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::vector<SessionAnalysisTemplate>{};
    return deserialize_session_template((*row)->session_analysis_templates_json);
}

std::expected<void, std::string> save_session_templates(DbConnection& db, std::int64_t id,
                                                        const std::vector<SessionAnalysisTemplate>& list) {
    auto text = serialize_session_templates(list);
    if (!text) return std::unexpected(text.error());
    auto r =
        db.exec_bound("UPDATE recording_sessions SET session_analysis_templates_json = ?1 WHERE id = ?2", {*text, id});
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> migrate_legacy_markdown(DbConnection& db, std::int64_t id) {
    // SQL TRIM strips spaces only; the per-column test below trims all white space.
    auto needed = ask_row(db,
                          "SELECT COALESCE(TRIM(analysis_outputs_json), '') IN ('', '{}')\n"
                          "   AND (COALESCE(TRIM(summary_markdown), '') <> ''\n"
                          "     OR COALESCE(TRIM(report_markdown), '') <> ''\n"
                          "     OR COALESCE(TRIM(methodology_markdown), '') <> ''\n"
                          "     OR COALESCE(TRIM(review_markdown), '') <> '')\n"
                          "FROM recording_sessions WHERE id = ?1",
                          id);
    if (!needed) return std::unexpected(needed.error());
    if (!needed->value_or(false)) return {};

    auto row = load_session_row(db, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    const SessionRow& s = **row;

    OutputsMap outputs;
    const std::pair<const std::optional<std::string>*, const char*> legacy[] = {
        {&s.summary_markdown, "summary"},
        {&s.report_markdown, "report"},
        {&s.methodology_markdown, "methodology"},
        {&s.review_markdown, "review"},
    };
    for (const auto& [column, key] : legacy) {
        if (!*column) continue;
        auto text = trim(**column);
        if (!text.empty()) outputs[key] = OutputRecord{std::string(text), std::nullopt};
    }
    auto text = serialize_analysis_outputs(outputs);
    if (!text) return std::unexpected(text.error());
    auto r = db.exec_bound(
        "UPDATE recording_sessions SET analysis_outputs_json = ?1,\n"
        "            summary_markdown = NULL, report_markdown = NULL,\n"
        "            methodology_markdown = NULL, review_markdown = NULL\n"
        "         WHERE id = ?2",
        {*text, id});
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> migrate_session_templates(DbConnection& db, std::int64_t id,
                                                           const TemplatesLoader& templates) {
    auto needed = ask_row(db,
                          "SELECT COALESCE(TRIM(session_analysis_templates_json), '') = ''\n"
                          "   AND (COALESCE(TRIM(template_tab_snapshot_json), '') <> ''\n"
                          "     OR COALESCE(TRIM(analysis_outputs_json), '') NOT IN ('', '{}'))\n"
                          "FROM recording_sessions WHERE id = ?1",
                          id);
    if (!needed) return std::unexpected(needed.error());
    if (!needed->value_or(false)) return {};

    auto row = load_session_row(db, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    const SessionRow& s = **row;

    auto outputs = parse_analysis_outputs(s.analysis_outputs_json);
    if (!outputs) return std::unexpected(outputs.error());

    std::vector<TemplateTabSnapshotItem> snapshot;
    if (s.template_tab_snapshot_json) {
        if (auto parsed = parse_template_tab_snapshot(*s.template_tab_snapshot_json)) snapshot = std::move(*parsed);
    }

    std::vector<AnalysisTemplate> globals;
    if (templates) {
        if (auto loaded = templates()) globals = std::move(*loaded);
    }
    const TemplateIndexes indexes = index_templates(globals);

    std::vector<SessionAnalysisTemplate> list;
    if (!outputs->empty()) {
        std::vector<TemplateEntry> entries;
        std::set<std::string> taken;
        for (const auto& item : snapshot) {
            if (!outputs->contains(item.id) || taken.contains(item.id)) continue;
            taken.insert(item.id);
            entries.push_back({item.id, item.title});
        }
        // The map iterates its keys in ascending byte order.
        for (auto& key : filter_unseen_templates(*outputs, taken)) {
            auto tpl = indexes.by_id.find(key);
            std::string title = tpl != indexes.by_id.end() ? tpl->second.title : key;
            entries.push_back({std::move(key), std::move(title)});
        }
        list = session_templates_from_snapshot(entries, *outputs, indexes, 0);
    }
    // An empty list is stored too, so the row is not looked at again.
    return save_session_templates(db, id, list);
}

}  // namespace kestan::core
