#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace kestan::platform {

namespace {

// libcurl's process-wide set-up must happen once, before the first handle, on any thread.
void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header line is built from name and value; CR, LF or NUL in either would split it.
bool header_is_safe(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!is_token_char(c)) return false;
    }
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

bool is_loopback_host(std::string_view host) {
    if (iequals(host, "localhost")) return true;
    if (host == "[::1]" || host == "::1") return true;
    // Dotted IPv4 in 127.0.0.0/8.
    int parts = 0;
    unsigned first = 0;
    std::size_t i = 0;
    while (i <= host.size()) {
        std::size_t j = host.find('.', i);
        if (j == std::string_view::npos) j = host.size();
        std::string_view p = host.substr(i, j - i);
        if (p.empty() || p.size() > 3) return false;
        unsigned v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 255) return false;
        if (parts == 0) first = v;
        ++parts;
        i = j + 1;
        if (j == host.size()) break;
    }
    return parts == 4 && first == 127;
}

struct Transfer {
    HttpResponse reply;
    std::size_t max_body = 0;
    bool overflow = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (t->reply.body.size() + len > t->max_body) {
        t->overflow = true;
        return 0;  // stops the transfer
    }
    t->reply.body.append(data, len);
    return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line (after 100 Continue, say): the headers so far belonged to another reply.
        t->reply.headers.clear();
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        t->reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

HttpError transport_error(std::string message) {
    HttpError e;
    e.kind = HttpError::Kind::transport;
    e.message = std::move(message);
    return e;
}

void warn_bearer_withheld() {
    static std::once_flag once;
    std::call_once(
        once, [] { std::fputs("[http] bearer token withheld: the server is neither https nor loopback\n", stderr); });
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

bool url_allows_bearer(std::string_view url) {
    ensure_curl_global();
    CURLU* u = curl_url();
    if (u == nullptr) return false;
    std::string text(url);
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            std::string_view s(scheme);
            ok = iequals(s, "https") || (iequals(s, "http") && is_loopback_host(host));
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return ok;
}

std::string percent_encode_path_segment(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    // "." and ".." alone would be read as path steps.
    if (out == ".") return "%2E";
    if (out == "..") return "%2E%2E";
    return out;
}

HttpResult http_request(const HttpRequest& req) {
    ensure_curl_global();
    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) return std::unexpected(transport_error("cannot create an HTTP handle"));
    CURL* c = h.get();

    // Headers first: a refused one means no byte goes out.
    curl_slist* raw = nullptr;
    auto add = [&](const std::string& line) { raw = curl_slist_append(raw, line.c_str()); };
    bool has_content_type = false;
    for (const auto& [k, v] : req.headers) {
        if (!header_is_safe(k, v)) {
            curl_slist_free_all(raw);
            return std::unexpected(transport_error(fmt::format("refused header {}: invalid characters", k)));
        }
        if (iequals(k, "Content-Type")) has_content_type = true;
    }
    if (req.bearer_token) {
        if (!header_is_safe("Authorization", *req.bearer_token)) {
            curl_slist_free_all(raw);
            return std::unexpected(transport_error("refused header Authorization: invalid characters"));
        }
        if (url_allows_bearer(req.url)) {
            add("Authorization: Bearer " + *req.bearer_token);
        } else {
            warn_bearer_withheld();
        }
    }
    for (const auto& [k, v] : req.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        add(v.empty() ? k + ";" : k + ": " + v);
    }
    // libcurl would otherwise add a form content type to bodies and an Expect handshake to
    // large ones.
    const bool posts = req.body.has_value() || req.method == "POST";
    if (posts && !has_content_type) add("Content-Type:");
    add("Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

    Transfer t;
    t.max_body = req.max_body_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count() > 0 ? req.timeout.count() : 1));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "kestan");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

    if (req.method == "GET" && !req.body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (posts) {
            // The body outlives the transfer, so libcurl reads it in place (no copy of a large upload).
            static const char kEmpty[] = "";
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body ? req.body->data() : kEmpty);
        }
    }

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.reply.status = status;

    if (rc != CURLE_OK) {
        std::string desc = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (t.overflow) {
            t.reply.body_truncated = true;
            t.reply.body_error = fmt::format("reply body exceeds {} bytes", req.max_body_bytes);
        } else if (status > 0) {
            t.reply.body_truncated = true;
            t.reply.body_error = desc;
        }
        if (status >= 400) {
            HttpError e;
            e.kind = HttpError::Kind::status;
            e.message = fmt::format("HTTP {}", status);
            e.reply = std::move(t.reply);
            return std::unexpected(std::move(e));
        }
        if (t.overflow) return t.reply;
        HttpError e = transport_error(std::move(desc));
        e.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        e.reply = std::move(t.reply);
        return std::unexpected(std::move(e));
    }
    if (status >= 400) {
        HttpError e;
        e.kind = HttpError::Kind::status;
        e.message = fmt::format("HTTP {}", status);
        e.reply = std::move(t.reply);
        return std::unexpected(std::move(e));
    }
    return t.reply;
}

HttpResult http_get(std::string url, std::chrono::milliseconds timeout, HttpHeaders headers) {
    HttpRequest r;
    r.method = "GET";
    r.url = std::move(url);
    r.timeout = timeout;
    r.headers = std::move(headers);
    return http_request(r);
}

HttpResult http_post(std::string url, std::string body, std::string content_type, std::chrono::milliseconds timeout,
                     HttpHeaders headers) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.timeout = timeout;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    for (auto& h : headers) r.headers.push_back(std::move(h));
    r.body = std::move(body);
    return http_request(r);
}

}  // namespace kestan::platform
