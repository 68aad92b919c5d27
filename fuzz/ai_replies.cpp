// The AI server's replies as the client reads them: the JSON reply of an exchange, the upload
// policy, the task id, a task poll, the result, the analysis, and the error texts made from a
// refused exchange. Nothing may throw, and every text handed on is UTF-8.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ai/ai_client.hpp"
#include "core/text.hpp"

using namespace kestan;

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::abort();
}

void utf8(const std::string& text, const char* what) {
    if (!core::is_valid_utf8(text)) fail(what, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t flags = data[0];
    platform::HttpResponse reply;
    static const long kStatuses[] = {200, 201, 204, 302, 400, 401, 403, 404, 409, 413, 422, 429, 500, 502, 503, 100};
    reply.status = kStatuses[data[1] % 16];
    reply.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
    reply.body_truncated = flags & 1;
    if (reply.body_truncated) reply.body_error = "transfer closed with outstanding read data remaining";

    // A reply that came: read as JSON, then by each reader.
    platform::HttpResult ok = reply;
    if (auto j = ai::read_json_reply(ok, "查询任务状态失败")) {
        (void)ai::upload_policy_from_json(*j);
        if (auto id = ai::task_id_from_reply(*j)) utf8(*id, "task id");
        auto poll = ai::task_poll_from_reply(*j);
        if (poll.state == ai::TaskPoll::State::Failed) utf8(poll.error, "task error");
        if (auto r = ai::transcription_from_reply(*j)) {
            utf8(r->text, "transcription");
            if (r->transcripts) (void)core::dump_compact(*r->transcripts);
        }
    } else {
        utf8(j.error(), "JSON reply error");
    }
    if (auto text = ai::reply_text(reply)) {
        if (auto md = ai::analysis_from_reply_text(*text)) utf8(*md, "analysis");
    }

    // A refused exchange: the texts the job and the relays show.
    platform::HttpError refused;
    refused.kind = platform::HttpError::Kind::status;
    refused.message = "HTTP " + std::to_string(reply.status);
    refused.reply = reply;
    utf8(ai::ai_http_error_text(refused, "提交转写任务失败"), "error text");
    platform::HttpResult bad = std::unexpected(refused);
    if (auto j = ai::read_json_reply(bad, "获取上传凭证失败"); !j) utf8(j.error(), "refused reply text");
    if (auto text = ai::reply_text(reply)) (void)ai::ai_reply_error_text(*text, "fallback");
    if (auto j = ai::parse_ai_json_reply(reply); !j) utf8(j.error().message, "relay error");
    return 0;
}
