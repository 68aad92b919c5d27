#pragma once
// Small text helpers shared by every subsystem.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestan::core {

// Longest prefix of `s` of at most `max_bytes` bytes that ends on a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view s, std::size_t max_bytes);

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s);
std::string trim_copy(std::string_view s);

std::string to_lower_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

}  // namespace kestan::core
