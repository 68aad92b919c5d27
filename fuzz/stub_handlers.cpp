// The route table's handlers, replaced for the request targets: each checks what the server
// promised before calling it (the host, the token, a typed session id), reads its body with the
// route's own reader, and answers without touching the disk or the recorder.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/bodies.hpp"
#include "api/config_routes.hpp"
#include "api/job_routes.hpp"
#include "api/level_routes.hpp"
#include "api/media_routes.hpp"
#include "api/recorder_routes.hpp"
#include "api/relay_routes.hpp"
#include "api/session_routes.hpp"
#include "api/template_add_routes.hpp"
#include "api/template_routes.hpp"
#include "api/update_routes.hpp"
#include "core/text.hpp"
#include "stub_handlers.hpp"

namespace kestan::fuzz {

std::string api_token = "fuzz-token";
std::uint16_t server_port = 0;
std::string last_route;

}  // namespace kestan::fuzz

namespace kestan::api {

namespace {

[[noreturn]] void broken(const char* what, const RequestContext& rc) {
    std::fprintf(stderr, "handler reached with %s: %.*s\n", what, static_cast<int>(rc.path.size()), rc.path.data());
    std::abort();
}

std::string header(const RequestContext& rc, std::string_view name) {
    auto it = rc.req.find(boost::beast::string_view(name.data(), name.size()));
    return it == rc.req.end() ? std::string() : std::string(it->value());
}

void admitted(RequestContext& rc, const char* name) {
    fuzz::last_route = name;
    const std::string port = std::to_string(fuzz::server_port);
    const std::string host = core::to_lower_ascii(core::trim(header(rc, "Host")));
    if (fuzz::server_port != 0 && host != "127.0.0.1:" + port && host != "localhost:" + port)
        broken("a foreign host", rc);
    if (rc.path.starts_with("/api/") || rc.path.starts_with("/media/")) {
        bool has_header = rc.req.find("X-Kestan-Token") != rc.req.end();
        std::string sent = has_header ? header(rc, "X-Kestan-Token") : std::string();
        if (!has_header && rc.path.starts_with("/media/")) sent = query_value(rc.query, "token").value_or("");
        if (sent != fuzz::api_token) broken("a wrong token", rc);
    }
}

void needs_id(RequestContext& rc) {
    if (!rc.params.session_id) broken("no session id", rc);
}

Response answer(const char* name) {
    core::json j = {{"route", name}};
    return json_response(j);
}

template <class Parse>
Response with_body(RequestContext& rc, const char* name, Parse parse) {
    auto body = parse(rc.body());
    if (!body) return text_response(body.error().status, body.error().text);
    return answer(name);
}

}  // namespace

#define KESTAN_PLAIN(name)              \
    Response name(RequestContext& rc) { \
        admitted(rc, #name);            \
        return answer(#name);           \
    }
#define KESTAN_SESSION(name)            \
    Response name(RequestContext& rc) { \
        admitted(rc, #name);            \
        needs_id(rc);                   \
        return answer(#name);           \
    }
#define KESTAN_BODY(name, parse)            \
    Response name(RequestContext& rc) {     \
        admitted(rc, #name);                \
        return with_body(rc, #name, parse); \
    }
#define KESTAN_SESSION_BODY(name, parse)    \
    Response name(RequestContext& rc) {     \
        admitted(rc, #name);                \
        needs_id(rc);                       \
        return with_body(rc, #name, parse); \
    }

KESTAN_BODY(update_config, parse_config_update)
KESTAN_SESSION(run_ai_pipeline_route)
KESTAN_SESSION(transcribe_route)
KESTAN_SESSION(summarize_route)
KESTAN_SESSION(report_route)
KESTAN_SESSION(methodology_route)
KESTAN_SESSION(review_route)
KESTAN_SESSION_BODY(analyze_route, parse_session_analyze_body)
KESTAN_SESSION(identify_self_route)
KESTAN_PLAIN(get_volume_data)
KESTAN_BODY(preview_range_segments, parse_time_range_body)
KESTAN_PLAIN(serve_media)
KESTAN_PLAIN(get_status)
KESTAN_PLAIN(start_listening_route)
KESTAN_PLAIN(stop_listening_route)
KESTAN_PLAIN(manual_start_route)
KESTAN_PLAIN(manual_stop_route)
KESTAN_PLAIN(get_config)
KESTAN_PLAIN(get_hotwords)
KESTAN_BODY(set_hotwords, parse_hotwords_payload)
KESTAN_PLAIN(debug_audio)
KESTAN_PLAIN(debug_storage)
KESTAN_BODY(submit_feedback, parse_feedback_submit_body)
KESTAN_BODY(track_analytics, parse_analytics_track_body)
KESTAN_PLAIN(list_sessions)
KESTAN_BODY(create_session, parse_session_create)
KESTAN_SESSION(get_session_detail)
KESTAN_SESSION_BODY(rename_session, parse_session_rename)
KESTAN_SESSION(delete_session)
KESTAN_SESSION(get_session_transcription)
KESTAN_SESSION(get_session_waveform)
KESTAN_SESSION_BODY(add_session_templates, parse_add_session_templates_body)
KESTAN_PLAIN(list_analysis_templates)
KESTAN_BODY(save_analysis_templates, parse_templates_update_body)
KESTAN_SESSION(sync_session_template)
KESTAN_SESSION(delete_session_template)
KESTAN_PLAIN(get_update_meta)
KESTAN_PLAIN(take_auth_code)
KESTAN_PLAIN(auth_callback_page)

}  // namespace kestan::api
