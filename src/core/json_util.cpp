#include "core/json_util.hpp"

#include <vector>

#include "platform/fs.hpp"

namespace kestan::core {

std::string dump_pretty(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }
std::string dump_pretty(const ordered_json& j) { return j.dump(2, ' ', false, ordered_json::error_handler_t::replace); }
std::string dump_compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump_compact(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

bool nested_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::optional<json> parse_lenient(std::string_view text) {
    // Copying, comparing and writing a value recurse once per level: a file nested a hundred
    // thousand levels deep would end the process there.
    if (nested_deeper_than(text, kMaxJsonDepth)) return std::nullopt;
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

json load_json_object_or_empty(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    if (!text) return json::object();
    auto j = parse_lenient(*text);
    if (!j || !j->is_object()) return json::object();
    return std::move(*j);
}

namespace {

// Builds the value like the DOM parser does, but remembers the keys of every open object so
// a repeated key is refused instead of silently overwriting the first.
template <typename Json>
class StrictBuilder : public nlohmann::json_sax<Json> {
public:
    explicit StrictBuilder(const RepeatRule* refuse = nullptr) : refuse_(refuse) {}

    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    Json root;
    std::string error;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(v)); }
    bool binary(binary_t& v) override { return put(Json::binary(v)); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        Frame& f = stack_.back();
        if (f.value->contains(k) && (!refuse_ || (*refuse_)(stack_.size(), k))) {
            error = "duplicate field `" + k + "`";
            return false;
        }
        f.key = k;
        return true;
    }
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        (void)pos;
        return false;
    }

private:
    struct Frame {
        Json* value;
        std::string key;
    };
    const RepeatRule* refuse_;
    std::vector<Frame> stack_;

    Json* place(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& f = stack_.back();
        if (f.value->is_array()) {
            f.value->push_back(std::move(v));
            return &f.value->back();
        }
        auto& slot = (*f.value)[f.key];
        slot = std::move(v);
        return &slot;
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    bool open(Json v) {
        if (stack_.size() >= kMaxJsonDepth) {
            error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
            return false;
        }
        Json* p = place(std::move(v));
        stack_.push_back({p, {}});
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

template <typename Json>
std::expected<Json, std::string> parse_strict_impl(std::string_view text, const RepeatRule* refuse = nullptr) {
    StrictBuilder<Json> b(refuse);
    bool ok = false;
    try {
        ok = Json::sax_parse(text, &b);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok) return std::unexpected(b.error.empty() ? std::string("invalid JSON") : b.error);
    return std::move(b.root);
}

}  // namespace

std::optional<json> members_before_damage(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size() || text[i] != '{') return std::nullopt;
    json out = json::object();
    ++i;
    // A member counts as whole once the comma or brace that ends it follows: a number cut short
    // ("3" of "30") reads as a number too. The first member that does not read ends the look,
    // since after the damage even a quote may stand for something else.
    while (true) {
        std::size_t end = i;
        bool in_string = false, escaped = false;
        int depth = 0;
        for (; end < text.size(); ++end) {
            const char c = text[end];
            if (in_string) {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        if (end == text.size() || text[end] == ']') break;
        const std::string_view member = text.substr(i, end - i);
        const bool closes = text[end] == '}';
        if (closes && member.find_first_not_of(" \t\n\r") == std::string_view::npos) break;
        auto one = parse_lenient("{" + std::string(member) + "}");
        if (!one || !one->is_object() || one->size() != 1) break;
        out[one->begin().key()] = std::move(one->begin().value());
        if (closes) break;
        i = end + 1;
    }
    return out;
}

std::expected<json, std::string> parse_strict(std::string_view text) { return parse_strict_impl<json>(text); }
std::expected<ordered_json, std::string> parse_strict_ordered(std::string_view text) {
    return parse_strict_impl<ordered_json>(text);
}
std::expected<ordered_json, std::string> parse_strict_ordered(std::string_view text, const RepeatRule& refuse) {
    return parse_strict_impl<ordered_json>(text, &refuse);
}

}  // namespace kestan::core
