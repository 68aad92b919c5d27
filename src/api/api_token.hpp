#pragma once
// The API token: random at start, handed to the pages as a start-up global and to other local
// callers through the file "api-token" (mode 0600) in the application data folder.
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

// The token of this run, shared by every copy that runs at the same time (a dev copy beside a
// release one), so a caller that reads "api-token" reaches each of them. The first copy to
// start makes a new token and writes the file; a copy started while another runs takes the
// token in the file. Every running copy holds a shared lock on "api-token.lock" for as long as
// this object lives; the choice is made under the exclusive lock of "api-token.start".
class SharedApiToken {
public:
    SharedApiToken() = default;
    SharedApiToken(SharedApiToken&& o) noexcept;
    SharedApiToken& operator=(SharedApiToken&& o) noexcept;
    SharedApiToken(const SharedApiToken&) = delete;
    SharedApiToken& operator=(const SharedApiToken&) = delete;
    ~SharedApiToken();

    static std::expected<SharedApiToken, std::string> take(const core::AppDirs& app);
    const std::string& token() const { return token_; }
    // Why "api-token" could not be written (the token still serves the pages); empty when it was.
    const std::string& write_error() const { return write_error_; }

private:
    std::string token_;
    std::string write_error_;
    int users_fd_ = -1;
};

}  // namespace kestan::api
