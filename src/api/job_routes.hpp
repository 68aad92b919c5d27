#pragma once
// The routes that start a session's AI jobs (run, transcribe, summarize, report, methodology,
// review, analyze) and the identification of the user's own speaker, which the request waits
// for. A start claims the session with one conditional update before the job is handed over,
// so two starts that arrive together cannot both run.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "api/context.hpp"
#include "api/router.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"

namespace kestan::api {

Response run_ai_pipeline_route(RequestContext& rc);
Response transcribe_route(RequestContext& rc);
Response summarize_route(RequestContext& rc);
Response report_route(RequestContext& rc);
Response methodology_route(RequestContext& rc);
Response review_route(RequestContext& rc);
Response analyze_route(RequestContext& rc);
Response identify_self_route(RequestContext& rc);

// The start conditions of the single-analysis routes on a connection of its own: 500 on a
// database failure, 404 "Session not found", 409 "已有任务进行中", 400 "暂无转写文本".
// Gives the session as read.
std::expected<core::SessionRow, ApiError> check_job_start(const ApiContext& api, std::int64_t session_id);

// The Authorization header's bearer token: 401 "缺少登录凭证" when absent or not visible
// ASCII, 401 "无效的登录凭证" without the exact "Bearer " prefix or with nothing after it.
std::expected<std::string, ApiError> request_bearer_token(const Request& req);

// The job handed to the job pool after a successful claim of the session with
// `claim_status` (`session` as read before, whose status a job that cannot be started gets
// back). 409 with `conflict_text` when another start holds the session. The job answers
// whether it reported its outcome; one that did not (it could not open the database, or it
// threw) leaves the session "error" with ai::kJobEndedEarlyError, never busy.
using JobBody = std::function<bool(std::optional<std::string> token)>;
Response claim_and_start(const ApiContext& api, const core::SessionRow& session, const std::string& claim_status,
                         const char* conflict_text, std::optional<std::string> token, JobBody job);

}  // namespace kestan::api
