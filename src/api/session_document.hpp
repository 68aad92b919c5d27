#pragma once
// The session document: the full view of one session, built from its row and the files
// beside its audio, written with a fixed member order and nulls for missing values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/speaker_identity.hpp"
#include "api/http.hpp"
#include "core/ai_records.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"

namespace kestan::api {

struct AnalysisTemplateStateDto {
    std::string id;
    bool stale = false;
    bool has_output = false;
};

struct SessionAnalysisTemplateDto {
    std::string session_template_id;
    std::optional<std::string> source_template_id;
    std::string title;
    std::string status;
    std::string result_markdown;
    std::optional<std::string> prompt_fingerprint;
    bool stale = false;
    std::optional<std::string> last_error;
};

struct SessionResponse {
    std::int64_t id = 0;
    std::string name;
    double start_time = 0;
    double end_time = 0;
    std::string file_path;
    std::string created_at;
    std::optional<std::string> transcription_text;
    std::optional<std::string> summary_markdown;
    std::optional<std::string> report_markdown;
    std::optional<std::string> methodology_markdown;
    std::optional<std::string> review_markdown;
    std::optional<std::string> ai_status;
    std::optional<std::string> ai_error;
    std::optional<std::string> transcript_md_path;
    std::optional<std::string> meeting_summary_md_path;
    std::optional<std::string> report_md_path;
    std::optional<std::string> methodology_md_path;
    std::optional<std::string> review_md_path;
    std::optional<ai::SpeakerIdentityResult> speaker_identity;
    core::OutputsMap analysis_outputs;
    std::vector<AnalysisTemplateStateDto> analysis_template_states;
    std::optional<std::vector<core::TemplateTabSnapshotItem>> template_tab_snapshot;
    std::vector<SessionAnalysisTemplateDto> session_analysis_templates;
};

// Never fails: every source that cannot be read gives null or an empty collection.
// The audio's files are looked for under root.
SessionResponse build_session_response(const core::DataRoot& root, const core::SessionRow& row,
                                       const std::vector<core::AnalysisTemplate>& global_templates);

core::ordered_json session_response_json(const SessionResponse& doc);
// 200, application/json, compact.
Response serialize_session_response(const SessionResponse& doc);

}  // namespace kestan::api
