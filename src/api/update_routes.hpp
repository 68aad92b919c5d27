#pragma once
// The update check, the login-code pick-up and the browser's sign-in landing page.
#include "api/router.hpp"

namespace kestan::api {

inline constexpr const char* kUpdatePlatform = "linux-x64";
inline constexpr const char* kBuildVersion = "1.1.4";

Response get_update_meta(RequestContext& rc);
Response take_auth_code(RequestContext& rc);
Response auth_callback_page(RequestContext& rc);

// The self-closing landing page; with_code picks the "signed in" variant.
std::string auth_callback_html(bool with_code);

}  // namespace kestan::api
