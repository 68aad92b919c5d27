#pragma once
// The level history of a time window (thinned in the database) and the preview of a range's
// recorded fragments.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "api/json_body.hpp"
#include "api/router.hpp"

namespace kestan::api {

struct VolumeDataQuery {
    std::optional<double> start;
    std::optional<double> end;
    std::optional<double> hours;
    std::optional<std::uint64_t> max_points;
};

// Other keys are ignored; a repeated key or a value that does not parse is the framework's
// 400 "Failed to deserialize query string: ...".
std::expected<VolumeDataQuery, BodyRejection> parse_volume_query(std::string_view query);

Response get_volume_data(RequestContext& rc);
Response preview_range_segments(RequestContext& rc);

}  // namespace kestan::api
