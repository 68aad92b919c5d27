#pragma once
// The route table of the local API, in one list.
#include <vector>

#include "api/router.hpp"

namespace kestan::api {

std::vector<RouteEntry> route_table();
Router build_router();

}  // namespace kestan::api
