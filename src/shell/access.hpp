#pragma once
// Who may reach the program: the pages' origin, the windows that may call the bridge, the
// navigations a window may make and the content-security policy of every page.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestan::shell {

// The origin the embedded pages are served from.
inline constexpr std::string_view kPageScheme = "kestan";
inline constexpr std::string_view kPageOrigin = "kestan://localhost";
// Every origin of our own pages, the one windows load them from first: the embedded pages'
// and, in development builds, before it the Vite server's. Whatever treats a page as ours (the
// navigation rule, the bridge, the scripts given to a page) asks this list.
std::span<const std::string_view> page_origins();

// True for a label of the window table (windows.hpp): only those windows may call the bridge.
bool is_bridge_label(std::string_view label);
// True when `uri` lies on one of the pages' origins (scheme and host compared without case,
// no user part).
bool is_page_uri(std::string_view uri);
// A page's call passes only from the top frame of one of the program's windows, with its page
// on the pages' origin.
bool bridge_call_allowed(std::string_view label, std::string_view page_uri, bool top_frame);
// Navigations and new windows stay on the pages' origin; "about:blank" is the empty page
// WebKit shows before the first load.
bool navigation_allowed(std::string_view uri);

// Scheme, host and port of an http(s) address ("http://127.0.0.1:9000"), or empty.
std::string web_origin(std::string_view url);

// The policy sent with every page: the API on the bound port, the AI server and the sign-in
// service (each only when it is an http(s) address) may be reached, nothing else.
std::string content_security_policy(std::uint16_t port, std::string_view ai_server_url, std::string_view sign_in_url);

}  // namespace kestan::shell
