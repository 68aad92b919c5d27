// Native menus from the shell's menu model: the menu bar of a window and the tray's menu. The
// widgets follow the model's texts and marks; a click reaches every menu listener.
#include "shell/gtk/gtk_shell_impl.hpp"

namespace kestan::shell {

using gtk::no_window;
using gtk::on_loop;
using gtk::post_to_loop;

namespace {

// "CmdOrCtrl+Shift+R" -> "<Control><Shift>r".
std::string gtk_accelerator(const std::string& text) {
    std::string out;
    std::string key;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto plus = text.find('+', start);
        std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (plus == std::string::npos) {
            key = part;
            break;
        }
        if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control" || part == "CommandOrControl")
            out += "<Control>";
        else if (part == "Shift")
            out += "<Shift>";
        else if (part == "Alt")
            out += "<Alt>";
        start = plus + 1;
    }
    if (key.size() == 1) key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
    return out + key;
}

void on_menu_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<NativeItem*>(data);
    if (item->model->kind() == MenuItemKind::Check) {
        // The model owns the mark: a click shows it as the handlers leave it, not as GTK flipped it.
        g_signal_handler_block(item->widget, item->activate_handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item->widget), item->model->checked());
        g_signal_handler_unblock(item->widget, item->activate_handler);
    }
    if (item->model->kind() == MenuItemKind::About) {
        gtk::run_about_dialog(*item->owner, item->model->about_metadata());
        return;
    }
    if (!item->model->id().empty()) item->owner->dispatch_click(item->model->id());
}

void detach_items(GtkWidget* widget, gpointer) {
    g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_menu_activate), nullptr);
    if (GTK_IS_MENU_ITEM(widget)) {
        GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget));
        if (sub) gtk_container_foreach(GTK_CONTAINER(sub), detach_items, nullptr);
    }
}

}  // namespace

void GtkShell::Impl::dispatch_click(const std::string& id) {
    std::vector<MenuEventHandler> copy;
    {
        std::lock_guard g(mu);
        copy = listeners;
    }
    for (auto& l : copy) l(id);
}

GtkWidget* GtkShell::Impl::build_menu_item(const MenuItemHandle& item, GtkAccelGroup* accel) {
    if (item->kind() == MenuItemKind::Separator) return gtk_separator_menu_item_new();
    GtkWidget* widget = nullptr;
    if (item->kind() == MenuItemKind::Check) {
        widget = gtk_check_menu_item_new_with_label(item->text().c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->checked());
    } else {
        widget = gtk_menu_item_new_with_label(item->text().c_str());
    }
    if (item->kind() == MenuItemKind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
        build_menu_shell(sub, item->children(), accel);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
    }
    auto native = std::make_unique<NativeItem>();
    native->owner = this;
    native->model = item;
    native->widget = widget;
    NativeItem* raw = native.get();
    if (item->kind() != MenuItemKind::Submenu) {
        raw->activate_handler = g_signal_connect(widget, "activate", G_CALLBACK(on_menu_activate), raw);
    }
    if (accel && !item->accelerator().empty()) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(gtk_accelerator(item->accelerator()).c_str(), &key, &mods);
        if (key) gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
    // Texts and marks follow the model, changed from any thread, applied on the loop.
    item->set_observer([raw](const MenuItem& m) {
        std::string text = m.text();
        bool checked = m.checked();
        post_to_loop([raw, text = std::move(text), checked] {
            gtk_menu_item_set_label(GTK_MENU_ITEM(raw->widget), text.c_str());
            if (raw->model->kind() == MenuItemKind::Check &&
                gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(raw->widget)) != checked) {
                g_signal_handler_block(raw->widget, raw->activate_handler);
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(raw->widget), checked);
                g_signal_handler_unblock(raw->widget, raw->activate_handler);
            }
        });
    });
    {
        std::lock_guard g(mu);
        items.push_back(std::move(native));
    }
    return widget;
}

GtkWidget* GtkShell::Impl::build_menu_shell(GtkWidget* shell, const std::vector<MenuItemHandle>& entries,
                                            GtkAccelGroup* accel) {
    for (const auto& e : entries) gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_menu_item(e, accel));
    return shell;
}

void GtkShell::Impl::detach_menu(GtkWidget* menu) {
    if (menu) gtk_container_foreach(GTK_CONTAINER(menu), detach_items, nullptr);
}

std::expected<void, std::string> GtkShell::set_window_menu(const std::string& label, std::shared_ptr<Menu> menu) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        if (!w->accel) {
            w->accel = gtk_accel_group_new();
            gtk_window_add_accel_group(GTK_WINDOW(w->window), w->accel);
        }
        GtkWidget* bar = gtk_menu_bar_new();
        impl_->build_menu_shell(bar, menu->items, w->accel);
        gtk_box_pack_start(GTK_BOX(w->box), bar, FALSE, FALSE, 0);
        gtk_widget_show_all(bar);
        return {};
    });
}

void GtkShell::add_menu_listener(MenuEventHandler handler) {
    std::lock_guard g(impl_->mu);
    impl_->listeners.push_back(std::move(handler));
}

}  // namespace kestan::shell
