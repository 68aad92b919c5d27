#include "shell/bridge_payload.hpp"

#include <fmt/format.h>

namespace kestan::shell {

namespace {

std::expected<std::optional<std::string>, std::string> text_value(const core::json& v, const TextField& field) {
    if (v.is_string()) return v.get<std::string>();
    if (field.optional && v.is_null()) return std::optional<std::string>{};
    return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_unexpected(v)));
}

}  // namespace

std::string describe_unexpected(const core::json& value) {
    switch (value.type()) {
        case core::json::value_t::null: return "null";
        case core::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case core::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case core::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case core::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case core::json::value_t::string: return fmt::format("string {}", core::dump_compact(value));
        case core::json::value_t::array: return "sequence";
        case core::json::value_t::object: return "map";
        default: return "value";
    }
}

std::expected<TextFields, std::string> read_text_fields(const core::json& payload, std::string_view record,
                                                        const std::vector<TextField>& fields) {
    TextFields out;
    out.reserve(fields.size());
    if (payload.is_object()) {
        for (const auto& f : fields) {
            auto it = payload.find(f.name);
            if (it == payload.end()) {
                if (!f.optional) return std::unexpected(fmt::format("missing field `{}`", f.name));
                out.emplace_back();
                continue;
            }
            auto v = text_value(*it, f);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
        }
        return out;
    }
    if (payload.is_array()) {
        if (payload.size() != fields.size()) {
            return std::unexpected(fmt::format("invalid length {}, expected {} with {} element{}", payload.size(),
                                               record, fields.size(), fields.size() == 1 ? "" : "s"));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto v = text_value(payload[i], fields[i]);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
        }
        return out;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_unexpected(payload), record));
}

}  // namespace kestan::shell
