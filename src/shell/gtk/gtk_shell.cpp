#include "shell/gtk/gtk_shell.hpp"

#include "shell/app_icon.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace kestan::shell {

bool GtkShell::display_available() {
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!wl || !*wl)) return false;
    return gtk_init_check(nullptr, nullptr);
}

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.assets) impl_->assets.emplace(*impl_->options.assets);
    gtk_init_check(nullptr, nullptr);
    gtk::set_loop_thread();
    auto rgba = default_window_icon_rgba();
    if (rgba.size() == 32u * 32u * 4u) {
        auto* copy = new std::vector<std::uint8_t>(rgba.begin(), rgba.end());
        g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_data(
            copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 128,
            [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
        gtk_window_set_default_icon(icon);
    }
}

GtkShell::~GtkShell() {
    // Windows and tray items go with their shell (a test may start another one on the same
    // display and bus). A view may outlive its window for a while: its pages no longer reach
    // this shell.
    std::vector<GtkWidget*> left;
    for (auto& [label, w] : impl_->windows) {
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), impl_.get());
        left.push_back(w->window);
    }
    for (GtkWidget* window : left) gtk_widget_destroy(window);
    impl_->drop_trays();
    impl_->stop_worker();
}

}  // namespace kestan::shell
