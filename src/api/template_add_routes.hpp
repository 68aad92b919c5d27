#pragma once
// Copies chosen templates of the global library into one session's own template list and,
// when asked, starts their analysis at once.
#include "api/router.hpp"

namespace kestan::api {

// POST /api/sessions/:session_id/analysis-templates/add
Response add_session_templates(RequestContext& rc);

}  // namespace kestan::api
