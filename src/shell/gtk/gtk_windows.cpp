// Windows: each a GTK window holding one web view with its page, made, shown, hidden and
// closed on the loop thread, with close requests and focus reported to its owner.
#include <gdk/gdkx.h>

#include <utility>

#include "platform/env.hpp"
#include "shell/access.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/painting.hpp"

namespace kestan::shell {

using gtk::no_window;
using gtk::on_loop;

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    return w->owner->deliver_close_request(w) ? FALSE : TRUE;
}

void drop_pending_reveal(NativeWindow* w) {
    if (w->reveal_timeout) g_source_remove(w->reveal_timeout);
    w->reveal_timeout = 0;
    if (w->paint_wait) {
        g_cancellable_cancel(w->paint_wait);
        g_clear_object(&w->paint_wait);
    }
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    drop_pending_reveal(w);
    if (w->offscreen) gtk_widget_destroy(std::exchange(w->offscreen, nullptr));
    w->owner->forget(w);
}

// Resolves once the page has painted: its first contentful paint, or, for a page with nothing
// contentful, two frames after its load. (Until the window shows, the engine hands over that first
// frame only; the page's later frames follow within a few frames of the window showing.)
constexpr const char* kAwaitFirstPaint = R"js(
await new Promise((resolve) => {
  const afterFrames = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)));
  if (document.readyState === "complete") afterFrames();
  else addEventListener("load", afterFrames, { once: true });
  if (typeof PerformanceObserver === "function" && PerformanceObserver.supportedEntryTypes?.includes("paint")) {
    new PerformanceObserver((list, observer) => {
      if (list.getEntries().length === 0) return;
      observer.disconnect();
      resolve(true);
    }).observe({ type: "paint", buffered: true });
  }
});
return true;
)js";

// A page that never paints (or whose engine went away) still gets its window after this long.
constexpr guint kRevealAtLatestMs = 3000;

void on_first_paint(GObject* source, GAsyncResult* result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // Cancelled: the window is gone, and `data` with it.
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* w = static_cast<NativeWindow*>(data);
    w->owner->reveal(w);
}

void on_content_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (event != WEBKIT_LOAD_COMMITTED || !w->offscreen || w->paint_wait) return;
    w->paint_wait = g_cancellable_new();
    // In a world of its own, so nothing the page defines can stand in for the engine's calls.
    webkit_web_view_call_async_javascript_function(view, kAwaitFirstPaint, -1, nullptr, "kestan-shell", nullptr,
                                                   w->paint_wait, on_first_paint, w);
}

gboolean on_content_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    w->owner->reveal(w);
    return FALSE;
}

void on_content_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    w->owner->reveal(w);
}

gboolean on_reveal_timeout(gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    w->reveal_timeout = 0;
    w->owner->reveal(w);
    return G_SOURCE_REMOVE;
}

// Composited on the GPU where there is one: an animation then moves a layer instead of
// repainting. Without one, the engine's own CPU painting is the lighter (window_cpu_bench).
WebKitHardwareAccelerationPolicy acceleration_policy() {
    static const WebKitHardwareAccelerationPolicy policy =
        gpu_painting_available("/dev/dri", platform::get_env("LIBGL_ALWAYS_SOFTWARE"))
            ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
            : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    return policy;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (w->on_event) {
        WindowEvent e(w->label, WindowEventKind::Focused);
        w->on_event(e);
    }
    return FALSE;
}

}  // namespace

bool GtkShell::Impl::deliver_close_request(NativeWindow* w) {
    WindowEvent ev(w->label, WindowEventKind::CloseRequested);
    if (w->on_event) w->on_event(ev);
    return !ev.close_prevented();
}

void GtkShell::Impl::reveal(NativeWindow* w) {
    if (!w->offscreen) return;
    drop_pending_reveal(w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    GtkWidget* offscreen = std::exchange(w->offscreen, nullptr);
    g_object_ref(w->box);
    gtk_container_remove(GTK_CONTAINER(offscreen), w->box);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);
    g_object_unref(w->box);
    gtk_widget_destroy(offscreen);
    if (!w->show_when_painted) return;
    gtk::place_saved_frame(w);
    gtk_widget_show_all(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
}

bool GtkShell::Impl::show_once_painted(NativeWindow* w) {
    if (!w->offscreen) return false;
    w->show_when_painted = true;
    return true;
}

void GtkShell::Impl::forget(NativeWindow* window) {
    for (auto it = windows.begin(); it != windows.end(); ++it) {
        if (it->second.get() != window) continue;
        auto w = std::move(it->second);
        windows.erase(it);
        order.erase(std::remove(order.begin(), order.end(), w->label), order.end());
        if (w->on_event) {
            WindowEvent e(w->label, WindowEventKind::Destroyed);
            w->on_event(e);
        }
        return;
    }
}

std::expected<void, std::string> GtkShell::create_window(WindowOptions options) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto& impl = *impl_;
        if (impl.find(options.label))
            return std::unexpected(fmt::format("a window labelled {} already exists", options.label));
        impl.ensure_context();
        auto w = std::make_unique<NativeWindow>();
        w->owner = &impl;
        w->label = options.label;
        w->on_event = options.on_event;
        w->restore = options.frame;

        g_autoptr(WebKitUserContentManager) ucm = impl.new_content_manager(options.init_script);
        w->view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context, "user-content-manager", ucm, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_hardware_acceleration_policy(settings, acceleration_policy());
        gtk::connect_page_policies(w->view);

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w->window), options.title.c_str());
        if (!options.parent.empty()) {
            // Left to itself a window manager may put a small window anywhere, even off-screen.
            NativeWindow* parent = impl.find(options.parent);
            if (parent && gtk::window_shown(parent->window)) {
                gtk_window_set_transient_for(GTK_WINDOW(w->window), GTK_WINDOW(parent->window));
                gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER_ON_PARENT);
            } else {
                gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
            }
        }
        gtk_window_set_resizable(GTK_WINDOW(w->window), options.resizable);
        int width = static_cast<int>(options.width);
        int height = static_cast<int>(options.height);
        if (options.frame) {
            width = static_cast<int>(std::max<std::int64_t>(1, options.frame->width));
            height = static_cast<int>(std::max<std::int64_t>(1, options.frame->height));
            gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(options.frame->x),
                            static_cast<int>(options.frame->y));
        }
        if (options.resizable) {
            gtk_window_set_default_size(GTK_WINDOW(w->window), width, height);
        } else {
            gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
        }
        w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
        // The content is laid out at about the window's own size, so little changes when
        // it moves in.
        w->offscreen = gtk_offscreen_window_new();
        if (options.resizable) gtk_window_set_default_size(GTK_WINDOW(w->offscreen), width, height);
        gtk_container_add(GTK_CONTAINER(w->offscreen), w->box);
        NativeWindow* raw = w.get();
        g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), raw);
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), raw);
        gtk::connect_window_state(raw);
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), raw);

        std::string page = options.page;
        while (!page.empty() && page.front() == '/') page.erase(page.begin());
        std::string url(page_origins().front());
        url += "/" + page;
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_content_load_changed), raw);
        g_signal_connect(w->view, "load-failed", G_CALLBACK(on_content_load_failed), raw);
        g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_content_process_gone), raw);
        w->reveal_timeout = g_timeout_add(kRevealAtLatestMs, on_reveal_timeout, raw);
        // Answered long before the page paints.
        if (w->restore) gtk::ask_frame_extents(w->window);
        webkit_web_view_load_uri(w->view, url.c_str());
        gtk_widget_show_all(w->offscreen);
        impl.order.push_back(w->label);
        impl.windows[w->label] = std::move(w);
        return {};
    });
}

bool GtkShell::has_window(const std::string& label) const {
    return on_loop([&] { return impl_->find(label) != nullptr; });
}

std::expected<void, std::string> GtkShell::show_window(const std::string& label) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        if (impl_->show_once_painted(w)) return {};
        gtk_widget_show_all(w->window);
        return {};
    });
}

std::expected<void, std::string> GtkShell::focus_window(const std::string& label) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        if (impl_->show_once_painted(w)) return {};
        // A request that comes without a user event here (a second start, the tray) carries
        // the server's time, so a window manager's focus-stealing guard lets it through.
        GdkWindow* gdkwin = gtk_widget_get_window(w->window);
        guint32 when = gdkwin && GDK_IS_X11_WINDOW(gdkwin) ? gdk_x11_get_server_time(gdkwin) : GDK_CURRENT_TIME;
        gtk_window_present_with_time(GTK_WINDOW(w->window), when);
        return {};
    });
}

std::expected<void, std::string> GtkShell::set_window_title(const std::string& label, const std::string& title) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
        return {};
    });
}

// Every widget without a direction of its own follows, the menu bars included.
void GtkShell::set_right_to_left(bool right_to_left) {
    (void)on_loop([&]() -> std::expected<void, std::string> {
        gtk_widget_set_default_direction(right_to_left ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
        return {};
    });
}

std::expected<void, std::string> GtkShell::minimize_window(const std::string& label) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        impl_->reveal(w);
        gtk_window_iconify(GTK_WINDOW(w->window));
        return {};
    });
}

std::expected<void, std::string> GtkShell::hide_window(const std::string& label) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        w->show_when_painted = false;
        gtk_widget_hide(w->window);
        return {};
    });
}

std::expected<void, std::string> GtkShell::close_window(const std::string& label) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        if (impl_->deliver_close_request(w)) gtk_widget_destroy(w->window);
        return {};
    });
}

}  // namespace kestan::shell
