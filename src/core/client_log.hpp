#pragma once
// client-errors.ndjson: the pages' error entries, one per line, with one rotated generation.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/paths.hpp"

namespace kestan::core {

inline constexpr std::uintmax_t kClientLogRotateBytes = 4'194'304;

// Appends `entry` and a line feed; returns the log's path.
std::expected<fs::path, std::string> append_client_log_entry(const AppDirs& app, std::string_view entry);

}  // namespace kestan::core
