// The tray: an Ayatana AppIndicator with the tray menu, its title and tooltip, and whether a
// panel has taken it.
#include <sys/stat.h>

#include "shell/gtk/gtk_shell_impl.hpp"

namespace kestan::shell {

using gtk::on_loop;
using gtk::post_to_loop;

// The texts go to whichever indicator the tray has when the loop gets to them.
std::expected<void, std::string> GtkTray::set_title(std::string title) {
    if (title == TrayIcon::title() && shown_) return {};
    shown_ = true;
    (void)TrayIcon::set_title(title);
    post_to_loop([self = shared_from_this(), t = std::move(title)] {
        if (self->indicator_) app_indicator_set_label(self->indicator_, t.c_str(), t.c_str());
    });
    return {};
}

std::expected<void, std::string> GtkTray::set_tooltip(std::string tooltip) {
    if (tooltip == TrayIcon::tooltip() && tooltip_shown_) return {};
    tooltip_shown_ = true;
    (void)TrayIcon::set_tooltip(tooltip);
    post_to_loop([self = shared_from_this(), t = std::move(tooltip)] {
        if (self->indicator_) app_indicator_set_title(self->indicator_, t.c_str());
    });
    return {};
}

void GtkTray::make_indicator(GtkWidget* menu) {
    if (menu != menu_) {
        g_object_ref_sink(menu);
        if (menu_) g_object_unref(menu_);
        menu_ = menu;
    }
    if (indicator_) {
        g_signal_handlers_disconnect_by_data(indicator_, this);
        // The last reference (one found without a watcher has no call in flight): its item
        // path is free for the new one at once. (A second dispose would free its menu server
        // twice.)
        g_clear_object(&indicator_);
    }
    indicator_ = app_indicator_new_with_path(("kestan-" + id()).c_str(), icon_name_.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    gboolean now = FALSE;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_), "connected"))
        g_object_get(indicator_, "connected", &now, nullptr);
    set_connected(now);
    g_signal_connect(
        indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
        G_CALLBACK(+[](AppIndicator*, gboolean c, gpointer data) { static_cast<GtkTray*>(data)->set_connected(c); }),
        this);
    const std::string title = TrayIcon::title();
    const std::string tooltip = TrayIcon::tooltip();
    if (shown_) app_indicator_set_label(indicator_, title.c_str(), title.c_str());
    if (tooltip_shown_) app_indicator_set_title(indicator_, tooltip.c_str());
}

void GtkTray::watch_registration(GDBusConnection* bus) {
    bus_ = bus;
    if (bus_ && !recheck_source_) recheck_source_ = g_timeout_add_seconds(3, recheck, this);
}

// The indicator looks for the panel's watcher and for the session bus at the same time. When
// the watcher's answer comes first it has no bus to reach the watcher with: it never gets a
// handle on the watcher, never registers, and no panel shows the item, ever (one start in thirty
// on a busy machine). Found so (a watcher on the bus, none known to the indicator), the item is
// made again; looked at 3 s after the start, then 6, 12 and 24 s after each look.
gboolean GtkTray::recheck(gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    self->recheck_source_ = 0;
    if (!self->indicator_) return G_SOURCE_REMOVE;
    // True once it holds the watcher's handle, also while its registration is still on its way.
    gboolean knows_watcher = FALSE;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(self->indicator_), "connected"))
        g_object_get(self->indicator_, "connected", &knows_watcher, nullptr);
    if (knows_watcher || self->connected()) return G_SOURCE_REMOVE;
    g_autoptr(GVariant) owned =
        g_dbus_connection_call_sync(self->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean watcher = FALSE;
    if (owned) g_variant_get(owned, "(b)", &watcher);
    if (watcher) self->make_indicator(self->menu_);
    if (++self->rechecks_ < 4) self->recheck_source_ = g_timeout_add_seconds(3u << self->rechecks_, recheck, self);
    return G_SOURCE_REMOVE;
}

void GtkTray::drop() {
    if (recheck_source_) g_source_remove(recheck_source_);
    recheck_source_ = 0;
    if (indicator_) g_signal_handlers_disconnect_by_data(indicator_, this);
    g_clear_object(&indicator_);
    g_clear_object(&menu_);
}

void GtkShell::Impl::drop_trays() {
    for (auto& [id, tray] : trays) {
        if (tray->menu()) detach_menu(tray->menu());
        tray->drop();
    }
    trays.clear();
    g_clear_object(&session_bus);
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

        // With the session bus connected before the indicator asks for it, its answer nearly
        // always comes before the watcher's (see GtkTray::recheck for the rest).
        if (!impl.session_bus) {
            g_autoptr(GError) bus_err = nullptr;
            impl.session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_err);
        }
        GtkWidget* menu = gtk_menu_new();
        if (options.menu) impl.build_menu_shell(menu, options.menu->items, nullptr);
        gtk_widget_show_all(menu);
        auto tray = std::make_shared<GtkTray>(options.id, icon_name, dir.string());
        // The shell keeps its trays for its whole life, so the raw pointer stays good.
        tray->make_indicator(menu);
        tray->watch_registration(impl.session_bus);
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
