#include "api/routes.hpp"

#include "api/session_routes.hpp"
#include "api/update_routes.hpp"

namespace kestan::api {

// The one route table, in registration order. Each path is listed once with all its methods
// (a GET also answers HEAD). Routes are added here when their handlers exist.
std::vector<RouteEntry> route_table() {
    return {
        {"/api/update/meta", {get(get_update_meta)}},
        {"/api/sessions", {get(list_sessions), post_json(create_session)}},
        {"/api/sessions/:session_id", {get(get_session_detail), patch_json(rename_session), del(delete_session)}},
        {"/api/sessions/:session_id/transcription", {get(get_session_transcription)}},
        {"/api/sessions/:session_id/waveform", {get(get_session_waveform)}},
        {"/auth/callback", {get(auth_callback_page)}},
        {"/api/auth/code", {get(take_auth_code)}},
    };
}

Router build_router() {
    Router r;
    for (auto& spec : route_table()) r.add(std::move(spec));
    return r;
}

}  // namespace kestan::api
