#pragma once
// Strict reader of JSON request bodies: one pass that checks the syntax and the body type
// together, so the first fault decides between 400 (not JSON) and 422 (wrong shape).
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.hpp"

namespace kestan::api {

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
inline constexpr int kMaxJsonDepth = 127;

// A refusal before the route's own code runs: plain text in the framework's wording.
struct BodyRejection {
    unsigned status = 400;
    std::string text;
};

// The expected shape of a value.
struct Shape;
struct Member {
    const char* name;
    const Shape* shape;
    bool required;
    // An optional member with a default: absent takes the default, null is refused.
    bool null_refused = false;
};
struct Shape {
    enum class Kind { String, Number, U32, Bool, Any, Array, Struct };
    Kind kind;
    const char* struct_name = nullptr;  // Struct
    std::vector<Member> members;        // Struct, in declaration order
    const Shape* item = nullptr;        // Array
};

// Reads `body` as `shape` (a Struct). The result is an object holding only the members that
// were given and not null; numbers of Number members are doubles, of U32 members unsigned.
std::expected<core::json, BodyRejection> read_json_body(std::string_view body, const Shape& shape);

// Content-Type is application/json or application/*+json (any case, parameters allowed).
bool is_json_content_type(std::string_view value);

BodyRejection unsupported_media_type();
BodyRejection body_too_large();
BodyRejection body_unreadable(std::string_view reason);

}  // namespace kestan::api
