#include "api/template_add_routes.hpp"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "ai/ai_jobs.hpp"
#include "ai/session_lock.hpp"
#include "ai/templates.hpp"
#include "api/bodies.hpp"
#include "api/context.hpp"
#include "api/job_routes.hpp"
#include "core/session_results.hpp"
#include "core/text.hpp"

namespace kestan::api {

namespace {

std::expected<std::vector<core::AnalysisTemplate>, std::string> library(const ApiContext& api) {
    return templates_loader(api)();
}

std::int64_t whole_unix_seconds(const platform::Clock& clock) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace

Response add_session_templates(RequestContext& rc) {
    auto body = parse_add_session_templates_body(rc.body());
    if (!body) return text_response(body.error().status, body.error().text);
    const std::int64_t id = rc.session_id();

    auto db = core::open_db(rc.api.data_root);
    if (!db) return error_response(api_error_from_db(db.error()));
    auto session = core::get_session(*db, id, templates_loader(rc.api));
    if (!session) return error_response(api_error_from_db(session.error()));
    if (!*session) return error_response(ApiError{"Session not found", 404});
    if (body->run_now) {
        if (auto ok = check_job_start(rc.api, id); !ok) return error_response(ok.error());
    }
    auto templates = library(rc.api);
    if (!templates) return error_response(internal_error(templates.error()));

    std::vector<std::string> added;
    {
        // The list is read and written back under the session's lock, so a job storing its
        // results, or another addition, cannot save over this change.
        auto guard = ai::lock_session_results(id);
        auto list = core::load_session_templates(*db, id);
        if (!list) return error_response(api_error_from_db(list.error()));
        std::set<std::string> skip;
        for (const auto& t : *list) {
            if (t.source_template_id) skip.insert(*t.source_template_id);
        }
        const std::int64_t now = whole_unix_seconds(*rc.api.clock);
        for (const auto& raw : body->template_ids) {
            std::string tid = core::trim_copy(raw);
            if (tid.empty() || skip.count(tid)) continue;
            auto found = ai::find_template(*templates, tid);
            if (!found) return error_response(ApiError{"模板不存在: " + tid, 400});
            const auto n = static_cast<std::int64_t>(list->size());
            core::SessionAnalysisTemplate entry;
            entry.session_template_id =
                core::make_session_template_id(static_cast<std::uint64_t>(n), found->id, found->title);
            entry.source_template_id = found->id;
            entry.title = found->title;
            entry.task_prompt = found->task_prompt;
            entry.created_at = now;
            entry.sort_order = n;
            entry.status = "idle";
            added.push_back(entry.session_template_id);
            list->push_back(std::move(entry));
        }
        if (auto saved = core::save_session_templates(*db, id, *list); !saved) {
            return error_response(api_error_from_db(saved.error()));
        }
    }

    core::ordered_json answer = core::ordered_json::object();
    answer["added_session_template_ids"] = added;
    answer["status"] = body->run_now ? "started" : "ok";
    answer["transcription_ready"] = !core::trim((*session)->transcription_text.value_or("")).empty();

    if (body->run_now && !added.empty()) {
        auto token = request_bearer_token(rc.req);
        if (!token) return error_response(token.error());
        auto ids = added;
        Response started =
            claim_and_start(rc.api, **session, ai::analyzing_status(ids.front()), "已有任务进行中", std::move(*token),
                            [jobs = job_context(rc.api), id, ids](std::optional<std::string> t) {
                                return ai::run_added_templates_job(*jobs, id, ids, std::move(t));
                            });
        if (started.result_int() != 200) return started;
    }
    return json_response(answer);
}

}  // namespace kestan::api
