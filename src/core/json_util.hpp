#pragma once
// JSON conventions: generic objects use `json` (keys in byte order), declared records use
// `ordered_json`; files are pretty with a two-space indent; invalid UTF-8 is replaced.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestan::core {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::string dump_pretty(const json& j);
std::string dump_pretty(const ordered_json& j);
std::string dump_compact(const json& j);
std::string dump_compact(const ordered_json& j);

// How deep the readers below let values nest (arrays and objects in one another); text nested
// deeper counts as not JSON.
inline constexpr std::size_t kMaxJsonDepth = 128;
// Whether text opens more than `limit` arrays or objects inside one another (strings skipped,
// valid or not).
bool nested_deeper_than(std::string_view text, std::size_t limit);

// Parses text; none when it is not JSON or nests deeper than kMaxJsonDepth. Never throws.
std::optional<json> parse_lenient(std::string_view text);

// Of text that opens a JSON object, the members that stand whole before any damage further on
// (all of them when there is none); none when the text opens no object.
std::optional<json> members_before_damage(std::string_view text);

// Reads a file that must hold a JSON object; a missing, unreadable or malformed file, or
// another kind of value, gives an empty object.
json load_json_object_or_empty(const std::filesystem::path& path);

// Parses text and refuses an object that names a key twice, or values nested deeper than
// kMaxJsonDepth. The error text says where.
std::expected<json, std::string> parse_strict(std::string_view text);
std::expected<ordered_json, std::string> parse_strict_ordered(std::string_view text);
// Refuses only the repeats the rule names: depth is that of the object holding the key (1 for
// the outermost value). Other repeats keep the last value, as a map does.
using RepeatRule = std::function<bool(std::size_t depth, std::string_view key)>;
std::expected<ordered_json, std::string> parse_strict_ordered(std::string_view text, const RepeatRule& refuse);

}  // namespace kestan::core
