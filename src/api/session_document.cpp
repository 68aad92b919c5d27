#include "api/session_document.hpp"

#include <filesystem>
#include <system_error>

#include "ai/ai_artifacts.hpp"
#include "core/text.hpp"

namespace kestan::api {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<std::string> canonical_text(const fs::path& p) {
    if (!is_file(p)) return std::nullopt;
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return core::sanitize_utf8(c.string());
}

bool not_blank(std::string_view s) { return !core::trim(s).empty(); }

// The stored markdown, untrimmed, when the key holds a non-blank one.
std::optional<std::string> lookup_trimmed(const core::OutputsMap& outputs, const std::string& key) {
    auto it = outputs.find(key);
    if (it == outputs.end() || !not_blank(it->second.markdown)) return std::nullopt;
    return it->second.markdown;
}

template <class T>
core::ordered_json opt(const std::optional<T>& v) {
    return v ? core::ordered_json(*v) : core::ordered_json(nullptr);
}

}  // namespace

SessionResponse build_session_response(const core::DataRoot& root, const core::SessionRow& row,
                                       const std::vector<core::AnalysisTemplate>& global_templates) {
    SessionResponse d;
    d.id = row.id;
    d.name = row.name;
    d.start_time = row.start_time;
    d.end_time = row.end_time;
    d.file_path = row.file_path;
    d.created_at = row.created_at;
    d.transcription_text = row.transcription_text;
    d.ai_status = row.ai_status;
    d.ai_error = row.ai_error;

    std::optional<fs::path> audio = ai::session_audio_path(root, row.file_path);
    if (audio && is_file(*audio)) {
        auto md = ai::session_markdown_paths(*audio);
        d.transcript_md_path = canonical_text(md[0]);
        d.meeting_summary_md_path = canonical_text(md[1]);
        d.report_md_path = canonical_text(md[2]);
        d.methodology_md_path = canonical_text(md[3]);
        d.review_md_path = canonical_text(md[4]);
        d.speaker_identity = ai::load_speaker_identity(*audio);
    }

    if (auto parsed = core::parse_analysis_outputs(row.analysis_outputs_json)) d.analysis_outputs = std::move(*parsed);
    const core::OutputsMap& outputs = d.analysis_outputs;

    if (row.template_tab_snapshot_json && not_blank(*row.template_tab_snapshot_json)) {
        if (auto snap = core::parse_template_tab_snapshot(*row.template_tab_snapshot_json))
            d.template_tab_snapshot = std::move(*snap);
    }

    auto state_for = [&](const std::string& key, const core::AnalysisTemplate* tpl) {
        AnalysisTemplateStateDto s{key, false, false};
        auto it = outputs.find(key);
        if (it != outputs.end()) {
            s.has_output = not_blank(it->second.markdown);
            s.stale = tpl && ai::is_output_stale(tpl->task_prompt, it->second);
        }
        return s;
    };
    if (d.template_tab_snapshot) {
        for (const auto& item : *d.template_tab_snapshot) {
            const core::AnalysisTemplate* tpl = nullptr;
            for (const auto& t : global_templates)
                if (t.id == item.id) {
                    tpl = &t;
                    break;
                }
            d.analysis_template_states.push_back(state_for(item.id, tpl));
        }
    } else {
        for (const auto& t : global_templates) d.analysis_template_states.push_back(state_for(t.id, &t));
    }

    if (auto list = core::deserialize_session_template(row.session_analysis_templates_json)) {
        for (const auto& e : *list) {
            bool stale = not_blank(e.result_markdown) && e.prompt_fingerprint &&
                         *e.prompt_fingerprint != ai::compute_prompt_fingerprint(e.task_prompt);
            d.session_analysis_templates.push_back({e.session_template_id, e.source_template_id, e.title, e.status,
                                                    e.result_markdown, e.prompt_fingerprint, stale, e.last_error});
        }
    }

    d.summary_markdown = lookup_trimmed(outputs, "summary");
    if (!d.summary_markdown) d.summary_markdown = row.summary_markdown;
    d.report_markdown = lookup_trimmed(outputs, "report");
    if (!d.report_markdown) d.report_markdown = row.report_markdown;
    d.methodology_markdown = lookup_trimmed(outputs, "methodology");
    if (!d.methodology_markdown) d.methodology_markdown = row.methodology_markdown;
    d.review_markdown = lookup_trimmed(outputs, "review");
    if (!d.review_markdown) d.review_markdown = row.review_markdown;
    return d;
}

core::ordered_json session_response_json(const SessionResponse& d) {
    using oj = core::ordered_json;
    oj j = oj::object();
    j["id"] = d.id;
    j["name"] = d.name;
    j["start_time"] = d.start_time;
    j["end_time"] = d.end_time;
    j["file_path"] = d.file_path;
    j["created_at"] = d.created_at;
    j["transcription_text"] = opt(d.transcription_text);
    j["summary_markdown"] = opt(d.summary_markdown);
    j["report_markdown"] = opt(d.report_markdown);
    j["methodology_markdown"] = opt(d.methodology_markdown);
    j["review_markdown"] = opt(d.review_markdown);
    j["ai_status"] = opt(d.ai_status);
    j["ai_error"] = opt(d.ai_error);
    j["transcript_md_path"] = opt(d.transcript_md_path);
    j["meeting_summary_md_path"] = opt(d.meeting_summary_md_path);
    j["report_md_path"] = opt(d.report_md_path);
    j["methodology_md_path"] = opt(d.methodology_md_path);
    j["review_md_path"] = opt(d.review_md_path);
    if (d.speaker_identity) {
        const auto& s = *d.speaker_identity;
        oj si = oj::object();
        si["self_identified"] = s.self_identified;
        si["self_speaker_id"] = opt(s.self_speaker_id);
        si["self_match_score"] = opt(s.self_match_score);
        si["self_threshold_used"] = s.self_threshold_used;
        si["self_score_margin"] = opt(s.self_score_margin);
        si["profile_version"] = s.profile_version;
        oj scores = oj::array();
        for (const auto& c : s.speaker_scores) {
            oj e = oj::object();
            e["speaker_id"] = c.speaker_id;
            e["score"] = c.score;
            e["duration_ms"] = c.duration_ms;
            scores.push_back(std::move(e));
        }
        si["speaker_scores"] = std::move(scores);
        si["updated_at"] = s.updated_at;
        j["speaker_identity"] = std::move(si);
    } else {
        j["speaker_identity"] = nullptr;
    }
    // A std::map iterates in byte order of its keys.
    oj outs = oj::object();
    for (const auto& [key, rec] : d.analysis_outputs) outs[key] = core::output_record_to_json(rec);
    j["analysis_outputs"] = std::move(outs);
    oj states = oj::array();
    for (const auto& s : d.analysis_template_states) {
        oj e = oj::object();
        e["id"] = s.id;
        e["stale"] = s.stale;
        e["has_output"] = s.has_output;
        states.push_back(std::move(e));
    }
    j["analysis_template_states"] = std::move(states);
    if (d.template_tab_snapshot) {
        oj snap = oj::array();
        for (const auto& item : *d.template_tab_snapshot) {
            oj e = oj::object();
            e["id"] = item.id;
            e["title"] = item.title;
            snap.push_back(std::move(e));
        }
        j["template_tab_snapshot"] = std::move(snap);
    } else {
        j["template_tab_snapshot"] = nullptr;
    }
    oj list = oj::array();
    for (const auto& t : d.session_analysis_templates) {
        oj e = oj::object();
        e["session_template_id"] = t.session_template_id;
        e["source_template_id"] = opt(t.source_template_id);
        e["title"] = t.title;
        e["status"] = t.status;
        e["result_markdown"] = t.result_markdown;
        e["prompt_fingerprint"] = opt(t.prompt_fingerprint);
        e["stale"] = t.stale;
        e["last_error"] = opt(t.last_error);
        list.push_back(std::move(e));
    }
    j["session_analysis_templates"] = std::move(list);
    return j;
}

Response serialize_session_response(const SessionResponse& doc) { return json_response(session_response_json(doc)); }

}  // namespace kestan::api
