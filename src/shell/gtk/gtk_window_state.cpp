// Where windows are: a saved frame put back once the window is mapped (and mended once the
// window manager has framed it), moves and resizes reported, and the frames and monitors the
// window-state store reads.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <array>

#include "shell/gtk/gtk_shell_impl.hpp"

namespace kestan::shell {

using gtk::no_window;
using gtk::on_loop;

namespace gtk {

// Mapped, visible and not iconified: only then does the frame describe what the user sees.
bool window_shown(GtkWidget* window) {
    if (!gtk_widget_get_visible(window) || !gtk_widget_get_mapped(window)) return false;
    GdkWindow* gdkwin = gtk_widget_get_window(window);
    return gdkwin && gdk_window_is_viewable(gdkwin) &&
           !(gdk_window_get_state(gdkwin) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED));
}

void ask_frame_extents(GtkWidget* window) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (!GDK_IS_X11_SCREEN(screen) ||
        !gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
        return;
    gtk_widget_realize(window);
    GdkWindow* gdkwin = gtk_widget_get_window(window);
    if (!gdkwin || !GDK_IS_X11_WINDOW(gdkwin)) return;
    Display* display = GDK_WINDOW_XDISPLAY(gdkwin);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = GDK_WINDOW_XID(gdkwin);
    ev.xclient.message_type =
        gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdkwin), "_NET_REQUEST_FRAME_EXTENTS");
    ev.xclient.format = 32;
    XSendEvent(display, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(display);
}

namespace {

// The decorations the window manager said it will add (left, right, top, bottom), if it has.
std::optional<std::array<long, 4>> frame_extents(GtkWidget* window) {
    GdkWindow* gdkwin = gtk_widget_get_window(window);
    if (!gdkwin || !GDK_IS_X11_WINDOW(gdkwin)) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Atom extents = gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdkwin), "_NET_FRAME_EXTENTS");
    if (XGetWindowProperty(GDK_WINDOW_XDISPLAY(gdkwin), GDK_WINDOW_XID(gdkwin), extents, 0, 4, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) != Success)
        return std::nullopt;
    std::optional<std::array<long, 4>> out;
    if (data && type == XA_CARDINAL && format == 32 && count == 4) {
        auto* v = reinterpret_cast<long*>(data);
        out = std::array<long, 4>{v[0], v[1], v[2], v[3]};
    }
    if (data) XFree(data);
    return out;
}

// Moves and sizes the window so that its frame, with decorations of the given size, is `f`.
void put_frame(NativeWindow* w, const WindowFrame& f, int scale, int extra_w, int extra_h) {
    int width = std::max<int>(1, static_cast<int>(f.width / scale) - extra_w);
    int height = std::max<int>(1, static_cast<int>(f.height / scale) - extra_h);
    gtk_window_resize(GTK_WINDOW(w->window), width, height);
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(f.x / scale), static_cast<int>(f.y / scale));
}

void apply_restore(NativeWindow* w) {
    if (!w->restore) return;
    WindowFrame f = *w->restore;
    w->restore.reset();
    w->restore_check = f;
    GdkWindow* gdkwin = gtk_widget_get_window(w->window);
    if (!gdkwin) return;
    int scale = gdk_window_get_scale_factor(gdkwin);
    if (scale < 1) scale = 1;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdkwin, &frame);
    // Already in place (put there before the map): a move now could only undo a later one.
    if (WindowFrame{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale} == f) {
        w->restore_check.reset();
        return;
    }
    int cw = 0, ch = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &cw, &ch);
    // Decorations: what the frame adds to the page area.
    put_frame(w, f, scale, std::max(0, frame.width - cw), std::max(0, frame.height - ch));
}

}  // namespace

void place_saved_frame(NativeWindow* w) {
    if (!w->restore) return;
    auto extents = frame_extents(w->window);
    if (!extents) return;  // put back at the map instead
    WindowFrame f = *w->restore;
    w->restore.reset();
    w->restore_check = f;
    const auto [left, right, top, bottom] = *extents;
    put_frame(w, f, std::max(1, gtk_widget_get_scale_factor(w->window)), static_cast<int>(left + right),
              static_cast<int>(top + bottom));
}

namespace {

gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
    apply_restore(static_cast<NativeWindow*>(data));
    return FALSE;
}

// True when the restored frame is in place (or no more corrections are due); otherwise
// moves and resizes the window by what is still missing.
bool restore_matches(NativeWindow* w) {
    GdkWindow* gdkwin = gtk_widget_get_window(w->window);
    if (!gdkwin) return false;
    int scale = std::max(1, gdk_window_get_scale_factor(gdkwin));
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdkwin, &frame);
    const WindowFrame& want = *w->restore_check;
    WindowFrame now{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
    // Only a size off by the decorations is mended; a move by then is the user's.
    if ((now.width == want.width && now.height == want.height) || w->restore_corrections >= 3) {
        w->restore_check.reset();
        return true;
    }
    ++w->restore_corrections;
    int cw = 0, ch = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &cw, &ch);
    int width = std::max<int>(1, cw + static_cast<int>((want.width - now.width) / scale));
    int height = std::max<int>(1, ch + static_cast<int>((want.height - now.height) / scale));
    if (width != cw || height != ch) gtk_window_resize(GTK_WINDOW(w->window), width, height);
    if (now.x != want.x || now.y != want.y)
        gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(want.x / scale), static_cast<int>(want.y / scale));
    return false;
}

gboolean on_configure_event(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    // A late event of a window being hidden describes the bare client area, not the frame:
    // saving it would shrink the window at every run.
    if (!window_shown(w->window)) return FALSE;
    if (w->restore_check && !restore_matches(w)) return FALSE;  // not yet where it belongs: nothing saved
    GdkRectangle now{ev->x, ev->y, ev->width, ev->height};
    bool moved = !w->have_last || now.x != w->last.x || now.y != w->last.y;
    bool resized = !w->have_last || now.width != w->last.width || now.height != w->last.height;
    w->have_last = true;
    w->last = now;
    auto handler = w->on_event;
    std::string label = w->label;
    if (handler && moved) {
        WindowEvent e(label, WindowEventKind::Moved);
        handler(e);
    }
    if (handler && resized) {
        WindowEvent e(label, WindowEventKind::Resized);
        handler(e);
    }
    return FALSE;
}

}  // namespace

void connect_window_state(NativeWindow* w) {
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure_event), w);
    g_signal_connect(w->window, "map-event", G_CALLBACK(on_map_event), w);
}

}  // namespace gtk

std::expected<WindowFrame, std::string> GtkShell::window_frame(const std::string& label) const {
    return on_loop([&]() -> std::expected<WindowFrame, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        GdkWindow* gdkwin = gtk_widget_get_window(w->window);
        if (!gdkwin) return std::unexpected(std::string("window not realized"));
        if (!gtk::window_shown(w->window)) return std::unexpected(std::string("window not shown"));
        GdkRectangle r;
        gdk_window_get_frame_extents(gdkwin, &r);
        std::int64_t s = std::max(1, gdk_window_get_scale_factor(gdkwin));
        return WindowFrame{r.x * s, r.y * s, r.width * s, r.height * s};
    });
}

std::vector<Monitor> GtkShell::monitors() const {
    return on_loop([&] {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g, wa;
            gdk_monitor_get_geometry(m, &g);
            gdk_monitor_get_workarea(m, &wa);
            std::int64_t s = std::max(1, gdk_monitor_get_scale_factor(m));
            Monitor mon{{g.x * s, g.y * s, g.width * s, g.height * s},
                        {wa.x * s, wa.y * s, wa.width * s, wa.height * s}};
            if (m == primary)
                out.insert(out.begin(), mon);
            else
                out.push_back(mon);
        }
        return out;
    });
}

}  // namespace kestan::shell
