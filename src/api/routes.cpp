#include "api/routes.hpp"

#include "api/config_routes.hpp"
#include "api/job_routes.hpp"
#include "api/level_routes.hpp"
#include "api/media_routes.hpp"
#include "api/relay_routes.hpp"
#include "api/recorder_routes.hpp"
#include "api/session_routes.hpp"
#include "api/template_add_routes.hpp"
#include "api/template_routes.hpp"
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
        {"/api/status", {get(get_status)}},
        {"/api/start", {post(start_listening_route)}},
        {"/api/stop", {post(stop_listening_route)}},
        {"/api/manual_start", {post(manual_start_route)}},
        {"/api/manual_stop", {post(manual_stop_route)}},
        {"/api/config", {get(get_config), post_json(update_config)}},
        {"/api/analysis-templates", {get(list_analysis_templates), put_json(save_analysis_templates)}},
        {"/api/volume_data", {get(get_volume_data)}},
        {"/api/sessions/:session_id/analysis-templates/:session_template_id/sync", {post(sync_session_template)}},
        {"/api/sessions/:session_id/analysis-templates/:session_template_id", {del(delete_session_template)}},
        {"/api/hotwords", {get(get_hotwords), post_json(set_hotwords)}},
        {"/api/preview_range_segments", {post_json(preview_range_segments)}},
        {"/api/debug/audio", {get(debug_audio)}},
        {"/api/debug/storage", {get(debug_storage)}},
        {"/media/*path", {get(serve_media)}},
        {"/api/feedback/submit", {post_json(submit_feedback)}},
        {"/api/analytics/track", {post_json(track_analytics)}},
        {"/api/sessions/:session_id/analysis-templates/add", {post_json(add_session_templates)}},
        {"/api/sessions/:session_id/ai/run", {post(run_ai_pipeline_route)}},
        {"/api/sessions/:session_id/ai/transcribe", {post(transcribe_route)}},
        {"/api/sessions/:session_id/ai/identify-self", {post(identify_self_route)}},
        {"/api/sessions/:session_id/ai/summarize", {post(summarize_route)}},
        {"/api/sessions/:session_id/ai/report", {post(report_route)}},
        {"/api/sessions/:session_id/ai/methodology", {post(methodology_route)}},
        {"/api/sessions/:session_id/ai/review", {post(review_route)}},
        {"/api/sessions/:session_id/ai/analyze", {post_json(analyze_route)}},
    };
}

Router build_router() {
    Router r;
    for (auto& entry : route_table()) r.add(std::move(entry));
    return r;
}

}  // namespace kestan::api
