#include "shell/access.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"
#include "shell/windows.hpp"

namespace kestan::shell {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

struct Authority {
    std::string_view scheme;
    std::string_view authority;  // host[:port], no user part allowed
};

// Splits "scheme://authority/..." ; none when the URI has no "//" authority.
std::optional<Authority> split(std::string_view uri) {
    auto colon = uri.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = uri.substr(0, colon);
    std::string_view rest = uri.substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end);
    if (auth.find('@') != std::string_view::npos || auth.find('\\') != std::string_view::npos) return std::nullopt;
    return Authority{scheme, auth};
}

}  // namespace

bool is_bridge_label(std::string_view label) { return window_row(label) != nullptr; }

std::span<const std::string_view> page_origins() {
#ifdef KESTAN_DEV_PAGES
    // Development builds take their pages from the Vite server.
    static constexpr std::string_view origins[] = {"http://127.0.0.1:1420", kPageOrigin};
#else
    static constexpr std::string_view origins[] = {kPageOrigin};
#endif
    return origins;
}

bool is_page_uri(std::string_view uri) {
    auto a = split(uri);
    if (!a) return false;
    for (std::string_view origin : page_origins()) {
        auto own = split(origin);
        if (iequals(a->scheme, own->scheme) && iequals(a->authority, own->authority)) return true;
    }
    return false;
}

bool bridge_call_allowed(std::string_view label, std::string_view page_uri, bool top_frame) {
    return top_frame && is_bridge_label(label) && is_page_uri(page_uri);
}

bool navigation_allowed(std::string_view uri) { return uri == "about:blank" || is_page_uri(uri); }

std::string web_origin(std::string_view url) {
    auto a = split(url);
    if (!a || a->authority.empty()) return {};
    if (!iequals(a->scheme, "http") && !iequals(a->scheme, "https")) return {};
    for (char c : a->authority) {
        // Anything that could end the policy's source list or start a new directive.
        if (c == ';' || c == ',' || c == ' ' || c == '\'' || static_cast<unsigned char>(c) < 0x21 ||
            static_cast<unsigned char>(c) > 0x7e)
            return {};
    }
    return core::to_lower_ascii(std::string(a->scheme)) + "://" + std::string(a->authority);
}

std::string content_security_policy(std::uint16_t port, std::string_view ai_server_url, std::string_view sign_in_url) {
    std::string connect = fmt::format("'self' http://127.0.0.1:{0} http://localhost:{0}", port);
    for (auto url : {ai_server_url, sign_in_url}) {
        if (auto o = web_origin(url); !o.empty()) connect += " " + o;
    }
    return fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; "
        "media-src 'self' blob: http://127.0.0.1:{}; connect-src {}; object-src 'none'; base-uri 'none'; "
        "frame-ancestors 'none'; form-action 'none'",
        port, connect);
}

}  // namespace kestan::shell
