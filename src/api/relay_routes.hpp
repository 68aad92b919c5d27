#pragma once
// Relays of the pages' feedback and usage events to the AI server. The handler waits for the
// outgoing request; the caller's bearer token is forwarded only when it is well formed.
#include "api/router.hpp"

namespace kestan::api {

// POST /api/feedback/submit: the AI server's reply object with our request id, or its error.
Response submit_feedback(RequestContext& rc);
// POST /api/analytics/track: {"ok": bool}; a failed forward is logged, never an error.
Response track_analytics(RequestContext& rc);

}  // namespace kestan::api
