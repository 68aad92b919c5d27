// The tray: an Ayatana AppIndicator with the tray menu, its title and tooltip, and whether a
// panel has taken it.
#include <sys/stat.h>

#include "shell/gtk/gtk_shell_impl.hpp"

namespace kestan::shell {

using gtk::on_loop;
using gtk::post_to_loop;

std::expected<void, std::string> GtkTray::set_title(std::string title) {
    if (title == TrayIcon::title() && shown_) return {};
    shown_ = true;
    (void)TrayIcon::set_title(title);
    post_to_loop([ind = APP_INDICATOR(g_object_ref(indicator_)), t = std::move(title)] {
        app_indicator_set_label(ind, t.c_str(), t.c_str());
        g_object_unref(ind);
    });
    return {};
}

std::expected<void, std::string> GtkTray::set_tooltip(std::string tooltip) {
    if (tooltip == TrayIcon::tooltip() && tooltip_shown_) return {};
    tooltip_shown_ = true;
    (void)TrayIcon::set_tooltip(tooltip);
    post_to_loop([ind = APP_INDICATOR(g_object_ref(indicator_)), t = std::move(tooltip)] {
        app_indicator_set_title(ind, t.c_str());
        g_object_unref(ind);
    });
    return {};
}

void GtkShell::Impl::drop_trays() {
    for (auto& [id, tray] : trays) {
        g_signal_handlers_disconnect_by_data(tray->indicator(), tray.get());
        detach_menu(GTK_WIDGET(app_indicator_get_menu(tray->indicator())));
        g_object_unref(tray->indicator());
    }
    trays.clear();
}

std::expected<std::shared_ptr<TrayIcon>, std::string> GtkShell::create_tray(TrayIconOptions options) {
    return on_loop([&]() -> std::expected<std::shared_ptr<TrayIcon>, std::string> {
        auto& impl = *impl_;
        {
            std::lock_guard g(impl.mu);
            if (impl.trays.count(options.id))
                return std::unexpected(fmt::format("a tray icon with id {} already exists", options.id));
        }
        // Decoded first: a broken icon ends start-up as it would with any image library.
        g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        g_autoptr(GError) err = nullptr;
        bool ok = loader &&
                  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(options.icon_png.data()),
                                          options.icon_png.size(), &err) &&
                  gdk_pixbuf_loader_close(loader, &err);
        GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (!pixbuf) return std::unexpected(err ? err->message : "the tray icon could not be decoded");
        // AppIndicator takes icons by name from a folder: a private one holds the decoded image.
        std::error_code ec;
        std::filesystem::path dir = impl.options.private_dir;
        if (dir.empty()) dir = std::filesystem::temp_directory_path() / fmt::format("kestan-tray-{}", ::getpid());
        std::filesystem::create_directories(dir, ec);
        ::chmod(dir.c_str(), 0700);
        std::string icon_name = "kestan-" + options.id;
        std::string file = (dir / (icon_name + ".png")).string();
        g_autoptr(GError) save_err = nullptr;
        if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &save_err, nullptr))
            return std::unexpected(save_err ? save_err->message : "the tray icon could not be written");

        AppIndicator* indicator = app_indicator_new_with_path(("kestan-" + options.id).c_str(), icon_name.c_str(),
                                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        GtkWidget* menu = gtk_menu_new();
        if (options.menu) impl.build_menu_shell(menu, options.menu->items, nullptr);
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        auto tray = std::make_shared<GtkTray>(options.id, indicator);
        // The shell keeps its trays for its whole life, so the raw pointer stays good.
        gboolean connected = FALSE;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator), "connected"))
            g_object_get(indicator, "connected", &connected, nullptr);
        tray->set_connected(connected);
        g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                         G_CALLBACK(+[](AppIndicator*, gboolean now, gpointer data) {
                             static_cast<GtkTray*>(data)->set_connected(now);
                         }),
                         tray.get());
        (void)tray->set_title(options.title);
        (void)tray->set_tooltip(options.tooltip);
        std::lock_guard g(impl.mu);
        if (options.on_menu_event) impl.listeners.push_back(options.on_menu_event);
        impl.trays[options.id] = tray;
        return std::shared_ptr<TrayIcon>(tray);
    });
}

bool GtkShell::tray_shown() const {
    std::lock_guard g(impl_->mu);
    for (const auto& [id, tray] : impl_->trays)
        if (tray->connected()) return true;
    return false;
}

std::shared_ptr<TrayIcon> GtkShell::tray_by_id(const std::string& id) const {
    std::lock_guard g(impl_->mu);
    auto it = impl_->trays.find(id);
    return it == impl_->trays.end() ? nullptr : it->second;
}

}  // namespace kestan::shell
