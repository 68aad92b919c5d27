#pragma once
// Readers of the bridge channels' payloads: a record of text fields, given either as an object
// (other keys ignored) or as an array holding the fields in declaration order. The error texts
// name the expected form, as the pages' error reports show them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.hpp"

namespace kestan::shell {

struct TextField {
    const char* name;
    bool optional = false;  // absent and null both mean no value
};

// One value per field, in field order; none only for an optional field without a value.
using TextFields = std::vector<std::optional<std::string>>;

std::expected<TextFields, std::string> read_text_fields(const core::json& payload, std::string_view record,
                                                        const std::vector<TextField>& fields);

// How an error text names a value that was not the expected one: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe_unexpected(const core::json& value);

}  // namespace kestan::shell
