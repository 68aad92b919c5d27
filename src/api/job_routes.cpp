#include "api/job_routes.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "ai/ai_client.hpp"
#include "ai/ai_jobs.hpp"
#include "ai/job_pool.hpp"
#include "ai/speaker_identity.hpp"
#include "api/bodies.hpp"
#include "core/session_results.hpp"
#include "core/session_rows.hpp"
#include "core/text.hpp"

namespace kestan::api {

namespace {

constexpr const char* kNotFound = "Session not found";
constexpr const char* kBusyPipeline = "已有 AI 任务进行中";
constexpr const char* kBusySingle = "已有任务进行中";

Response started() { return json_response(core::json{{"status", "started"}}); }

core::TemplatesLoader loader(const ApiContext& api) { return templates_loader(api); }

std::optional<std::string_view> authorization_of(const Request& req) {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// The job routes never refuse for a token: a missing or malformed one means none.
std::optional<std::string> optional_token(const Request& req) { return ai::bearer_header_value(authorization_of(req)); }

// Presence and busy test of the run and transcribe routes.
std::expected<core::SessionRow, ApiError> check_present_and_idle(const ApiContext& api, std::int64_t id) {
    auto db = core::open_db(api.data_root);
    if (!db) return std::unexpected(api_error_from_db(db.error()));
    auto row = core::get_session(*db, id, loader(api));
    if (!row) return std::unexpected(api_error_from_db(row.error()));
    if (!*row) return std::unexpected(ApiError{kNotFound, 404});
    if (core::is_ai_busy((*row)->ai_status)) return std::unexpected(ApiError{kBusyPipeline, 409});
    return std::move(**row);
}

Response start_pipeline(RequestContext& rc, bool (*job)(const ai::JobContext&, std::int64_t, ai::Token)) {
    const std::int64_t id = rc.session_id();
    auto session = check_present_and_idle(rc.api, id);
    if (!session) return error_response(session.error());
    return claim_and_start(rc.api, *session, "transcribing", kBusyPipeline, optional_token(rc.req),
                           [jobs = job_context(rc.api), id, job](std::optional<std::string> token) {
                               return job(*jobs, id, std::move(token));
                           });
}

Response start_single(RequestContext& rc, std::string key) {
    const std::int64_t id = rc.session_id();
    auto session = check_job_start(rc.api, id);
    if (!session) return error_response(session.error());
    const std::string status = ai::single_analysis_claim_status(session->session_analysis_templates_json, key);
    return claim_and_start(rc.api, *session, status, kBusySingle, optional_token(rc.req),
                           [jobs = job_context(rc.api), id, key = std::move(key)](std::optional<std::string> token) {
                               return ai::run_session_template_analysis(*jobs, id, key, token);
                           });
}

// The identification job: reads the session again, then identifies from its files.
std::expected<ai::SpeakerIdentityResult, std::string> run_identify_self_job(const core::DataRoot& root, std::int64_t id,
                                                                            const core::TemplatesLoader& templates,
                                                                            const ai::JobContext& jobs) {
    auto db = core::open_db(root);
    if (!db) return std::unexpected(db.error());
    auto row = core::get_session(*db, id, templates);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string(kNotFound));
    return ai::identify_self_for_session(root, (*row)->transcription_text.value_or(""), (*row)->file_path, *jobs.clock,
                                         *jobs.runner);
}

}  // namespace

std::expected<core::SessionRow, ApiError> check_job_start(const ApiContext& api, std::int64_t session_id) {
    auto db = core::open_db(api.data_root);
    if (!db) return std::unexpected(api_error_from_db(db.error()));
    auto row = core::get_session(*db, session_id, loader(api));
    if (!row) return std::unexpected(api_error_from_db(row.error()));
    if (!*row) return std::unexpected(ApiError{kNotFound, 404});
    if (core::is_ai_busy((*row)->ai_status)) return std::unexpected(ApiError{kBusySingle, 409});
    if (core::trim((*row)->transcription_text.value_or("")).empty()) {
        return std::unexpected(ApiError{"暂无转写文本", 400});
    }
    return std::move(**row);
}

std::expected<std::string, ApiError> request_bearer_token(const Request& req) {
    auto value = authorization_of(req);
    if (!value) return std::unexpected(ApiError{"缺少登录凭证", 401});
    for (unsigned char c : *value) {
        if (!((c >= 0x20 && c < 0x7F) || c == '\t')) return std::unexpected(ApiError{"缺少登录凭证", 401});
    }
    auto token = ai::bearer_header_value(value);
    if (!token) return std::unexpected(ApiError{"无效的登录凭证", 401});
    return std::move(*token);
}

Response claim_and_start(const ApiContext& api, const core::SessionRow& session, const std::string& claim_status,
                         const char* conflict_text, std::optional<std::string> token, JobBody job) {
    auto opened = core::open_db(api.data_root);
    if (!opened) return error_response(api_error_from_db(opened.error()));
    // Kept for the job's end: a job that cannot open the database itself can still not leave
    // the session busy.
    auto db = std::make_shared<core::DbConnection>(std::move(*opened));
    // The busy test above read the row; this one update decides between two starts that
    // both passed it.
    auto claimed = ai::claim_session(*db, session.id, claim_status);
    if (!claimed) return error_response(api_error_from_db(claimed.error()));
    if (!*claimed) return error_response(ApiError{conflict_text, 409});
    std::function<void()> run = [job = std::move(job), token = std::move(token), db, id = session.id, claim_status,
                                 jobs = job_context(api)]() mutable {
        bool reported = false;
        try {
            reported = job(std::move(token));
        } catch (const std::exception& e) {
            fmt::print(stderr, "[ai] session_id={} job failed: {}\n", id, e.what());
        }
        // A job that ended before it reported (no database, say) still holds the claim: every
        // later start would answer 409 until the next program start.
        if (!reported) (void)ai::settle_claim(*jobs, *db, id, claim_status);
    };
    bool handed = api.spawn_job ? api.spawn_job(std::move(run)) : ai::job_pool().spawn(std::move(run));
    if (!handed) {
        ai::release_claim(*db, session.id, claim_status, session.ai_status);
        return error_response(internal_error("无法启动后台任务"));
    }
    return started();
}

Response run_ai_pipeline_route(RequestContext& rc) { return start_pipeline(rc, ai::run_full_pipeline_job); }
Response transcribe_route(RequestContext& rc) { return start_pipeline(rc, ai::run_transcription_job); }
Response summarize_route(RequestContext& rc) { return start_single(rc, "summary"); }
Response report_route(RequestContext& rc) { return start_single(rc, "report"); }
Response methodology_route(RequestContext& rc) { return start_single(rc, "methodology"); }
Response review_route(RequestContext& rc) { return start_single(rc, "review"); }

Response analyze_route(RequestContext& rc) {
    auto body = parse_session_analyze_body(rc.body());
    if (!body) return text_response(body.error().status, body.error().text);
    const std::int64_t id = rc.session_id();
    auto session = check_job_start(rc.api, id);
    if (!session) return error_response(session.error());
    std::string key = core::trim_copy(body->template_id);
    if (key.empty()) return error_response(ApiError{"template_id 不能为空", 400});
    const std::string status = ai::single_analysis_claim_status(session->session_analysis_templates_json, key);
    return claim_and_start(rc.api, *session, status, kBusySingle, optional_token(rc.req),
                           [jobs = job_context(rc.api), id, key](std::optional<std::string> token) {
                               return ai::run_template_job(*jobs, id, key, std::move(token));
                           });
}

Response identify_self_route(RequestContext& rc) {
    const std::int64_t id = rc.session_id();
    auto session = check_job_start(rc.api, id);
    if (!session) return error_response(session.error());

    // The identification runs on the pool and answers from there: the request waits for it,
    // an I/O thread does not.
    return answer_from_pool(
        rc, Lane::Long, [id, root = rc.api.data_root, templates = loader(rc.api), jobs = job_context(rc.api)] {
            std::expected<ai::SpeakerIdentityResult, std::string> result = std::unexpected(std::string());
            try {
                result = run_identify_self_job(root, id, templates, *jobs);
            } catch (const std::exception& e) {
                return error_response(ApiError{std::string("身份识别任务失败: ") + e.what(), 500});
            }
            if (!result) return error_response(ApiError{result.error(), 400});
            auto identity = core::parse_strict_ordered(ai::serialize_speaker_identity(*result));
            if (!identity) return error_response(internal_error(identity.error()));
            core::ordered_json answer = core::ordered_json::object();
            answer["status"] = "done";
            answer["speaker_identity"] = std::move(*identity);
            return json_response(answer);
        });
}

}  // namespace kestan::api
