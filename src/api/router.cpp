#include "api/router.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "api/context.hpp"

namespace kestan::api {

const std::string* PathParams::get(std::string_view name) const {
    for (const auto& [k, v] : values)
        if (k == name) return &v;
    return nullptr;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t OpenFile::read_at(char* buf, std::size_t n, std::uint64_t offset) const {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

Response answer_from_pool(RequestContext& rc, Lane lane, std::function<Response()> work) {
    if (!rc.api.pool) return work();
    rc.deferred = [work = std::move(work)] { return Answer{work(), std::nullopt}; };
    rc.deferred_lane = lane;
    return empty_response(500);  // never sent: the deferred work answers
}

Response answer_file_from_pool(RequestContext& rc, Lane lane, std::function<Answer()> work) {
    if (rc.api.pool) {
        rc.deferred = std::move(work);
        rc.deferred_lane = lane;
        return empty_response(500);  // never sent: the deferred work answers
    }
    Answer a = work();
    if (!a.file) return std::move(a.res);
    std::string bytes;
    // The buffer handed over may be larger than asked for (libstdc++ 12 passes the grown
    // capacity), so read only the part.
    bytes.resize_and_overwrite(a.file->length, [&](char* buf, std::size_t) {
        return a.file->file->read_at(buf, a.file->length, a.file->offset);
    });
    if (bytes.size() != a.file->length) return empty_response(500);
    a.res.body() = std::move(bytes);
    return std::move(a.res);
}

MethodRoute get(Handler h) { return {http::verb::get, std::move(h), false}; }
MethodRoute post(Handler h) { return {http::verb::post, std::move(h), false}; }
MethodRoute post_json(Handler h) { return {http::verb::post, std::move(h), true}; }
MethodRoute put_json(Handler h) { return {http::verb::put, std::move(h), true}; }
MethodRoute patch_json(Handler h) { return {http::verb::patch, std::move(h), true}; }
MethodRoute del(Handler h) { return {http::verb::delete_, std::move(h), false}; }
MethodRoute pooled(MethodRoute r) {
    r.on_pool = true;
    return r;
}

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

[[noreturn]] void table_fault(const std::string& what) {
    std::fprintf(stderr, "[server] route table: %s\n", what.c_str());
    std::abort();
}

}  // namespace

void Router::add(RouteEntry route) {
    Compiled c;
    auto segs = split_path(route.pattern);
    if (segs.empty()) table_fault("bad pattern " + route.pattern);
    for (std::size_t k = 0; k < segs.size(); ++k) {
        if (!segs[k].empty() && segs[k].front() == '*') {
            if (k + 1 != segs.size()) table_fault("catch-all must end " + route.pattern);
            c.catch_all = true;
        }
        c.segments.emplace_back(segs[k]);
    }
    for (const auto& r : routes_)
        if (r.pattern == route.pattern) table_fault("path registered twice " + route.pattern);
    for (std::size_t a = 0; a < route.methods.size(); ++a)
        for (std::size_t b = a + 1; b < route.methods.size(); ++b)
            if (route.methods[a].method == route.methods[b].method) table_fault("method twice on " + route.pattern);
    routes_.push_back(std::move(route));
    compiled_.push_back(std::move(c));
}

std::optional<Router::Match> Router::match(std::string_view path) const {
    auto segs = split_path(path);
    if (segs.empty()) return std::nullopt;
    // Literal segments win over parameters: try routes in order, preferring the most literal.
    std::optional<Match> best;
    int best_score = -1;
    for (std::size_t r = 0; r < compiled_.size(); ++r) {
        const Compiled& c = compiled_[r];
        if (c.catch_all ? segs.size() < c.segments.size() : segs.size() != c.segments.size()) continue;
        Match m;
        m.route = &routes_[r];
        int score = 0;
        bool ok = true;
        for (std::size_t k = 0; k < c.segments.size() && ok; ++k) {
            const std::string& pat = c.segments[k];
            if (!pat.empty() && pat.front() == '*') {
                std::string rest;
                for (std::size_t j = k; j < segs.size(); ++j) {
                    if (j > k) rest += '/';
                    rest += segs[j];
                }
                // A catch-all needs at least one character.
                if (rest.empty()) ok = false;
                m.raw_params.emplace_back(pat.substr(1), std::move(rest));
            } else if (!pat.empty() && pat.front() == ':') {
                if (segs[k].empty()) ok = false;
                m.raw_params.emplace_back(pat.substr(1), std::string(segs[k]));
            } else if (pat == segs[k]) {
                score += 1;
            } else {
                ok = false;
            }
        }
        if (ok && score > best_score) {
            best_score = score;
            best = std::move(m);
        }
    }
    return best;
}

std::string Router::allow_header(const RouteEntry& route) {
    std::string out;
    for (const auto& m : route.methods) {
        if (!out.empty()) out += ',';
        out += std::string(http::to_string(m.method));
        if (m.method == http::verb::get) out += ",HEAD";
    }
    return out;
}

const MethodRoute* Router::find_method(const RouteEntry& route, http::verb method) {
    http::verb want = method == http::verb::head ? http::verb::get : method;
    for (const auto& m : route.methods)
        if (m.method == want) return &m;
    return nullptr;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex(s[i + 1]);
            int lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && s[i] == '+') ? ' ' : s[i];
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> all;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        all.emplace_back(percent_decode(part.substr(0, eq), true),
                         eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true));
    }
    return all;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [key, value] : query_pairs(query)) {
        bool replaced = false;
        for (auto& [k, v] : out)
            if (k == key) {
                v = value;
                replaced = true;
            }
        if (!replaced) out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    for (auto& [k, v] : parse_query(query))
        if (k == key) return v;
    return std::nullopt;
}

std::expected<double, std::string> parse_query_f64(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
    std::string_view t = text;
    const bool negative = t.front() == '-';
    if (t.front() == '+' || t.front() == '-') t.remove_prefix(1);
    const std::string_view invalid = "invalid float literal";
    if (t.empty() || t.front() == '+' || t.front() == '-') return std::unexpected(std::string(invalid));
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ptr != t.data() + t.size()) return std::unexpected(std::string(invalid));
    if (r.ec == std::errc::result_out_of_range) {
        // Too large reads as infinity, too small as zero (strtod gives exactly that).
        v = std::strtod(std::string(t).c_str(), nullptr);
    } else if (r.ec != std::errc{}) {
        return std::unexpected(std::string(invalid));
    }
    return negative ? -v : v;
}

std::expected<std::uint64_t, std::string> parse_query_u64(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view t = text;
    if (t.front() == '+' && t.size() > 1) t.remove_prefix(1);
    for (char c : t)
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc::result_out_of_range)
        return std::unexpected(std::string("number too large to fit in target type"));
    return v;
}

}  // namespace kestan::api
