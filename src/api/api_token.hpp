#pragma once
// The per-run API token: random at start, handed to the pages as a start-up global and to
// other local callers through the file "api-token" (mode 0600) in the application data folder.
#include <expected>
#include <filesystem>
#include <string>

#include "core/paths.hpp"

namespace kestan::api {

inline constexpr const char* kApiTokenFile = "api-token";

// 32 random bytes as 64 lower-case hex digits.
std::expected<std::string, std::string> generate_api_token();

// Replaces <app data folder>/api-token with the token; the file is never readable by others.
std::expected<std::filesystem::path, std::string> write_api_token_file(const core::AppDirs& app,
                                                                       const std::string& token);

}  // namespace kestan::api
