#pragma once
// Recorder status and control, the recorder settings read, the hot-word list and the audio
// and storage diagnostics.
#include "api/app_state.hpp"
#include "api/router.hpp"

namespace kestan::api {

Response get_status(RequestContext& rc);
Response start_listening_route(RequestContext& rc);
Response stop_listening_route(RequestContext& rc);
Response manual_start_route(RequestContext& rc);
Response manual_stop_route(RequestContext& rc);
Response get_config(RequestContext& rc);
Response get_hotwords(RequestContext& rc);
Response set_hotwords(RequestContext& rc);
Response debug_audio(RequestContext& rc);
Response debug_storage(RequestContext& rc);

}  // namespace kestan::api
