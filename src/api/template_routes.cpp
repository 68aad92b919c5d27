#include "api/template_routes.hpp"

#include "ai/session_lock.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "ai/templates.hpp"
#include "api/bodies.hpp"
#include "api/context.hpp"
#include "core/db.hpp"
#include "core/session_results.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"

namespace kestan::api {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTemplateNotFound = "Session template not found";

Response ok() { return json_response(core::json{{"status", "ok"}}); }
Response fail(const std::string& e) { return error_response(internal_error(e)); }

core::ordered_json template_json(const core::AnalysisTemplate& t) {
    core::ordered_json j = core::ordered_json::object();
    j["id"] = t.id;
    j["title"] = t.title;
    j["task_prompt"] = t.task_prompt;
    return j;
}

core::ordered_json list_json(const std::vector<core::AnalysisTemplate>& list) {
    core::ordered_json arr = core::ordered_json::array();
    for (const auto& t : list) arr.push_back(template_json(t));
    core::ordered_json out = core::ordered_json::object();
    out["templates"] = std::move(arr);
    return out;
}

}  // namespace

std::optional<std::string> language_hint(const Request& req) {
    auto it = req.find("x-kestan-language");
    if (it == req.end()) return std::nullopt;
    std::string_view v(it->value().data(), it->value().size());
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
    std::string t = core::trim_copy(v);
    if (t.empty()) return std::nullopt;
    return t;
}

Response list_analysis_templates(RequestContext& rc) {
    auto hint = language_hint(rc.req);
    auto list = ai::load_templates(rc.api.data_root, hint ? std::optional<std::string_view>(*hint) : std::nullopt);
    if (!list) {
        const fs::path path = ai::templates_file_path(rc.api.data_root);
        core::ordered_json body = core::ordered_json::object();
        body["detail"] = ai::unreadable_templates_file(path, list.error());
        // The file by itself, for a page that tells the person in its own words.
        body["stored_file"] = path.string();
        // A damaged file (not a folder, not a failed read of the folder) is replaced by a saved
        // list and kept aside: the dialog may offer saving at once.
        std::error_code ec;
        body["stored_file_damaged"] = fs::is_regular_file(fs::symlink_status(path, ec));
        return json_response(body, 500);
    }
    return json_response(list_json(*list));
}

Response save_analysis_templates(RequestContext& rc) {
    auto body = parse_templates_update_body(rc.body());
    if (!body) return text_response(body.error().status, body.error().text);
    std::vector<core::AnalysisTemplate> list;
    list.reserve(body->templates.size());
    for (auto& t : body->templates) list.push_back(core::AnalysisTemplate{t.id, t.title, t.task_prompt});
    if (auto v = ai::validate_templates(list); !v) return error_response(ApiError{v.error(), 400});

    fs::path path = ai::templates_file_path(rc.api.data_root);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return error_response(ApiError{ec.message(), 400});
    std::string text;
    try {
        text = core::dump_pretty(list_json(list));
    } catch (const std::exception& e) {
        return error_response(ApiError{e.what(), 400});
    }
    // Under the file's lock, so a list request's seeding or upgrade never interleaves.
    std::lock_guard lock(platform::file_mutex(path));
    if (auto w = ai::replace_templates_file(path, text); !w) return error_response(ApiError{w.error(), 400});
    return ok();
}

Response sync_session_template(RequestContext& rc) {
    const std::int64_t sid = rc.session_id();
    const std::string& stid = *rc.params.get("session_template_id");
    auto db = core::open_db(rc.api.data_root);
    if (!db) return error_response(api_error_from_db(db.error()));
    auto globals = ai::load_templates_unhinted(rc.api.data_root);
    if (!globals) return fail(globals.error());
    // A running job merges its results into the stored list under this lock.
    auto guard = ai::lock_session_results(sid);
    auto list = core::load_session_templates(*db, sid);
    if (!list) return fail(list.error());

    auto entry = std::find_if(list->begin(), list->end(),
                              [&](const core::SessionAnalysisTemplate& t) { return t.session_template_id == stid; });
    if (entry == list->end()) return error_response(ApiError{kTemplateNotFound, 404});
    if (!entry->source_template_id) return error_response(ApiError{"当前会话模板没有可同步的模板来源", 400});
    auto source = ai::find_template(*globals, *entry->source_template_id);
    if (!source) return error_response(ApiError{"Source template not found", 404});
    entry->title = source->title;
    entry->task_prompt = source->task_prompt;
    if (auto s = core::save_session_templates(*db, sid, *list); !s) return error_response(api_error_from_db(s.error()));
    return ok();
}

Response delete_session_template(RequestContext& rc) {
    const std::int64_t sid = rc.session_id();
    const std::string& stid = *rc.params.get("session_template_id");
    auto db = core::open_db(rc.api.data_root);
    if (!db) return error_response(api_error_from_db(db.error()));
    auto guard = ai::lock_session_results(sid);
    auto list = core::load_session_templates(*db, sid);
    if (!list) return fail(list.error());

    std::vector<std::string> sources;
    std::vector<core::SessionAnalysisTemplate> kept;
    for (auto& t : *list) {
        if (t.session_template_id == stid) {
            if (t.source_template_id) sources.push_back(*t.source_template_id);
        } else {
            kept.push_back(std::move(t));
        }
    }
    if (kept.size() == list->size()) return error_response(ApiError{kTemplateNotFound, 404});
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i].sort_order = static_cast<std::int64_t>(i);
    if (auto s = core::save_session_templates(*db, sid, kept); !s) return error_response(api_error_from_db(s.error()));

    if (!sources.empty()) {
        auto outputs = core::load_analysis_outputs(*db, sid);
        if (!outputs) return fail(outputs.error());
        outputs->erase(sources.front());
        if (auto s = core::save_analysis_outputs(*db, sid, *outputs); !s)
            return error_response(api_error_from_db(s.error()));
    }
    return ok();
}

}  // namespace kestan::api
