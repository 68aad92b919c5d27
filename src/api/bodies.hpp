#pragma once
// The request body types of the local API and their strict readers. Each reader gives the
// body or the framework's refusal (400 not JSON, 422 wrong shape); the routes add their own
// checks afterwards.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_body.hpp"
#include "core/json_util.hpp"

namespace kestan::api {

struct SessionCreate {
    std::string name;
    double start_time = 0;
    double end_time = 0;
};

struct SessionRename {
    std::string name;
};

struct TimeRangeBody {
    double start_time = 0;
    double end_time = 0;
};

struct SessionAnalyzeBody {
    std::string template_id;
};

struct AddSessionAnalysisTemplatesBody {
    std::vector<std::string> template_ids;
    bool run_now = false;
};

struct HotwordsPayload {
    std::vector<std::string> hotwords;
};

struct AnalysisTemplateDto {
    std::string id;
    std::string title;
    std::string task_prompt;
};

struct AnalysisTemplatesUpdateBody {
    std::vector<AnalysisTemplateDto> templates;
};

struct SensitivityRatiosPayload {
    double low = 0;
    double medium = 0;
    double high = 0;
};

struct ConfigUpdate {
    std::optional<double> silence_stop_min_sec;
    std::optional<double> silence_stop_max_sec;
    std::optional<std::string> sensitivity;
    std::optional<SensitivityRatiosPayload> sensitivity_ratios;
    std::optional<std::uint32_t> recording_retention_days;
};

struct FeedbackSubmitBody {
    std::string body;
    std::optional<std::string> contact_email;
    std::optional<std::string> app_version;
    std::optional<std::string> platform;
    std::optional<std::string> client_locale;
    std::optional<std::string> source;
    std::optional<std::string> client_request_id;
    std::optional<std::string> client_error_summary;
    std::optional<std::string> client_log_ref;
};

struct AnalyticsTrackBody {
    std::string event_id;
    std::string event_name;
    std::string event_time;
    std::string platform;
    std::optional<std::string> user_id;
    std::optional<std::string> session_id;
    std::optional<std::string> app_version;
    std::optional<core::json> props;  // any value; null is none
};

template <class T>
using BodyResult = std::expected<T, BodyRejection>;

BodyResult<SessionCreate> parse_session_create(std::string_view body);
BodyResult<SessionRename> parse_session_rename(std::string_view body);
BodyResult<TimeRangeBody> parse_time_range_body(std::string_view body);
BodyResult<SessionAnalyzeBody> parse_session_analyze_body(std::string_view body);
BodyResult<AddSessionAnalysisTemplatesBody> parse_add_session_templates_body(std::string_view body);
BodyResult<HotwordsPayload> parse_hotwords_payload(std::string_view body);
BodyResult<AnalysisTemplatesUpdateBody> parse_templates_update_body(std::string_view body);
BodyResult<ConfigUpdate> parse_config_update(std::string_view body);
BodyResult<FeedbackSubmitBody> parse_feedback_submit_body(std::string_view body);
BodyResult<AnalyticsTrackBody> parse_analytics_track_body(std::string_view body);

}  // namespace kestan::api
