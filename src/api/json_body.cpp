#include "api/json_body.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kestan::api {

namespace {

using Kind = Shape::Kind;

struct Fault {
    bool data = false;  // true: valid JSON of the wrong shape (422)
    std::string path;
    std::string message;
    std::size_t at = 0;
};

struct NumberToken {
    std::string_view text;
    bool integer = false;
    bool negative = false;
};

std::string describe_expected(const Shape& s) {
    switch (s.kind) {
        case Kind::String: return "a string";
        case Kind::Number: return "f64";
        case Kind::U32: return "u32";
        case Kind::Bool: return "a boolean";
        case Kind::Array: return "a sequence";
        case Kind::Struct: return fmt::format("struct {}", s.struct_name);
        case Kind::Any: return "any value";
    }
    return "a value";
}

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    std::optional<Fault> fault;

    bool read_top(const Shape& shape, core::json& out) {
        skip_ws();
        if (!typed(shape, out, "", nullptr)) return false;
        skip_ws();
        if (i_ < s_.size()) return syntax("trailing characters");
        return true;
    }

    std::string position(std::size_t at) const {
        std::size_t line = 1, col = 0;
        for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        return fmt::format("line {} column {}", line, col);
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;

    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    bool syntax(std::string msg) {
        if (!fault) fault = Fault{false, "", std::move(msg), i_};
        return false;
    }
    bool eof_or(std::string msg) {
        return i_ >= s_.size() ? syntax("EOF while parsing a value") : syntax(std::move(msg));
    }

    bool data(const std::string& path, std::string msg) {
        if (!fault) fault = Fault{true, path, std::move(msg), i_};
        return false;
    }

    bool invalid_type(const std::string& path, const std::string& unexpected, const Shape& want, const Shape* owner) {
        std::string msg = fmt::format("invalid type: {}, expected {}", unexpected, describe_expected(want));
        if (owner && want.kind != Kind::Struct) msg += fmt::format(" in struct {}", owner->struct_name);
        return data(path, std::move(msg));
    }

    bool enter() {
        if (++depth_ > kMaxJsonDepth) return syntax("recursion limit exceeded");
        return true;
    }
    void leave() { --depth_; }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) == word) {
            i_ += word.size();
            return true;
        }
        // Consume the matching prefix so the position points at the fault.
        while (i_ < s_.size() && !word.empty() && s_[i_] == word.front()) {
            ++i_;
            word.remove_prefix(1);
        }
        return eof_or("expected ident");
    }

    bool hex4(std::uint32_t& v) {
        v = 0;
        for (int k = 0; k < 4; ++k) {
            int c = peek();
            if (c < 0) return syntax("EOF while parsing a string");
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return syntax("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++i_;
        }
        return true;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // One UTF-8 sequence starting at i_ (first byte >= 0x80), copied to out.
    bool utf8_sequence(std::string& out) {
        auto b0 = static_cast<unsigned char>(s_[i_]);
        int len = 0;
        std::uint32_t cp = 0, min = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            cp = b0 & 0x1F;
            min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            cp = b0 & 0x0F;
            min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            cp = b0 & 0x07;
            min = 0x10000;
        } else
            return syntax("invalid unicode code point");
        if (i_ + static_cast<std::size_t>(len) > s_.size()) return syntax("invalid unicode code point");
        for (int k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s_[i_ + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80) return syntax("invalid unicode code point");
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return syntax("invalid unicode code point");
        out.append(s_.substr(i_, static_cast<std::size_t>(len)));
        i_ += static_cast<std::size_t>(len);
        return true;
    }

    // At the opening quote.
    bool string(std::string& out) {
        ++i_;
        for (;;) {
            int c = peek();
            if (c < 0) return syntax("EOF while parsing a string");
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                if (!utf8_sequence(out)) return false;
                continue;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            ++i_;
            int e = peek();
            if (e < 0) return syntax("EOF while parsing a string");
            ++i_;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (s_.substr(i_, 2) != "\\u") return syntax("unexpected end of hex escape");
                        i_ += 2;
                        std::uint32_t lo;
                        if (!hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return syntax("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return syntax("invalid escape");
            }
        }
    }

    bool digits() {
        std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }

    // A skipped value is only checked for its form, never converted, so its range does not matter.
    bool number(NumberToken& tok, bool check_range = true) {
        std::size_t start = i_;
        tok.negative = false;
        if (peek() == '-') {
            tok.negative = true;
            ++i_;
        }
        if (peek() == '0') {
            ++i_;
            if (peek() >= '0' && peek() <= '9') return syntax("invalid number");
        } else if (!digits()) {
            return eof_or("invalid number");
        }
        tok.integer = true;
        if (peek() == '.') {
            ++i_;
            tok.integer = false;
            if (!digits()) return eof_or("invalid number");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            tok.integer = false;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digits()) return eof_or("invalid number");
        }
        tok.text = s_.substr(start, i_ - start);
        if (check_range && !std::isfinite(to_double(tok.text))) return syntax("number out of range");
        return true;
    }

    static double to_double(std::string_view text) {
        double v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow as infinity.
            const bool negative = !text.empty() && text.front() == '-';
            return below_one(text) ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
        }
        return v;
    }

    // Whether a well-formed number's magnitude is below 1: its first significant digit stands
    // at a negative power of ten ("1E-400" and "0.000...1" alike).
    static bool below_one(std::string_view text) {
        std::size_t i = text.starts_with('-') ? 1 : 0;
        std::int64_t lead = 0;  // power of ten of the first significant digit, before the exponent
        bool found = false;
        std::int64_t int_digits = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (found || text[i] != '0') {
                found = true;
                ++int_digits;
            }
        }
        if (found) lead = int_digits - 1;
        if (i < text.size() && text[i] == '.') {
            for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
                if (!found) {
                    --lead;
                    if (text[i] != '0') found = true;
                }
            }
        }
        if (!found) return true;  // all zeros
        std::int64_t exponent = 0;
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            ++i;
            const bool minus = i < text.size() && text[i] == '-';
            if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
            for (; i < text.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000);
            if (minus) exponent = -exponent;
        }
        return lead + exponent < 0;
    }

    static std::string describe_number(const NumberToken& t) {
        return t.integer ? fmt::format("integer `{}`", t.text) : fmt::format("floating point `{}`", t.text);
    }

    // Any JSON value, kept as it is (or discarded when out is null).
    bool any(core::json* out) {
        int c = peek();
        switch (c) {
            case '"': {
                std::string v;
                if (!string(v)) return false;
                if (out) *out = std::move(v);
                return true;
            }
            case 't':
                if (!literal("true")) return false;
                if (out) *out = true;
                return true;
            case 'f':
                if (!literal("false")) return false;
                if (out) *out = false;
                return true;
            case 'n':
                if (!literal("null")) return false;
                if (out) *out = nullptr;
                return true;
            case '[': {
                if (!enter()) return false;
                ++i_;
                if (out) *out = core::json::array();
                skip_ws();
                if (peek() == ']') {
                    ++i_;
                    leave();
                    return true;
                }
                for (;;) {
                    skip_ws();
                    core::json item;
                    if (!any(out ? &item : nullptr)) return false;
                    if (out) out->push_back(std::move(item));
                    skip_ws();
                    if (peek() == ',') {
                        ++i_;
                        skip_ws();
                        if (peek() == ']') return syntax("trailing comma");
                        continue;
                    }
                    if (peek() == ']') {
                        ++i_;
                        leave();
                        return true;
                    }
                    return eof_or("expected `,` or `]`");
                }
            }
            case '{': {
                if (!enter()) return false;
                ++i_;
                if (out) *out = core::json::object();
                skip_ws();
                if (peek() == '}') {
                    ++i_;
                    leave();
                    return true;
                }
                for (;;) {
                    skip_ws();
                    if (peek() != '"') return eof_or("key must be a string");
                    std::string key;
                    if (!string(key)) return false;
                    skip_ws();
                    if (peek() != ':') return eof_or("expected `:`");
                    ++i_;
                    skip_ws();
                    core::json v;
                    if (!any(out ? &v : nullptr)) return false;
                    if (out) (*out)[key] = std::move(v);
                    skip_ws();
                    if (peek() == ',') {
                        ++i_;
                        skip_ws();
                        if (peek() == '}') return syntax("trailing comma");
                        continue;
                    }
                    if (peek() == '}') {
                        ++i_;
                        leave();
                        return true;
                    }
                    return eof_or("expected `,` or `}`");
                }
            }
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    NumberToken t;
                    if (!number(t, out != nullptr)) return false;
                    if (out) {
                        if (t.integer) {
                            std::int64_t iv;
                            std::uint64_t uv;
                            auto b = t.text.data(), e = t.text.data() + t.text.size();
                            if (std::from_chars(b, e, iv).ec == std::errc{})
                                *out = iv;
                            else if (std::from_chars(b, e, uv).ec == std::errc{})
                                *out = uv;
                            else
                                *out = to_double(t.text);
                        } else {
                            *out = to_double(t.text);
                        }
                    }
                    return true;
                }
                return eof_or("expected value");
        }
    }

    static std::string join(const std::string& path, std::string_view name) {
        return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
    }

    // A value of the given shape; owner is the struct holding it (for the message).
    bool typed(const Shape& shape, core::json& out, const std::string& path, const Shape* owner) {
        if (shape.kind == Kind::Any) return any(&out);
        int c = peek();
        if (c == '"') {
            std::string v;
            if (!string(v)) return false;
            if (shape.kind == Kind::String) {
                out = std::move(v);
                return true;
            }
            return invalid_type(
                path,
                fmt::format("string {}", core::json(v).dump(-1, ' ', false, core::json::error_handler_t::replace)),
                shape, owner);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            NumberToken t;
            if (!number(t)) return false;
            if (shape.kind == Kind::Number) {
                out = to_double(t.text);
                return true;
            }
            if (shape.kind == Kind::U32) {
                if (!t.integer) return invalid_type(path, describe_number(t), shape, owner);
                std::uint64_t v = 0;
                auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
                if (t.negative || r.ec != std::errc{} || v > 0xFFFFFFFFull)
                    return data(path, fmt::format("invalid value: {}, expected u32", describe_number(t)));
                out = static_cast<std::uint32_t>(v);
                return true;
            }
            return invalid_type(path, describe_number(t), shape, owner);
        }
        if (c == 't' || c == 'f') {
            bool v = c == 't';
            if (!literal(v ? "true" : "false")) return false;
            if (shape.kind == Kind::Bool) {
                out = v;
                return true;
            }
            return invalid_type(path, fmt::format("boolean `{}`", v), shape, owner);
        }
        if (c == 'n') {
            if (!literal("null")) return false;
            return invalid_type(path, "null", shape, owner);
        }
        if (c == '[') {
            if (shape.kind != Kind::Array) {
                ++i_;
                return invalid_type(path, "sequence", shape, owner);
            }
            if (!enter()) return false;
            ++i_;
            out = core::json::array();
            skip_ws();
            if (peek() == ']') {
                ++i_;
                leave();
                return true;
            }
            for (std::size_t n = 0;; ++n) {
                skip_ws();
                core::json item;
                if (!typed(*shape.item, item, fmt::format("{}[{}]", path, n), owner)) return false;
                out.push_back(std::move(item));
                skip_ws();
                if (peek() == ',') {
                    ++i_;
                    skip_ws();
                    if (peek() == ']') return syntax("trailing comma");
                    continue;
                }
                if (peek() == ']') {
                    ++i_;
                    leave();
                    return true;
                }
                return eof_or("expected `,` or `]`");
            }
        }
        if (c == '{') {
            if (shape.kind != Kind::Struct) {
                ++i_;
                return invalid_type(path, "map", shape, owner);
            }
            return object(shape, out, path);
        }
        return eof_or("expected value");
    }

    bool object(const Shape& shape, core::json& out, const std::string& path) {
        if (!enter()) return false;
        ++i_;
        out = core::json::object();
        std::vector<bool> seen(shape.members.size(), false);
        skip_ws();
        bool first = true;
        for (;;) {
            skip_ws();
            if (first && peek() == '}') break;
            first = false;
            if (peek() != '"') return eof_or("key must be a string");
            std::string key;
            if (!string(key)) return false;
            skip_ws();
            if (peek() != ':') return eof_or("expected `:`");
            ++i_;
            skip_ws();
            std::size_t m = 0;
            while (m < shape.members.size() && key != shape.members[m].name) ++m;
            if (m == shape.members.size()) {
                if (!any(nullptr)) return false;
            } else {
                const Member& mem = shape.members[m];
                std::string mpath = join(path, mem.name);
                if (seen[m])
                    return data(mpath, fmt::format("duplicate field `{}` in struct {}", mem.name, shape.struct_name));
                seen[m] = true;
                if (!mem.required && !mem.null_refused && mem.shape->kind != Kind::Any && s_.substr(i_, 4) == "null") {
                    i_ += 4;  // optional: null is the same as absent
                } else {
                    core::json v;
                    if (!typed(*mem.shape, v, mpath, &shape)) return false;
                    if (!(mem.shape->kind == Kind::Any && v.is_null())) out[mem.name] = std::move(v);
                }
            }
            skip_ws();
            if (peek() == ',') {
                ++i_;
                skip_ws();
                if (peek() == '}') return syntax("trailing comma");
                continue;
            }
            if (peek() == '}') break;
            return eof_or("expected `,` or `}`");
        }
        ++i_;
        leave();
        for (std::size_t m = 0; m < shape.members.size(); ++m) {
            if (shape.members[m].required && !seen[m])
                return data(path,
                            fmt::format("missing field `{}` in struct {}", shape.members[m].name, shape.struct_name));
        }
        return true;
    }
};

}  // namespace

std::expected<core::json, BodyRejection> read_json_body(std::string_view body, const Shape& shape) {
    Reader r(body);
    core::json out;
    if (r.read_top(shape, out)) return out;
    const Fault& f = *r.fault;
    std::string where = r.position(f.at);
    if (!f.data)
        return std::unexpected(
            BodyRejection{400, fmt::format("Failed to parse the request body as JSON: {} at {}", f.message, where)});
    std::string reason = f.path.empty() ? f.message : fmt::format("{}: {}", f.path, f.message);
    return std::unexpected(BodyRejection{
        422, fmt::format("Failed to deserialize the JSON body into the target type: {} at {}", reason, where)});
}

bool is_json_content_type(std::string_view value) {
    std::string v = core::to_lower_ascii(value);
    std::string_view mime = v;
    if (auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
    mime = core::trim(mime);
    auto slash = mime.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = mime.substr(0, slash), sub = mime.substr(slash + 1);
    if (type != "application") return false;
    return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

BodyRejection unsupported_media_type() { return {415, "Expected request with `Content-Type: application/json`"}; }

BodyRejection body_too_large() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

BodyRejection body_unreadable(std::string_view reason) {
    return {400, fmt::format("Failed to buffer the request body: {}", reason)};
}

}  // namespace kestan::api
