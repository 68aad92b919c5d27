#include "api/update_routes.hpp"

#include <fmt/format.h>

#include "api/context.hpp"
#include "core/text.hpp"
#include "platform/env.hpp"

namespace kestan::api {

namespace {

std::optional<std::string> env_fallback(const char* name) {
    auto v = platform::get_env(name);
    if (!v || !core::is_valid_utf8(*v)) return std::nullopt;
    std::string t = core::trim_copy(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::string> trimmed_string(const core::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    std::string t = core::trim_copy(it->get<std::string>());
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

Response get_update_meta(RequestContext& rc) {
    const ApiContext& api = rc.api;
    const std::string& env = api.state->app_env;
    const std::string& base = env == "dev"     ? api.update.dev_base
                              : env == "local" ? api.update.local_base
                                               : api.update.release_base;
    std::string version = env_fallback("KESTAN_LATEST_VERSION").value_or(kBuildVersion);
    std::optional<std::string> download_env = env_fallback("KESTAN_DOWNLOAD_URL");
    std::string download;
    if (download_env) {
        download = *download_env;
    } else if (!base.empty()) {
        download = fmt::format("{}/download/{}", base, kUpdatePlatform);
    } else {
        // No update server and no download address: nothing to offer. The build's own version
        // says "no update", and an empty link is no link (a bare path would lead nowhere).
        version = kBuildVersion;
    }

    platform::HttpRequest req;
    req.url = fmt::format("{}/api/update/meta?platform={}", base, kUpdatePlatform);
    req.timeout = api.update.timeout;
    req.max_body_bytes = 1 << 20;
    std::optional<core::json> remote;
    if (!base.empty()) {
        if (auto reply = api.http(req); reply && !reply->body_truncated) remote = core::parse_lenient(reply->body);
    }

    core::json out = core::json::object();
    if (!remote) {
        out["latest_version"] = version;
        out["download_url"] = download;
        out["source"] = "local";
    } else {
        // An answer that is JSON but carries no usable text still counts as remote.
        out["latest_version"] = trimmed_string(*remote, "latest_version").value_or(version);
        out["download_url"] = trimmed_string(*remote, "download_url").value_or(download);
        out["source"] = "remote";
    }
    return json_response(out);
}

Response take_auth_code(RequestContext& rc) {
    core::json out = core::json::object();
    if (auto code = rc.api.state->take_auth_code())
        out["code"] = *code;
    else
        out["code"] = nullptr;
    Response res = json_response(out);
    res.set(http::field::cache_control, "no-store");
    return res;
}

std::string auth_callback_html(bool with_code) {
    const char* heading = with_code ? "认证成功" : "邮箱已确认";
    const char* message =
        with_code ? "请返回 Kestan 应用，此页面可以关闭。" : "请返回 Kestan 应用登录，此页面可以关闭。";
    return fmt::format(
        "<!DOCTYPE html>\n"
        "<html>\n"
        "<head>\n"
        "<meta charset=\"UTF-8\">\n"
        "<title>Kestan</title>\n"
        "<style>\n"
        "body {{ font-family: -apple-system, BlinkMacSystemFont, \"SF Pro Text\", sans-serif; display: flex; "
        "justify-content: center; align-items: center; min-height: 100vh; margin: 0; background: #f5f5f7; "
        "color: #1d1d1f; }}\n"
        ".card {{ text-align: center; padding: 48px; background: #fff; border-radius: 12px; "
        "box-shadow: 0 2px 8px rgba(0,0,0,0.08); }}\n"
        "h1 {{ font-size: 20px; font-weight: 600; margin: 0 0 8px; }}\n"
        "p {{ font-size: 14px; color: #86868b; margin: 0; }}\n"
        "</style>\n"
        "</head>\n"
        "<body>\n"
        "<div class=\"card\"><h1>{}</h1><p>{}</p></div>\n"
        "<script>setTimeout(() => window.close(), 2000);</script>\n"
        "</body>\n"
        "</html>\n",
        heading, message);
}

Response auth_callback_page(RequestContext& rc) {
    std::optional<std::string> code = query_value(rc.query, "code");
    if (code) rc.api.state->store_auth_code(*code);
    return html_response(auth_callback_html(code.has_value()));
}

}  // namespace kestan::api
