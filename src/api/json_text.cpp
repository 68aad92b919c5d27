#include "api/json_text.hpp"

namespace kestan::api {

JsonText::JsonText(std::size_t reserve)
    : serializer_(nlohmann::detail::output_adapter<char>(out_), ' ', core::ordered_json::error_handler_t::replace) {
    out_.reserve(reserve);
}

JsonText& JsonText::number(double v) {
    serializer_.dump(core::ordered_json(v), false, false, 0);
    return *this;
}

JsonText& JsonText::number(std::int64_t v) {
    serializer_.dump(core::ordered_json(v), false, false, 0);
    return *this;
}

JsonText& JsonText::string(std::string_view s) {
    text_.get_ref<std::string&>().assign(s);
    serializer_.dump(text_, false, false, 0);
    return *this;
}

}  // namespace kestan::api
