// The strict JSON body reader with each body type: the first byte picks the type, the rest is
// the body. Checked against nlohmann's parser: what the reader takes is JSON and its members hold
// the values nlohmann reads; what nlohmann refuses the reader never takes, but for a number
// too large for a double in a member the reader skips (read for its form only); a refusal for
// bad syntax is JSON nlohmann refuses too (past the reader's own depth and range limits).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/bodies.hpp"

using namespace kestan;
using api::Shape;

namespace {

[[noreturn]] void fail(const char* what, std::string_view body, const std::string& detail = {}) {
    std::fprintf(stderr, "%s %s\nbody: %.*s\n", what, detail.c_str(), static_cast<int>(body.size()), body.data());
    std::abort();
}

struct Reference {
    std::optional<core::json> json;
    bool number_overflow = false;  // refused for a number no double holds, and only for that
};

Reference reference(std::string_view body) {
    try {
        return {core::json::parse(body)};
    } catch (const core::json::out_of_range& e) {
        return {std::nullopt, e.id == 406};
    } catch (const core::json::exception&) {
        return {};
    }
}

void same_string(const core::json& ref, const char* key, const std::string& got, std::string_view body) {
    if (!ref.contains(key) || !ref[key].is_string() || ref[key].get<std::string>() != got)
        fail("string differs:", body, key);
}
void same_opt_string(const core::json& ref, const char* key, const std::optional<std::string>& got,
                     std::string_view body) {
    if (got) return same_string(ref, key, *got, body);
    if (ref.contains(key) && !ref[key].is_null()) fail("optional member lost:", body, key);
}
void same_number(const core::json& ref, const char* key, double got, std::string_view body) {
    if (!ref.contains(key) || !ref[key].is_number() || ref[key].get<double>() != got)
        fail("number differs:", body, key);
}
void same_strings(const core::json& ref, const char* key, const std::vector<std::string>& got, std::string_view body) {
    if (!ref.contains(key) || ref[key] != core::json(got)) fail("list differs:", body, key);
}

// Levels of arrays and objects, the outermost counting as 1.
std::size_t depth(const core::json& j) {
    if (!j.is_structured()) return 0;
    std::size_t d = 0;
    for (const auto& v : j) d = std::max(d, depth(v));
    return d + 1;
}

bool has_infinite(const core::json& j) {
    if (j.is_number_float()) return std::isinf(j.get<double>());
    if (!j.is_structured()) return false;
    for (const auto& v : j)
        if (has_infinite(v)) return true;
    return false;
}

// Runs the reader of one body type and compares what it took with the reference.
template <class T, class Compare>
void check(std::string_view body, api::BodyResult<T> (*parse)(std::string_view), Compare compare) {
    auto got = parse(body);
    auto [ref, number_overflow] = reference(body);
    if (got) {
        // The reader range-checks every number it keeps, so the huge one was in a skipped member.
        if (!ref && number_overflow) return;
        if (!ref) fail("took a body that is not JSON", body);
        if (!ref->is_object()) fail("took a body that is no object", body);
        compare(*ref, *got, body);
        return;
    }
    const auto& e = got.error();
    if (e.status != 400 && e.status != 422) fail("refused with another status:", body, std::to_string(e.status));
    if (e.text.empty()) fail("refused without a reason", body);
    // The body's syntax is judged on its own: a type fault first seen gives 422 even when the
    // bytes after it are broken, but a 400 is always bad JSON.
    // nlohmann's parser takes a NUL byte for the end of the input.
    if (e.status != 400 || !ref || body.find('\0') != std::string_view::npos) return;
    if (e.text.find("recursion limit exceeded") != std::string::npos) {
        if (depth(*ref) <= api::kMaxJsonDepth) fail("refused as too deep what is not:", body, e.text);
    } else if (e.text.find("number out of range") != std::string::npos) {
        if (!has_infinite(*ref)) fail("refused a number that a double holds:", body, e.text);
    } else {
        fail("refused as bad JSON what is JSON:", body, e.text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 10) {
        case 0:
            check(body, api::parse_session_create, [](const core::json& r, const api::SessionCreate& b, auto s) {
                same_string(r, "name", b.name, s);
                same_number(r, "start_time", b.start_time, s);
                same_number(r, "end_time", b.end_time, s);
            });
            break;
        case 1:
            check(body, api::parse_session_rename,
                  [](const core::json& r, const api::SessionRename& b, auto s) { same_string(r, "name", b.name, s); });
            break;
        case 2:
            check(body, api::parse_time_range_body, [](const core::json& r, const api::TimeRangeBody& b, auto s) {
                same_number(r, "start_time", b.start_time, s);
                same_number(r, "end_time", b.end_time, s);
            });
            break;
        case 3:
            check(body, api::parse_session_analyze_body,
                  [](const core::json& r, const api::SessionAnalyzeBody& b, auto s) {
                      same_string(r, "template_id", b.template_id, s);
                  });
            break;
        case 4:
            check(body, api::parse_add_session_templates_body,
                  [](const core::json& r, const api::AddSessionAnalysisTemplatesBody& b, auto s) {
                      same_strings(r, "template_ids", b.template_ids, s);
                      bool want = r.contains("run_now") && r["run_now"].is_boolean() && r["run_now"].get<bool>();
                      if (b.run_now != want) fail("run_now differs", s);
                  });
            break;
        case 5:
            check(body, api::parse_hotwords_payload, [](const core::json& r, const api::HotwordsPayload& b, auto s) {
                same_strings(r, "hotwords", b.hotwords, s);
            });
            break;
        case 6:
            check(body, api::parse_templates_update_body,
                  [](const core::json& r, const api::AnalysisTemplatesUpdateBody& b, auto s) {
                      if (!r.contains("templates") || !r["templates"].is_array() ||
                          r["templates"].size() != b.templates.size())
                          fail("template count differs", s);
                      for (std::size_t i = 0; i < b.templates.size(); ++i) {
                          const auto& t = r["templates"][i];
                          same_string(t, "id", b.templates[i].id, s);
                          same_string(t, "title", b.templates[i].title, s);
                          same_string(t, "task_prompt", b.templates[i].task_prompt, s);
                      }
                  });
            break;
        case 7:
            check(body, api::parse_config_update, [](const core::json& r, const api::ConfigUpdate& b, auto s) {
                if (b.silence_stop_min_sec) same_number(r, "silence_stop_min_sec", *b.silence_stop_min_sec, s);
                if (b.silence_stop_max_sec) same_number(r, "silence_stop_max_sec", *b.silence_stop_max_sec, s);
                same_opt_string(r, "sensitivity", b.sensitivity, s);
                if (b.sensitivity_ratios) {
                    const auto& q = r["sensitivity_ratios"];
                    same_number(q, "low", b.sensitivity_ratios->low, s);
                    same_number(q, "medium", b.sensitivity_ratios->medium, s);
                    same_number(q, "high", b.sensitivity_ratios->high, s);
                }
                if (b.recording_retention_days) {
                    const auto& d = r["recording_retention_days"];
                    if (!d.is_number_integer() || d.get<std::int64_t>() != *b.recording_retention_days)
                        fail("retention days differ", s);
                }
            });
            break;
        case 8:
            check(body, api::parse_feedback_submit_body,
                  [](const core::json& r, const api::FeedbackSubmitBody& b, auto s) {
                      same_string(r, "body", b.body, s);
                      same_opt_string(r, "contact_email", b.contact_email, s);
                      same_opt_string(r, "app_version", b.app_version, s);
                      same_opt_string(r, "platform", b.platform, s);
                      same_opt_string(r, "client_locale", b.client_locale, s);
                      same_opt_string(r, "source", b.source, s);
                      same_opt_string(r, "client_request_id", b.client_request_id, s);
                      same_opt_string(r, "client_error_summary", b.client_error_summary, s);
                      same_opt_string(r, "client_log_ref", b.client_log_ref, s);
                  });
            break;
        default:
            check(body, api::parse_analytics_track_body,
                  [](const core::json& r, const api::AnalyticsTrackBody& b, auto s) {
                      same_string(r, "event_id", b.event_id, s);
                      same_string(r, "event_name", b.event_name, s);
                      same_string(r, "event_time", b.event_time, s);
                      same_string(r, "platform", b.platform, s);
                      same_opt_string(r, "user_id", b.user_id, s);
                      same_opt_string(r, "session_id", b.session_id, s);
                      same_opt_string(r, "app_version", b.app_version, s);
                      if (b.props) {
                          if (!r.contains("props") || r["props"] != *b.props) fail("props differ", s);
                      } else if (r.contains("props") && !r["props"].is_null()) {
                          fail("props lost", s);
                      }
                  });
            break;
    }
    return 0;
}
