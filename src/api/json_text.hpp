#pragma once
// Compact JSON text written straight into one string, for answers of many rows: no tree of
// values is built first. Every value comes out exactly as the compact dump of the same value
// would write it (the same number forms, escapes and replacement of invalid UTF-8), since
// each goes through the library's own serializer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_util.hpp"

namespace kestan::api {

class JsonText {
public:
    explicit JsonText(std::size_t reserve = 0);
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;

    // Punctuation and keys, written as they are.
    JsonText& raw(std::string_view text) {
        out_.append(text);
        return *this;
    }
    JsonText& number(double v);
    JsonText& number(std::int64_t v);
    JsonText& string(std::string_view s);
    JsonText& boolean(bool b) { return raw(b ? "true" : "false"); }
    JsonText& null() { return raw("null"); }

    std::string take() { return std::move(out_); }

private:
    std::string out_;
    core::ordered_json text_ = std::string();  // its buffer is reused for every string
    nlohmann::detail::serializer<core::ordered_json> serializer_;
};

}  // namespace kestan::api
