// A request target as the server splits it: the route match over the real table, the path
// parameters' decoding, and the query string readers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/routes.hpp"
#include "platform/http_client.hpp"

using namespace kestan;

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

const api::Router& router() {
    static const api::Router r = api::build_router();
    return r;
}

// The matched route's pattern with its parameters put back gives the path again.
void check_match(std::string_view path) {
    auto m = router().match(path);
    if (!m) return;
    std::string rebuilt;
    std::size_t next = 0;
    std::string_view pattern = m->route->pattern;
    while (!pattern.empty()) {
        pattern.remove_prefix(1);  // "/"
        std::string_view seg = pattern.substr(0, pattern.find('/'));
        pattern.remove_prefix(seg.size());
        rebuilt += '/';
        if (!seg.empty() && (seg.front() == ':' || seg.front() == '*')) {
            if (next >= m->raw_params.size() || m->raw_params[next].first != seg.substr(1))
                fail("parameter names out of step", path);
            const std::string& raw = m->raw_params[next++].second;
            if (raw.empty()) fail("empty parameter", path);
            if (seg.front() == ':' && raw.find('/') != std::string::npos)
                fail("a segment parameter holds a slash", path);
            rebuilt += raw;
        } else {
            rebuilt += seg;
        }
    }
    if (next != m->raw_params.size()) fail("parameters left over", path);
    if (rebuilt != path) fail("the match does not rebuild the path", path);
    for (const auto& [name, raw] : m->raw_params) (void)api::percent_decode(raw, false);
}

void check_number_readers(const std::string& value) {
    if (auto u = api::parse_query_u64(value)) {
        std::string_view digits = value;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) fail("u64 from no digits", value);
        for (char c : digits)
            if (c < '0' || c > '9') fail("u64 from a non-digit", value);
        if (std::strtoull(std::string(digits).c_str(), nullptr, 10) != *u) fail("u64 differs from strtoull", value);
    }
    if (auto f = api::parse_query_f64(value)) {
        char* end = nullptr;
        double want = std::strtod(value.c_str(), &end);
        if (end != value.c_str() + value.size()) fail("f64 accepted what strtod does not read whole", value);
        if (!(std::isnan(want) && std::isnan(*f)) && want != *f) fail("f64 differs from strtod", value);
    }
}

void check_query(std::string_view query) {
    auto pairs = api::query_pairs(query);
    auto map = api::parse_query(query);
    for (const auto& [key, value] : map) {
        // The map keeps the last value of each key.
        const std::string* last = nullptr;
        for (const auto& [k, v] : pairs)
            if (k == key) last = &v;
        if (!last || *last != value) fail("the query map lost the last value", query);
        auto one = api::query_value(query, key);
        if (!one || *one != value) fail("query_value differs from the map", query);
        check_number_readers(value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view target(reinterpret_cast<const char*>(data), size);
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query = target.size() > path.size() ? target.substr(path.size() + 1) : std::string_view{};
    check_match(path);
    check_query(query);
    // A value encoded for a path segment decodes back to itself.
    std::string encoded = platform::percent_encode_path_segment(target);
    if (encoded.find_first_of("/?#& ") != std::string::npos) fail("encoding left a separator", target);
    if (api::percent_decode(encoded, false) != target) fail("percent encoding does not decode back", target);
    return 0;
}
