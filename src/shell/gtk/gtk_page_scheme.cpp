// The pages' own scheme: every request of a page is answered from the embedded asset table,
// with the content-security policy of the moment.
#include <sys/stat.h>

#include "shell/access.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace kestan::shell {

namespace {

void finish_not_found(WebKitURISchemeRequest* request) {
    g_autoptr(GError) err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
}

// The web context outlives its shell, but its requests come from the shell's views, which go
// with the shell: `data` is good for every request.
void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    const char* raw_uri = webkit_uri_scheme_request_get_uri(request);
    std::string uri = raw_uri ? raw_uri : "";
    if (!impl->assets || !is_page_uri(uri)) return finish_not_found(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = resolve_asset_request(*impl->assets, path ? path : "");
    if (!served) return finish_not_found(request);
    auto* bytes_copy = new std::string(std::move(served->bytes));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
        bytes_copy->data(), bytes_copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_copy);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, std::string(served->mime_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string policy = impl->options.content_policy ? impl->options.content_policy() : std::string();
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    // With headers given, WebKit takes the type from them: a stylesheet without it is refused.
    soup_message_headers_append(headers, "Content-Type", std::string(served->mime_type).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

void GtkShell::Impl::ensure_context() {
    if (web_context) return;
    std::filesystem::path data = options.website_data_dir;
    std::error_code ec;
    g_autoptr(WebKitWebsiteDataManager) manager = nullptr;
    if (!data.empty()) {
        std::filesystem::create_directories(data, ec);
        ::chmod(data.c_str(), 0700);
        std::string d = (data / "data").string();
        std::string c = (data / "cache").string();
        manager = webkit_website_data_manager_new("base-data-directory", d.c_str(), "base-cache-directory", c.c_str(),
                                                  nullptr);
    } else {
        manager = webkit_website_data_manager_new_ephemeral();
    }
    // The engine's own allocator hands pages back and faults them in again around every small
    // load and repaint, which a page that polls four times a second pays at every poll; with the
    // C library's allocator the engine's processes spend about a fifth less CPU. They read this
    // when they start; a value the user set wins.
    g_setenv("Malloc", "1", FALSE);
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context);
    std::string scheme(kPageScheme);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_page_request, this, nullptr);
}

}  // namespace kestan::shell
