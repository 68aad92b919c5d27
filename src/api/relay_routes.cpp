#include "api/relay_routes.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "ai/ai_client.hpp"
#include "api/bodies.hpp"
#include "api/context.hpp"
#include "core/text.hpp"

namespace kestan::api {

namespace {

std::optional<std::string> forwarded_token(const Request& req) {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return std::nullopt;
    return ai::bearer_header_value(std::string_view(it->value().data(), it->value().size()));
}

core::json optional_text(const std::optional<std::string>& v) { return v ? core::json(*v) : core::json(nullptr); }

std::int64_t unix_millis(const platform::Clock& clock) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

platform::HttpResult send(const ApiContext& api, const platform::HttpRequest& req) {
    return api.http ? api.http(req) : platform::http_request(req);
}

constexpr const char* kFeedbackService = "反馈服务";

}  // namespace

Response submit_feedback(RequestContext& rc) {
    auto body = parse_feedback_submit_body(rc.body());
    if (!body) return text_response(body.error().status, body.error().text);

    const std::string request_id = fmt::format("desktop-{}", unix_millis(*rc.api.clock));
    core::json relayed = {
        {"app_version", optional_text(body->app_version)},
        {"body", body->body},
        {"client_error_summary", optional_text(body->client_error_summary)},
        {"client_locale", optional_text(body->client_locale)},
        {"client_log_ref", optional_text(body->client_log_ref)},
        {"client_request_id", optional_text(body->client_request_id)},
        {"contact_email", optional_text(body->contact_email)},
        {"platform", optional_text(body->platform)},
        {"source", optional_text(body->source)},
    };
    platform::HttpRequest req;
    req.method = "POST";
    req.url = ai::ai_server_base_url() + "/api/v1/feedback/submit";
    req.headers = {{"Content-Type", "application/json"}, {"X-Request-ID", request_id}};
    // Sent through the client's bearer rule (https or loopback only, never logged).
    req.bearer_token = forwarded_token(rc.req);
    req.body = core::dump_compact(relayed);
    req.timeout = std::chrono::seconds(30);
    req.max_body_bytes = ai::kMaxJsonReply;

    auto reply = send(rc.api, req);
    if (!reply && !reply.error().is_status()) {
        // A reply that arrived and then broke off is an unreadable reply, not a missing one.
        const char* what = reply.error().reply.status > 0 ? "响应无效" : "连接失败";
        return error_response(ApiError{fmt::format("{}{}: {}", kFeedbackService, what, reply.error().message), 502});
    }
    if (!reply) {
        const platform::HttpResponse& r = reply.error().reply;
        std::string text = r.body_truncated ? std::string() : core::sanitize_utf8(r.body);
        std::string message = ai::ai_reply_error_text(text, fmt::format("{}请求失败 ({})", kFeedbackService, r.status));
        const auto status = (r.status >= 100 && r.status <= 999) ? static_cast<std::uint16_t>(r.status) : 502;
        return error_response(ApiError{std::move(message), static_cast<std::uint16_t>(status)});
    }
    auto parsed = ai::parse_ai_json_reply(*reply);
    if (!parsed) {
        return error_response(ApiError{fmt::format("{}响应无效: {}", kFeedbackService, parsed.error().reason), 502});
    }
    core::json answer = parsed->is_object() ? std::move(*parsed) : core::json{{"ok", true}};
    answer["request_id"] = request_id;
    return json_response(answer);
}

Response track_analytics(RequestContext& rc) {
    auto body = parse_analytics_track_body(rc.body());
    if (!body) return text_response(body.error().status, body.error().text);
    auto bad = [](const char* text) { return error_response(ApiError{text, 400}); };
    if (core::trim(body->event_name).empty()) return bad("event_name 不能为空");
    if (core::trim(body->event_id).empty()) return bad("event_id 不能为空");
    if (core::trim(body->event_time).empty()) return bad("event_time 不能为空");
    if (body->platform != "desktop" && body->platform != "web") return bad("platform 仅支持 desktop/web");
    if (body->props && core::dump_compact(*body->props).size() > 2048) return bad("props 过大");

    core::json event = {
        {"app_version", optional_text(body->app_version)},
        {"event_id", core::trim_copy(body->event_id)},
        {"event_name", core::trim_copy(body->event_name)},
        {"event_time", core::trim_copy(body->event_time)},
        {"platform", body->platform},
        {"props", body->props ? *body->props : core::json::object()},
        {"session_id", optional_text(body->session_id)},
        {"user_id", optional_text(body->user_id)},
    };
    platform::HttpRequest req;
    req.method = "POST";
    req.url = ai::ai_server_base_url() + "/api/v1/analytics/track";
    req.headers = {{"Content-Type", "application/json"}};
    req.bearer_token = forwarded_token(rc.req);
    req.body = core::dump_compact(event);
    req.timeout = std::chrono::seconds(10);
    req.max_body_bytes = 64 * 1024;

    auto reply = send(rc.api, req);
    // The reply's body is never looked at: a success status that arrived counts even when the
    // body then breaks off.
    if (!reply && !reply.error().is_status() && reply.error().reply.status > 0) {
        platform::HttpResponse arrived = std::move(reply.error().reply);
        reply = std::move(arrived);
    }
    if (!reply) {
        // Without a configured server the loopback fallback is only a guess; its absence is no fault.
        if (ai::ai_server_configured())
            std::fputs(fmt::format("analytics track failed: {}\n", reply.error().message).c_str(), stderr);
        return json_response(core::json{{"ok", false}});
    }
    return json_response(core::json{{"ok", true}});
}

}  // namespace kestan::api
