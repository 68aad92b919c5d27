#pragma once
// The HTTP message types of the local API, its one error shape and the answer builders.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "core/json_util.hpp"

namespace kestan::api {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The error of every handler, sent as {"detail": message} with its status.
struct ApiError {
    std::string message;
    std::uint16_t status = 500;
};

ApiError internal_error(std::string_view message);
ApiError api_error_from_db(std::string_view db_error);

// Status, Content-Type "application/json", body {"detail": message}.
Response error_response(const ApiError& err);

// Compact JSON answer; a value that cannot be written gives 500 text/plain with the reason.
Response json_response(const core::json& body, unsigned status = 200);
Response json_response(const core::ordered_json& body, unsigned status = 200);
// JSON text written already (JsonText), with the same headers.
Response json_text_response(std::string text, unsigned status = 200);
// The framework's own plain answers (rejections): Content-Type "text/plain; charset=utf-8".
Response text_response(unsigned status, std::string_view text);
Response empty_response(unsigned status);
Response html_response(std::string body);

// Cache-Control and Pragma set to the no-cache values, replacing what was there.
Response no_cache_response(Response res);

}  // namespace kestan::api
