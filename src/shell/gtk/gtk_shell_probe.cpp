#include "shell/gtk/gtk_shell_probe.hpp"

#include <gdk/gdkx.h>

#include "shell/gtk/gtk_shell_impl.hpp"

namespace kestan::shell {

using gtk::no_window;
using gtk::on_loop;
using gtk::post_to_loop;

namespace {

// The view's policy handlers: those of its decide-policy signal without user data (GLib acts
// on a match only when it names a function, closure or data).
constexpr auto kPolicyHandlers = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);

void on_foreign_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer);
gboolean on_foreign_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError*, gpointer);

// Lets the held-back navigation rule work again once the load it let by has been decided.
void release_policies(WebKitWebView* view) {
    guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    g_signal_handlers_unblock_matched(view, kPolicyHandlers, decide, 0, nullptr, nullptr, nullptr);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_foreign_load_changed), nullptr);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_foreign_load_failed), nullptr);
}

void on_foreign_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) release_policies(view);
}

gboolean on_foreign_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError*, gpointer) {
    release_policies(view);
    return FALSE;
}

}  // namespace

GtkShellProbe::GtkShellProbe(GtkShell& shell) : impl_(*shell.impl_) {}

void GtkShellProbe::run_page_script(const std::string& label, const std::string& body,
                                    std::function<void(std::expected<json, std::string>)> done) {
    // The probe may be gone by then; the shell is not.
    post_to_loop([impl = &impl_, label, body, done = std::move(done)]() mutable {
        auto* w = impl->find(label);
        if (!w) {
            done(std::unexpected(no_window(label)));
            return;
        }
        auto* cb = new std::function<void(std::expected<json, std::string>)>(std::move(done));
        webkit_web_view_call_async_javascript_function(
            w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(std::expected<json, std::string>)>> f(
                    static_cast<std::function<void(std::expected<json, std::string>)>*>(data));
                g_autoptr(GError) error = nullptr;
                g_autoptr(JSCValue) value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    (*f)(std::unexpected(std::string(error ? error->message : "script failed")));
                    return;
                }
                json out;
                if (!jsc_value_is_undefined(value)) {
                    g_autofree char* text = jsc_value_to_json(value, 0);
                    out = text ? json::parse(text, nullptr, false) : json();
                }
                (*f)(out);
            },
            cb);
    });
}

std::string GtkShellProbe::page_uri(const std::string& label) const {
    return on_loop([&] {
        auto* w = impl_.find(label);
        const char* u = w ? webkit_web_view_get_uri(w->view) : nullptr;
        return u ? std::string(u) : std::string();
    });
}

void GtkShellProbe::load_foreign_html(const std::string& label, const std::string& html, const std::string& base_uri) {
    on_loop([&] {
        auto* w = impl_.find(label);
        if (!w) return;
        // The window's own rule would refuse the load: its handlers are held back until the load
        // is committed (or failed), and WebKit's default lets it by.
        guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
        g_signal_handlers_block_matched(w->view, kPolicyHandlers, decide, 0, nullptr, nullptr, nullptr);
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_foreign_load_changed), nullptr);
        g_signal_connect(w->view, "load-failed", G_CALLBACK(on_foreign_load_failed), nullptr);
        webkit_web_view_load_html(w->view, html.c_str(), base_uri.c_str());
    });
}

bool GtkShellProbe::activate_menu_item(const std::string& id) {
    return on_loop([&] {
        GtkWidget* widget = nullptr;
        {
            std::lock_guard g(impl_.mu);
            for (auto& item : impl_.items)
                if (item->model->id() == id) widget = item->widget;
        }
        if (!widget) return false;
        gtk_menu_item_activate(GTK_MENU_ITEM(widget));
        return true;
    });
}

void GtkShellProbe::close_like_user(const std::string& label) {
    on_loop([&] {
        if (auto* w = impl_.find(label)) gtk_window_close(GTK_WINDOW(w->window));
    });
}

bool GtkShellProbe::is_iconified(const std::string& label) const {
    return on_loop([&] {
        auto* w = impl_.find(label);
        GdkWindow* gdkwin = w ? gtk_widget_get_window(w->window) : nullptr;
        return gdkwin && (gdk_window_get_state(gdkwin) & GDK_WINDOW_STATE_ICONIFIED);
    });
}

bool GtkShellProbe::is_visible(const std::string& label) const {
    return on_loop([&] {
        auto* w = impl_.find(label);
        return w && gtk_widget_get_visible(w->window);
    });
}

bool GtkShellProbe::is_settled(const std::string& label) const {
    return on_loop([&] {
        auto* w = impl_.find(label);
        return w && gtk::window_shown(w->window) && !w->restore && !w->restore_check;
    });
}

unsigned long GtkShellProbe::x11_window_id(const std::string& label) const {
    return on_loop([&]() -> unsigned long {
        auto* w = impl_.find(label);
        if (!w) return 0;
        GdkWindow* gdkwin = gtk_widget_get_window(w->window);
        if (!gdkwin || !GDK_IS_X11_WINDOW(gdkwin)) return 0;
        return gdk_x11_window_get_xid(gdkwin);
    });
}

bool GtkShellProbe::save_screenshot(const std::string& label, const std::filesystem::path& png) const {
    return on_loop([&]() -> bool {
        auto* w = impl_.find(label);
        if (!w) return false;
        GdkWindow* gdkwin = gtk_widget_get_window(w->window);
        if (!gdkwin || !gtk_widget_get_mapped(w->window)) return false;
        g_autoptr(GdkPixbuf) shot =
            gdk_pixbuf_get_from_window(gdkwin, 0, 0, gdk_window_get_width(gdkwin), gdk_window_get_height(gdkwin));
        return shot && gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
    });
}

std::optional<std::pair<std::string, bool>> GtkShellProbe::menu_item_state(const std::string& id) const {
    return on_loop([&]() -> std::optional<std::pair<std::string, bool>> {
        std::lock_guard g(impl_.mu);
        for (auto& item : impl_.items) {
            if (item->model->id() != id) continue;
            const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item->widget));
            bool active = GTK_IS_CHECK_MENU_ITEM(item->widget) &&
                          gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item->widget));
            return std::pair<std::string, bool>(text ? text : "", active);
        }
        return std::nullopt;
    });
}

std::optional<bool> GtkShellProbe::menu_item_right_to_left(const std::string& id) const {
    return on_loop([&]() -> std::optional<bool> {
        std::lock_guard g(impl_.mu);
        for (auto& item : impl_.items) {
            if (item->model->id() == id) return gtk_widget_get_direction(item->widget) == GTK_TEXT_DIR_RTL;
        }
        return std::nullopt;
    });
}

std::string GtkShellProbe::window_title(const std::string& label) const {
    return on_loop([&]() -> std::string {
        auto* w = impl_.find(label);
        const char* title = w ? gtk_window_get_title(GTK_WINDOW(w->window)) : nullptr;
        return title ? title : "";
    });
}

std::size_t GtkShellProbe::commands_dispatched() const { return impl_.dispatched.load(); }

}  // namespace kestan::shell
