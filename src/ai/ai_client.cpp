#include "ai/ai_client.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time_format.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

#ifndef KESTAN_DEFAULT_AI_SERVER_URL
#define KESTAN_DEFAULT_AI_SERVER_URL ""
#endif

namespace kestan::ai {

namespace {

using platform::HttpError;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpResult;

constexpr std::size_t kErrorBodyCut = 500;
// JSON replies (a long transcript with its sentences) may be far larger than text ones.

std::string string_or_empty(const core::json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

// "12.3s", "850.0ms": one decimal in the largest unit that fits.
std::string format_elapsed(std::chrono::nanoseconds d) {
    auto ns = d.count() < 0 ? 0 : d.count();
    if (ns >= 1'000'000'000) return fmt::format("{:.1f}s", static_cast<double>(ns) / 1e9);
    if (ns >= 1'000'000) return fmt::format("{:.1f}ms", static_cast<double>(ns) / 1e6);
    if (ns >= 1'000) return fmt::format("{:.1f}\u00b5s", static_cast<double>(ns) / 1e3);
    return fmt::format("{:.1f}ns", static_cast<double>(ns));
}

// First n characters (code points) of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return s.substr(0, i);
}

std::string text_unreadable_reason(const HttpResponse& reply) {
    if (reply.body_truncated) return reply.body_error.empty() ? std::string("reply body incomplete") : reply.body_error;
    if (reply.body.size() > kMaxTextReply) return fmt::format("reply body exceeds {} bytes", kMaxTextReply);
    return "reply body is not valid UTF-8";
}

// The parser's message quotes the bytes it stopped at, which need not be UTF-8 (or end inside a
// character); the text goes on into answers and records.
std::string parse_error_text(const core::json::exception& e) { return core::sanitize_utf8(e.what()); }

// The form's parts must not hold its delimiter, or a server reads other parts than were sent.
bool holds_delimiter(std::string_view part, std::string_view delimiter) {
    return std::search(part.begin(), part.end(),
                       std::boyer_moore_horspool_searcher(delimiter.begin(), delimiter.end())) != part.end();
}

// A boundary as multipart forms allow one: 1 to 70 of their characters, not ending in a space.
// Anything else (a line break above all) lets content end a part early or breaks the header.
bool valid_boundary(std::string_view b) {
    constexpr std::string_view extra = "'()+_,-./:=? ";
    if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
    return std::all_of(b.begin(), b.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               extra.find(c) != std::string_view::npos;
    });
}

HttpRequest json_post(std::string url, const core::json& body, std::chrono::milliseconds timeout) {
    HttpRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = core::dump_compact(body);
    req.timeout = timeout;
    req.max_body_bytes = kMaxJsonReply;
    return req;
}

// A form header value may not break its line; a quote would end the quoted value early.
[[nodiscard]] core::Result<std::string> form_header_value(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\r' || c == '\n') return core::failure(core::ErrorKind::invalid, "OSS 上传失败: 文件名含有换行符");
        if (c == '"') {
            out += "%22";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

namespace {

// The configured address, or an empty text.
std::string configured_ai_server() {
    std::string chosen;
    if (auto v = platform::get_env("KESTAN_AI_SERVER_URL"); v && core::is_valid_utf8(*v)) {
        chosen = core::trim_copy(*v);
    }
    if (chosen.empty()) chosen = core::trim_copy(KESTAN_DEFAULT_AI_SERVER_URL);
    return chosen;
}

}  // namespace

std::string ai_server_base_url() {
    std::string chosen = configured_ai_server();
    if (chosen.empty()) chosen = kLoopbackAiServer;
    while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
    return chosen;
}

bool ai_server_configured() { return !configured_ai_server().empty(); }

std::optional<std::string> fetch_ai_server_environment(std::chrono::milliseconds timeout) {
    HttpRequest req;
    req.method = "GET";
    req.url = ai_server_base_url() + "/health";
    req.timeout = timeout;
    req.max_body_bytes = kMaxTextReply;
    auto r = platform::http_request(req);
    if (!r || r->body_truncated) return std::nullopt;
    auto j = core::parse_lenient(r->body);
    if (!j || !j->is_object()) return std::nullopt;
    auto it = j->find("environment");
    if (it == j->end() || !it->is_string()) return std::nullopt;
    return core::to_lower_ascii(core::trim(it->get<std::string>()));
}

UploadPolicy upload_policy_from_json(const core::json& reply) {
    UploadPolicy p;
    p.reservation_id = string_or_empty(reply, "reservation_id");
    p.host = string_or_empty(reply, "host");
    p.upload_dir = string_or_empty(reply, "upload_dir");
    p.oss_access_key_id = string_or_empty(reply, "oss_access_key_id");
    p.signature = string_or_empty(reply, "signature");
    p.policy = string_or_empty(reply, "policy");
    p.x_oss_object_acl = string_or_empty(reply, "x_oss_object_acl");
    p.x_oss_forbid_overwrite = string_or_empty(reply, "x_oss_forbid_overwrite");
    return p;
}

std::expected<core::json, std::string> read_json_reply(const HttpResult& r, std::string_view context) {
    if (!r) {
        // The status line came but the body broke off (a time-out, say): its own description.
        if (!r.error().is_status() && r.error().reply.status > 0) return std::unexpected(r.error().message);
        return std::unexpected(ai_http_error_text(r.error(), context));
    }
    if (r->body_truncated) return std::unexpected(fmt::format("Failed to read JSON: {}", r->body_error));
    try {
        return core::json::parse(r->body);
    } catch (const core::json::exception& e) {
        return std::unexpected(fmt::format("Failed to read JSON: {}", parse_error_text(e)));
    }
}

std::expected<std::string, std::string> task_id_from_reply(const core::json& reply) {
    if (!reply.is_object() || !reply.contains("task_id") || !reply["task_id"].is_string()) {
        return std::unexpected(std::string("响应缺少 task_id"));
    }
    return reply["task_id"].get<std::string>();
}

TaskPoll task_poll_from_reply(const core::json& reply) {
    std::string status = string_or_empty(reply, "status");
    if (status == "succeeded") return {TaskPoll::State::Succeeded, {}};
    if (status != "failed") return {};
    std::string err = string_or_empty(reply, "error");
    if (!reply.contains("error") || !reply["error"].is_string()) err = "未知错误";
    return {TaskPoll::State::Failed, std::move(err)};
}

std::expected<TranscriptionResult, std::string> transcription_from_reply(const core::json& reply) {
    if (string_or_empty(reply, "status") != "succeeded") {
        return std::unexpected(std::string("转写任务尚未完成"));
    }
    TranscriptionResult out;
    if (reply.contains("result")) {
        const core::json& inner = reply["result"];
        out.text = core::trim_copy(string_or_empty(inner, "transcription"));
        if (inner.is_object() && inner.contains("transcripts")) out.transcripts = inner["transcripts"];
    }
    return out;
}

std::expected<std::string, std::string> analysis_from_reply_text(std::string_view text) {
    core::json parsed;
    try {
        parsed = core::json::parse(text);
    } catch (const core::json::exception& e) {
        return std::unexpected(fmt::format("Invalid JSON: {}", parse_error_text(e)));
    }
    return core::trim_copy(string_or_empty(parsed, "analysis_markdown"));
}

std::optional<std::string_view> reply_text(const HttpResponse& reply) {
    if (reply.body_truncated || reply.body.size() > kMaxTextReply || !core::is_valid_utf8(reply.body)) {
        return std::nullopt;
    }
    return std::string_view(reply.body);
}

std::string ai_http_error_text(const HttpError& failure, std::string_view context) {
    if (!failure.is_status()) return fmt::format("{}: {}", context, failure.message);
    std::string_view body = reply_text(failure.reply).value_or(std::string_view{});
    std::string message;
    auto parsed = core::parse_lenient(body);
    if (parsed && parsed->is_object() && parsed->contains("detail")) {
        const core::json& detail = (*parsed)["detail"];
        if (detail.is_string()) {
            message = detail.get<std::string>();
        } else if (detail.is_object()) {
            const char* pick = detail.contains("message") ? "message" : (detail.contains("error") ? "error" : nullptr);
            if (pick != nullptr && detail[pick].is_string()) {
                message = detail[pick].get<std::string>();
            } else {
                message = core::dump_compact(detail);
            }
        } else {
            message = core::dump_compact(detail);
        }
    } else {
        message = std::string(core::cut_utf8(body, kErrorBodyCut));
    }
    if (!message.empty()) return message;
    return fmt::format("{} (HTTP {})", context, failure.reply.status);
}

AiClient::AiClient(AiClientOptions options) : opt_(options) {}

std::expected<UploadPolicy, std::string> AiClient::request_upload_policy(std::string_view token,
                                                                         double audio_minutes) const {
    core::json body = {{"audio_minutes", audio_minutes}};
    HttpRequest req = json_post(ai_server_base_url() + "/api/v1/upload-policy", body, opt_.timeouts.upload_policy);
    req.bearer_token = std::string(token);
    auto reply = read_json_reply(platform::http_request(req), "获取上传凭证失败");
    if (!reply) return std::unexpected(reply.error());
    return upload_policy_from_json(*reply);
}

core::Result<std::string> AiClient::build_upload_form(const UploadPolicy& policy, std::string_view object_key,
                                                      std::string_view file_name, std::string_view boundary,
                                                      std::string_view file_bytes) {
    // A boundary that does not fit is a conflict too: another one may.
    if (!valid_boundary(boundary)) return core::failure(core::ErrorKind::conflict, "OSS 上传失败: 表单分隔符无效");
    auto name = form_header_value(file_name);
    if (!name) return std::unexpected(name.error());
    const std::pair<const char*, std::string_view> fields[] = {
        {"OSSAccessKeyId", policy.oss_access_key_id},
        {"Signature", policy.signature},
        {"policy", policy.policy},
        {"x-oss-object-acl", policy.x_oss_object_acl},
        {"x-oss-forbid-overwrite", policy.x_oss_forbid_overwrite},
        {"key", object_key},
        {"success_action_status", "200"},
    };
    const std::string delimiter = fmt::format("--{}", boundary);
    bool clash = holds_delimiter(*name, delimiter) || holds_delimiter(file_bytes, delimiter);
    for (const auto& [field, value] : fields) clash = clash || holds_delimiter(value, delimiter);
    if (clash) return core::failure(core::ErrorKind::conflict, "OSS 上传失败: 表单分隔符出现在上传内容中");
    std::string out;
    out.reserve(file_bytes.size() + 2048);
    for (const auto& [field, value] : fields) {
        out += "--";
        out += boundary;
        out += "\r\nContent-Disposition: form-data; name=\"";
        out += field;
        out += "\"\r\n\r\n";
        out += value;
        out += "\r\n";
    }
    out += "--";
    out += boundary;
    out += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
    out += *name;
    out += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    out += file_bytes;
    out += "\r\n--";
    out += boundary;
    out += "--\r\n";
    return out;
}

std::expected<std::string, std::string> AiClient::upload_to_object_storage(const UploadPolicy& policy,
                                                                           const std::filesystem::path& audio) const {
    std::string file_name = audio.filename().string();
    if (file_name.empty() || !core::is_valid_utf8(file_name)) file_name = "audio.m4a";
    std::string object_key = policy.upload_dir + "/" + file_name;

    auto bytes = platform::read_file(audio);
    if (!bytes) return std::unexpected(fmt::format("读取文件失败: {}", bytes.error()));

    // A boundary that occurs in the content would cut it into other parts: take another one.
    std::random_device random;
    core::Result<std::string> form;
    std::string boundary;
    for (int attempt = 0; attempt < 4; ++attempt) {
        boundary = fmt::format("----kestan{}", unix_millis(opt_.clock->now()));
        if (attempt > 0) boundary += fmt::format("{:08x}{:08x}", random(), random());
        form = build_upload_form(policy, object_key, file_name, boundary, *bytes);
        if (form || !form.error().is(core::ErrorKind::conflict)) break;
    }
    if (!form) return std::unexpected(std::move(form.error().text));
    bytes->clear();
    bytes->shrink_to_fit();

    HttpRequest req;
    req.method = "POST";
    req.url = policy.host;
    req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.body = std::move(*form);
    req.timeout = opt_.timeouts.upload;
    req.max_body_bytes = kMaxTextReply + 1;
    auto r = platform::http_request(req);
    // Only the status tells: a 200 whose body then breaks off is still a stored object.
    const bool stored = r ? r->status == 200 : !r.error().is_status() && r.error().reply.status == 200;
    if (!r && !stored) return std::unexpected(ai_http_error_text(r.error(), "OSS 上传失败"));
    if (!stored) return std::unexpected(fmt::format("OSS 上传失败: HTTP {}", r->status));
    std::string address = "oss://" + object_key;
    std::fputs(fmt::format("[ai] OSS 上传完成: {} → {}\n", file_name, address).c_str(), stderr);
    return address;
}

void AiClient::release_reservation(std::string_view token, std::string_view reservation_id) const {
    HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("{}/api/v1/reservations/{}/release", ai_server_base_url(),
                          platform::percent_encode_path_segment(reservation_id));
    req.bearer_token = std::string(token);
    req.timeout = opt_.timeouts.release;
    req.max_body_bytes = kMaxTextReply;
    (void)platform::http_request(req);
}

std::expected<std::string, std::string> AiClient::submit_transcription(std::string_view oss_url,
                                                                       std::string_view reservation_id,
                                                                       std::optional<std::string_view> hotwords,
                                                                       std::string_view token) const {
    core::json body = {{"oss_url", oss_url}, {"reservation_id", reservation_id}};
    if (hotwords && !hotwords->empty()) body["hotwords"] = *hotwords;
    HttpRequest req = json_post(ai_server_base_url() + "/api/v1/transcribe-async", body, opt_.timeouts.submit);
    req.bearer_token = std::string(token);
    auto reply = read_json_reply(platform::http_request(req), "提交转写任务失败");
    if (!reply) return std::unexpected(reply.error());
    return task_id_from_reply(*reply);
}

std::expected<core::json, std::string> AiClient::get_task_json(const std::string& url, std::string_view token,
                                                               std::chrono::milliseconds timeout) const {
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.bearer_token = std::string(token);
    req.timeout = timeout;
    req.max_body_bytes = kMaxJsonReply;
    return read_json_reply(platform::http_request(req), "查询任务状态失败");
}

std::expected<TranscriptionResult, std::string> AiClient::wait_for_transcription(std::string_view task_id,
                                                                                 std::string_view token) const {
    platform::Clock& clock = *opt_.clock;
    const auto start = clock.steady_now();
    const std::string id = platform::percent_encode_path_segment(task_id);
    const std::string poll_url = fmt::format("{}/api/v1/tasks/{}?compact=1", ai_server_base_url(), id);
    for (;;) {
        if (clock.steady_now() - start > opt_.poll_deadline) {
            return std::unexpected(fmt::format("轮询超时 ({}s)", opt_.poll_deadline.count()));
        }
        auto reply = get_task_json(poll_url, token, opt_.timeouts.poll);
        if (!reply) return std::unexpected(reply.error());
        TaskPoll poll = task_poll_from_reply(*reply);
        if (poll.state == TaskPoll::State::Succeeded) break;
        if (poll.state == TaskPoll::State::Failed) return std::unexpected(fmt::format("转写失败: {}", poll.error));
        clock.sleep_for(opt_.poll_interval);
    }

    const std::string result_url = fmt::format("{}/api/v1/tasks/{}/result", ai_server_base_url(), id);
    std::expected<core::json, std::string> result = std::unexpected(std::string());
    for (int attempt = 0; attempt < opt_.result_tries; ++attempt) {
        result = get_task_json(result_url, token, opt_.timeouts.result);
        if (result) break;
        clock.sleep_for(opt_.result_retry_pause);
    }
    if (!result) return std::unexpected(result.error());
    return transcription_from_reply(*result);
}

std::expected<std::string, std::string> AiClient::analyze_transcript(std::string_view transcript,
                                                                     std::string_view task_prompt,
                                                                     std::optional<std::string_view> token) const {
    const std::string base = ai_server_base_url();
    std::fputs(fmt::format("[ai] 分析请求: server={}, transcript_len={}, prompt=\"{}…\"\n", base, transcript.size(),
                           first_chars(task_prompt, 80))
                   .c_str(),
               stderr);
    platform::Clock& clock = *opt_.clock;
    const auto start = clock.steady_now();
    core::json body = {{"task_prompt", task_prompt}, {"transcript", transcript}};
    HttpRequest req = json_post(base + "/api/v1/analyze", body, opt_.timeouts.analyze);
    req.max_body_bytes = kMaxTextReply;
    if (token) req.bearer_token = std::string(*token);
    auto r = platform::http_request(req);
    auto elapsed = [&] { return format_elapsed(clock.steady_now() - start); };
    if (!r && (r.error().is_status() || r.error().reply.status == 0)) {
        std::fputs(fmt::format("[ai] 分析请求失败: elapsed={}\n", elapsed()).c_str(), stderr);
        return std::unexpected(ai_http_error_text(r.error(), "分析请求失败"));
    }
    const HttpResponse& reply = r ? *r : r.error().reply;
    std::fputs(fmt::format("[ai] 分析响应: HTTP {}, elapsed={}\n", reply.status, elapsed()).c_str(), stderr);
    if (!r) return std::unexpected(r.error().message);  // the body broke off
    auto text = reply_text(reply);
    if (!text) return std::unexpected(text_unreadable_reason(reply));
    return analysis_from_reply_text(*text);
}

core::json AiClient::analytics_event(std::string_view event_name, std::int64_t session_id,
                                     std::chrono::system_clock::time_point now, const core::json& props) {
    return core::json{
        {"event_id", fmt::format("{}-{}-{}", event_name, session_id, unix_millis(now))},
        {"event_name", event_name},
        {"event_time", core::rfc3339_offset(now)},
        {"platform", "desktop"},
        {"props", props},
        {"session_id", fmt::format("{}", session_id)},
    };
}

void AiClient::track_event(std::optional<std::string_view> token, std::string_view event_name, std::int64_t session_id,
                           const core::json& props) const {
    core::json event = analytics_event(event_name, session_id, opt_.clock->now(), props);
    HttpRequest req = json_post(ai_server_base_url() + "/api/v1/analytics/track", event, opt_.timeouts.track);
    req.max_body_bytes = kMaxTextReply;
    if (token && !token->empty()) req.bearer_token = std::string(*token);
    (void)platform::http_request(req);
}

std::optional<std::string> bearer_header_value(std::optional<std::string_view> authorization) {
    if (!authorization) return std::nullopt;
    for (unsigned char c : *authorization) {
        if (!((c >= 0x20 && c < 0x7F) || c == '\t')) return std::nullopt;
    }
    constexpr std::string_view prefix = "Bearer ";
    if (!authorization->starts_with(prefix)) return std::nullopt;
    std::string token = core::trim_copy(authorization->substr(prefix.size()));
    if (token.empty()) return std::nullopt;
    return token;
}

std::string ai_reply_error_text(std::string_view reply_body, std::string_view fallback) {
    if (auto j = core::parse_lenient(reply_body); j && j->is_object()) {
        if (auto it = j->find("detail"); it != j->end() && it->is_string()) return it->get<std::string>();
        if (auto it = j->find("message"); it != j->end() && it->is_string()) return it->get<std::string>();
    }
    std::string trimmed = core::trim_copy(reply_body);
    if (!trimmed.empty()) return trimmed;
    return std::string(fallback);
}

std::expected<core::json, AiRelayError> parse_ai_json_reply(const HttpResponse& reply) {
    if (reply.body_truncated) {
        return std::unexpected(
            AiRelayError{502, fmt::format("{}Failed to read JSON: {}", kRelayJsonErrorPrefix, reply.body_error),
                         fmt::format("Failed to read JSON: {}", reply.body_error)});
    }
    try {
        return core::json::parse(reply.body);
    } catch (const core::json::exception& e) {
        return std::unexpected(
            AiRelayError{502, fmt::format("{}Failed to read JSON: {}", kRelayJsonErrorPrefix, parse_error_text(e)),
                         fmt::format("Failed to read JSON: {}", parse_error_text(e))});
    }
}

}  // namespace kestan::ai
