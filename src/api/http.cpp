#include "api/http.hpp"

#include <exception>

namespace kestan::api {

ApiError internal_error(std::string_view message) { return ApiError{std::string(message), 500}; }

ApiError api_error_from_db(std::string_view db_error) { return internal_error(db_error); }

namespace {

template <class J>
Response json_response_impl(const J& body, unsigned status) {
    std::string text;
    try {
        text = core::dump_compact(body);
    } catch (const std::exception& e) {
        return text_response(500, e.what());
    }
    return json_text_response(std::move(text), status);
}

}  // namespace

Response json_text_response(std::string text, unsigned status) {
    Response res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(text);
    return res;
}

Response error_response(const ApiError& err) {
    core::ordered_json body = core::ordered_json::object();
    body["detail"] = err.message;
    return json_response_impl(body, err.status);
}

Response json_response(const core::json& body, unsigned status) { return json_response_impl(body, status); }
Response json_response(const core::ordered_json& body, unsigned status) { return json_response_impl(body, status); }

Response text_response(unsigned status, std::string_view text) {
    Response res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text);
    return res;
}

Response empty_response(unsigned status) { return Response{static_cast<http::status>(status), 11}; }

Response html_response(std::string body) {
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = std::move(body);
    return res;
}

Response no_cache_response(Response res) {
    res.set(http::field::cache_control, "no-store, no-cache, must-revalidate, max-age=0");
    res.set(http::field::pragma, "no-cache");
    return res;
}

}  // namespace kestan::api
