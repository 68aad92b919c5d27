#pragma once
// The recorder configuration update: silence window, sensitivity and its ratios, retention.
#include "api/router.hpp"

namespace kestan::api {

// POST /api/config. Each group given in the body changes the live settings (where it has a
// live counterpart) and its own keys of recorder_settings.json; a retention period also
// starts a one-shot cleanup that nobody waits for.
Response update_config(RequestContext& rc);

}  // namespace kestan::api
