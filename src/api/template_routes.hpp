#pragma once
// The global analysis template list (read with the page's language hint, saved whole) and a
// session's own copies (refreshed from their source, removed with their output).
#include <optional>
#include <string>

#include "api/router.hpp"

namespace kestan::api {

// The header x-kestan-language, trimmed, when it is visible ASCII and not blank.
std::optional<std::string> language_hint(const Request& req);

Response list_analysis_templates(RequestContext& rc);
Response save_analysis_templates(RequestContext& rc);
Response sync_session_template(RequestContext& rc);
Response delete_session_template(RequestContext& rc);

}  // namespace kestan::api
