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
// (a GET also answers HEAD). Routes are added here when their handlers exist. Handlers that
// write the database (and so may wait for its lock) or run outside programs are pooled: an I/O
// thread never waits for them.
std::vector<RouteEntry> route_table() {
    return {
        {"/api/update/meta", {get(get_update_meta)}},
        {"/api/sessions", {get(list_sessions), pooled(post_json(create_session))}},
        {"/api/sessions/:session_id",
         {pooled(get(get_session_detail)), pooled(patch_json(rename_session)), pooled(del(delete_session))}},
        {"/api/sessions/:session_id/transcription", {get(get_session_transcription)}},
        {"/api/sessions/:session_id/waveform", {pooled(get(get_session_waveform))}},
        {"/auth/callback", {get(auth_callback_page)}},
        {"/api/auth/code", {get(take_auth_code)}},
        {"/api/status", {get(get_status)}},
        {"/api/start", {post(start_listening_route)}},
        {"/api/stop", {post(stop_listening_route)}},
        {"/api/manual_start", {post(manual_start_route)}},
        {"/api/manual_stop", {post(manual_stop_route)}},
        {"/api/config", {get(get_config), pooled(post_json(update_config))}},
        {"/api/analysis-templates", {get(list_analysis_templates), pooled(put_json(save_analysis_templates))}},
        {"/api/volume_data", {get(get_volume_data)}},
        {"/api/sessions/:session_id/analysis-templates/:session_template_id/sync",
         {pooled(post(sync_session_template))}},
        {"/api/sessions/:session_id/analysis-templates/:session_template_id", {pooled(del(delete_session_template))}},
        {"/api/hotwords", {get(get_hotwords), pooled(post_json(set_hotwords))}},
        {"/api/preview_range_segments", {pooled(post_json(preview_range_segments))}},
        {"/api/debug/audio", {get(debug_audio)}},
        {"/api/debug/storage", {get(debug_storage)}},
        {"/media/*path", {get(serve_media)}},
        {"/api/feedback/submit", {post_json(submit_feedback)}},
        {"/api/analytics/track", {post_json(track_analytics)}},
        {"/api/sessions/:session_id/analysis-templates/add", {pooled(post_json(add_session_templates))}},
        {"/api/sessions/:session_id/ai/run", {pooled(post(run_ai_pipeline_route))}},
        {"/api/sessions/:session_id/ai/transcribe", {pooled(post(transcribe_route))}},
        {"/api/sessions/:session_id/ai/identify-self", {pooled(post(identify_self_route))}},
        {"/api/sessions/:session_id/ai/summarize", {pooled(post(summarize_route))}},
        {"/api/sessions/:session_id/ai/report", {pooled(post(report_route))}},
        {"/api/sessions/:session_id/ai/methodology", {pooled(post(methodology_route))}},
        {"/api/sessions/:session_id/ai/review", {pooled(post(review_route))}},
        {"/api/sessions/:session_id/ai/analyze", {pooled(post_json(analyze_route))}},
    };
}

Router build_router() {
    Router r;
    for (auto& entry : route_table()) r.add(std::move(entry));
    return r;
}

}  // namespace kestan::api
