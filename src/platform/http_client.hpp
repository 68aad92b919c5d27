#pragma once
// Blocking HTTP(S) client on libcurl, shared by every subsystem that talks to a remote server.
// One easy handle per request, so any thread may call it; every request carries its own
// overall time-out. Redirects are never followed, so a bearer token cannot travel on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestan::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order, after the client's own headers.
    HttpHeaders headers;
    // Sent as "Authorization: Bearer {token}" only over https or to a loopback host; dropped
    // otherwise. Never logged.
    std::optional<std::string> bearer_token;
    // Request body; none sends no body at all (not even Content-Length: 0 for GET).
    std::optional<std::string> body;
    // Bounds the whole exchange: connection, request and reading the reply.
    std::chrono::milliseconds timeout{30'000};
    // A longer reply body stops the transfer and marks the reply truncated.
    std::size_t max_body_bytes = 64u << 20;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // names as received
    std::string body;
    // The body is incomplete: it passed max_body_bytes, or the transfer broke off.
    bool body_truncated = false;
    // Why the body is incomplete (empty when it is whole).
    std::string body_error;

    // First header with this name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
    enum class Kind {
        transport,  // no usable reply: resolution, connection, TLS, time-out, broken body
        status,     // the server answered with a status of 400 or above
    };
    Kind kind = Kind::transport;
    // The client's description of a transport failure; "HTTP {status}" for a status error.
    std::string message;
    bool timed_out = false;
    // The reply: for a status error always; for a transport failure once the status line
    // had arrived (status > 0), with whatever body came.
    HttpResponse reply;

    bool is_status() const { return kind == Kind::status; }
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// Sends one request and waits for the whole reply.
HttpResult http_request(const HttpRequest& req);

// Convenience forms.
HttpResult http_get(std::string url, std::chrono::milliseconds timeout, HttpHeaders headers = {});
HttpResult http_post(std::string url, std::string body, std::string content_type, std::chrono::milliseconds timeout,
                     HttpHeaders headers = {});

// The URL may carry a bearer token: its scheme is https, or it is http to localhost, 127.0.0.0/8
// or [::1]. Unparsable URLs give false.
bool url_allows_bearer(std::string_view url);

// Percent-encodes every byte that is not an RFC 3986 unreserved character, so the value stays
// one path segment.
std::string percent_encode_path_segment(std::string_view value);

}  // namespace kestan::platform
