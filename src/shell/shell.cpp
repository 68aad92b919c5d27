#include "shell/shell.hpp"

namespace kestan::shell {

MenuItem::MenuItem(MenuItemKind kind, std::string id, std::string text, std::string accel)
    : kind_(kind), id_(std::move(id)), accelerator_(std::move(accel)), text_(std::move(text)) {}

MenuItemHandle MenuItem::item(std::string id, std::string text, std::string accelerator) {
    return MenuItemHandle(new MenuItem(MenuItemKind::Item, std::move(id), std::move(text), std::move(accelerator)));
}

MenuItemHandle MenuItem::check(std::string id, std::string text, bool checked) {
    auto m = MenuItemHandle(new MenuItem(MenuItemKind::Check, std::move(id), std::move(text), {}));
    m->checked_ = checked;
    return m;
}

MenuItemHandle MenuItem::separator() { return MenuItemHandle(new MenuItem(MenuItemKind::Separator, {}, {}, {})); }

MenuItemHandle MenuItem::about(std::string text, AboutMetadata meta) {
    auto m = MenuItemHandle(new MenuItem(MenuItemKind::About, {}, std::move(text), {}));
    m->about_ = std::move(meta);
    return m;
}

MenuItemHandle MenuItem::submenu(std::string text, std::vector<MenuItemHandle> children) {
    auto m = MenuItemHandle(new MenuItem(MenuItemKind::Submenu, {}, std::move(text), {}));
    m->children_ = std::move(children);
    return m;
}

std::string MenuItem::text() const {
    std::lock_guard g(mu_);
    return text_;
}

bool MenuItem::checked() const {
    std::lock_guard g(mu_);
    return checked_;
}

void MenuItem::set_text(std::string text) {
    {
        std::lock_guard g(mu_);
        text_ = std::move(text);
    }
    notify();
}

void MenuItem::set_checked(bool checked) {
    {
        std::lock_guard g(mu_);
        checked_ = checked;
    }
    notify();
}

void MenuItem::set_observer(std::function<void(const MenuItem&)> observer) {
    std::lock_guard g(mu_);
    observer_ = std::move(observer);
}

void MenuItem::notify() {
    std::function<void(const MenuItem&)> obs;
    {
        std::lock_guard g(mu_);
        obs = observer_;
    }
    if (obs) obs(*this);
}

std::expected<void, std::string> TrayIcon::set_title(std::string title) {
    std::lock_guard g(mu_);
    title_ = std::move(title);
    return {};
}

std::expected<void, std::string> TrayIcon::set_tooltip(std::string tooltip) {
    std::lock_guard g(mu_);
    tooltip_ = std::move(tooltip);
    return {};
}

std::string TrayIcon::title() const {
    std::lock_guard g(mu_);
    return title_;
}

std::string TrayIcon::tooltip() const {
    std::lock_guard g(mu_);
    return tooltip_;
}

}  // namespace kestan::shell
