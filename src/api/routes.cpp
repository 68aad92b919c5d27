#include "api/routes.hpp"

#include "api/update_routes.hpp"

namespace kestan::api {

// The one route table, in registration order. Each path is listed once with all its methods
// (a GET also answers HEAD). Routes are added here when their handlers exist.
std::vector<RouteSpec> route_table() {
    return {
        {"/api/update/meta", {get(get_update_meta)}},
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
