#include "api/bodies.hpp"

namespace kestan::api {

namespace {

using K = Shape::Kind;

const Shape kString{K::String, nullptr, {}, nullptr};
const Shape kNumber{K::Number, nullptr, {}, nullptr};
const Shape kU32{K::U32, nullptr, {}, nullptr};
const Shape kBool{K::Bool, nullptr, {}, nullptr};
const Shape kAny{K::Any, nullptr, {}, nullptr};
const Shape kStringList{K::Array, nullptr, {}, &kString};

const Shape kSessionCreate{K::Struct,
                           "SessionCreate",
                           {{"name", &kString, true}, {"start_time", &kNumber, true}, {"end_time", &kNumber, true}}};
const Shape kSessionRename{K::Struct, "SessionRename", {{"name", &kString, true}}};
const Shape kTimeRange{K::Struct, "TimeRangeBody", {{"start_time", &kNumber, true}, {"end_time", &kNumber, true}}};
const Shape kAnalyze{K::Struct, "SessionAnalyzeBody", {{"template_id", &kString, true}}};
const Shape kAddTemplates{K::Struct,
                          "AddSessionAnalysisTemplatesBody",
                          {{"template_ids", &kStringList, true}, {"run_now", &kBool, false, true}}};
const Shape kHotwords{K::Struct, "HotwordsPayload", {{"hotwords", &kStringList, true}}};
const Shape kTemplateDto{K::Struct,
                         "AnalysisTemplateDto",
                         {{"id", &kString, true}, {"title", &kString, true}, {"task_prompt", &kString, true}}};
const Shape kTemplateList{K::Array, nullptr, {}, &kTemplateDto};
const Shape kTemplatesUpdate{K::Struct, "AnalysisTemplatesUpdateBody", {{"templates", &kTemplateList, true}}};
const Shape kRatios{K::Struct,
                    "SensitivityRatiosPayload",
                    {{"low", &kNumber, true}, {"medium", &kNumber, true}, {"high", &kNumber, true}}};
const Shape kConfigUpdate{K::Struct,
                          "ConfigUpdate",
                          {{"silence_stop_min_sec", &kNumber, false},
                           {"silence_stop_max_sec", &kNumber, false},
                           {"sensitivity", &kString, false},
                           {"sensitivity_ratios", &kRatios, false},
                           {"recording_retention_days", &kU32, false}}};
const Shape kFeedback{K::Struct,
                      "FeedbackSubmitBody",
                      {{"body", &kString, true},
                       {"contact_email", &kString, false},
                       {"app_version", &kString, false},
                       {"platform", &kString, false},
                       {"client_locale", &kString, false},
                       {"source", &kString, false},
                       {"client_request_id", &kString, false},
                       {"client_error_summary", &kString, false},
                       {"client_log_ref", &kString, false}}};
const Shape kAnalytics{K::Struct,
                       "AnalyticsTrackBody",
                       {{"event_id", &kString, true},
                        {"event_name", &kString, true},
                        {"event_time", &kString, true},
                        {"platform", &kString, true},
                        {"user_id", &kString, false},
                        {"session_id", &kString, false},
                        {"app_version", &kString, false},
                        {"props", &kAny, false}}};

// The reader has checked every type, so these reads cannot fail.
std::string str(const core::json& j, const char* k) { return j.at(k).get<std::string>(); }
std::optional<std::string> opt_str(const core::json& j, const char* k) {
    if (!j.contains(k)) return std::nullopt;
    return j.at(k).get<std::string>();
}
std::optional<double> opt_num(const core::json& j, const char* k) {
    if (!j.contains(k)) return std::nullopt;
    return j.at(k).get<double>();
}
std::vector<std::string> str_list(const core::json& j, const char* k) {
    return j.at(k).get<std::vector<std::string>>();
}

template <class T, class F>
BodyResult<T> read_as(std::string_view body, const Shape& shape, F&& convert) {
    auto j = read_json_body(body, shape);
    if (!j) return std::unexpected(j.error());
    return convert(*j);
}

}  // namespace

BodyResult<SessionCreate> parse_session_create(std::string_view body) {
    return read_as<SessionCreate>(body, kSessionCreate, [](const core::json& j) {
        return SessionCreate{str(j, "name"), j.at("start_time").get<double>(), j.at("end_time").get<double>()};
    });
}

BodyResult<SessionRename> parse_session_rename(std::string_view body) {
    return read_as<SessionRename>(body, kSessionRename,
                                  [](const core::json& j) { return SessionRename{str(j, "name")}; });
}

BodyResult<TimeRangeBody> parse_time_range_body(std::string_view body) {
    return read_as<TimeRangeBody>(body, kTimeRange, [](const core::json& j) {
        return TimeRangeBody{j.at("start_time").get<double>(), j.at("end_time").get<double>()};
    });
}

BodyResult<SessionAnalyzeBody> parse_session_analyze_body(std::string_view body) {
    return read_as<SessionAnalyzeBody>(body, kAnalyze,
                                       [](const core::json& j) { return SessionAnalyzeBody{str(j, "template_id")}; });
}

BodyResult<AddSessionAnalysisTemplatesBody> parse_add_session_templates_body(std::string_view body) {
    return read_as<AddSessionAnalysisTemplatesBody>(body, kAddTemplates, [](const core::json& j) {
        return AddSessionAnalysisTemplatesBody{str_list(j, "template_ids"), j.value("run_now", false)};
    });
}

BodyResult<HotwordsPayload> parse_hotwords_payload(std::string_view body) {
    return read_as<HotwordsPayload>(body, kHotwords,
                                    [](const core::json& j) { return HotwordsPayload{str_list(j, "hotwords")}; });
}

BodyResult<AnalysisTemplatesUpdateBody> parse_templates_update_body(std::string_view body) {
    return read_as<AnalysisTemplatesUpdateBody>(body, kTemplatesUpdate, [](const core::json& j) {
        AnalysisTemplatesUpdateBody out;
        for (const auto& t : j.at("templates"))
            out.templates.push_back({str(t, "id"), str(t, "title"), str(t, "task_prompt")});
        return out;
    });
}

BodyResult<ConfigUpdate> parse_config_update(std::string_view body) {
    return read_as<ConfigUpdate>(body, kConfigUpdate, [](const core::json& j) {
        ConfigUpdate c;
        c.silence_stop_min_sec = opt_num(j, "silence_stop_min_sec");
        c.silence_stop_max_sec = opt_num(j, "silence_stop_max_sec");
        c.sensitivity = opt_str(j, "sensitivity");
        if (j.contains("sensitivity_ratios")) {
            const auto& r = j.at("sensitivity_ratios");
            c.sensitivity_ratios = SensitivityRatiosPayload{r.at("low").get<double>(), r.at("medium").get<double>(),
                                                            r.at("high").get<double>()};
        }
        if (j.contains("recording_retention_days"))
            c.recording_retention_days = j.at("recording_retention_days").get<std::uint32_t>();
        return c;
    });
}

BodyResult<FeedbackSubmitBody> parse_feedback_submit_body(std::string_view body) {
    return read_as<FeedbackSubmitBody>(body, kFeedback, [](const core::json& j) {
        return FeedbackSubmitBody{str(j, "body"),
                                  opt_str(j, "contact_email"),
                                  opt_str(j, "app_version"),
                                  opt_str(j, "platform"),
                                  opt_str(j, "client_locale"),
                                  opt_str(j, "source"),
                                  opt_str(j, "client_request_id"),
                                  opt_str(j, "client_error_summary"),
                                  opt_str(j, "client_log_ref")};
    });
}

BodyResult<AnalyticsTrackBody> parse_analytics_track_body(std::string_view body) {
    return read_as<AnalyticsTrackBody>(body, kAnalytics, [](const core::json& j) {
        AnalyticsTrackBody b{str(j, "event_id"),        str(j, "event_name"),  str(j, "event_time"),
                             str(j, "platform"),        opt_str(j, "user_id"), opt_str(j, "session_id"),
                             opt_str(j, "app_version"), std::nullopt};
        if (j.contains("props")) b.props = j.at("props");
        return b;
    });
}

}  // namespace kestan::api
