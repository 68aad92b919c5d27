#include "shell/headless_shell.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "shell/access.hpp"
#include "shell/png_info.hpp"

namespace kestan::shell {

namespace {

std::string no_window(const std::string& label) { return fmt::format("window not found: {}", label); }

}  // namespace

std::expected<void, std::string> HeadlessShell::create_window(WindowOptions options) {
    std::lock_guard g(mu_);
    if (windows_.count(options.label))
        return std::unexpected(fmt::format("a window labelled {} already exists", options.label));
    std::string label = options.label;
    WindowFrame frame = options.frame.value_or(
        WindowFrame{0, 0, static_cast<std::int64_t>(options.width), static_cast<std::int64_t>(options.height)});
    windows_[label] = HeadlessWindow{std::move(options), true, true, false, nullptr, frame};
    window_order_.push_back(label);
    return {};
}

bool HeadlessShell::has_window(const std::string& label) const {
    std::lock_guard g(mu_);
    return windows_.count(label) > 0;
}

std::expected<void, std::string> HeadlessShell::show_window(const std::string& label) {
    std::lock_guard g(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    it->second.visible = true;
    return {};
}

std::expected<void, std::string> HeadlessShell::focus_window(const std::string& label) {
    std::lock_guard g(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    for (auto& [l, w] : windows_) w.focused = false;
    it->second.focused = true;
    it->second.minimized = false;
    return {};
}

std::expected<void, std::string> HeadlessShell::minimize_window(const std::string& label) {
    std::lock_guard g(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    it->second.minimized = true;
    it->second.focused = false;
    return {};
}

std::expected<void, std::string> HeadlessShell::hide_window(const std::string& label) {
    std::lock_guard g(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    it->second.visible = false;
    it->second.focused = false;
    return {};
}

std::expected<void, std::string> HeadlessShell::set_window_menu(const std::string& label, std::shared_ptr<Menu> menu) {
    std::lock_guard g(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    it->second.menu = std::move(menu);
    return {};
}

std::expected<void, std::string> HeadlessShell::set_window_title(const std::string& label, const std::string& title) {
    std::lock_guard g(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    it->second.options.title = title;
    return {};
}

void HeadlessShell::set_right_to_left(bool right_to_left) {
    std::lock_guard g(mu_);
    right_to_left_ = right_to_left;
}

bool HeadlessShell::right_to_left() const {
    std::lock_guard g(mu_);
    return right_to_left_;
}

std::expected<void, std::string> HeadlessShell::close_window(const std::string& label) {
    if (!has_window(label)) return std::unexpected(no_window(label));
    request_close(label);
    return {};
}

std::expected<WindowFrame, std::string> HeadlessShell::window_frame(const std::string& label) const {
    std::lock_guard g(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    return it->second.frame;
}

void HeadlessShell::move_window(const std::string& label, WindowFrame frame) {
    WindowEventHandler handler;
    {
        std::lock_guard g(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        it->second.frame = frame;
        handler = it->second.options.on_event;
    }
    WindowEvent ev(label, WindowEventKind::Moved);
    if (handler) handler(ev);
}

std::vector<Monitor> HeadlessShell::monitors() const {
    std::lock_guard g(mu_);
    return monitors_;
}

void HeadlessShell::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard g(mu_);
    monitors_ = std::move(monitors);
}

std::optional<std::filesystem::path> HeadlessShell::open_file_dialog(const FileDialogOptions& options) {
    std::lock_guard g(mu_);
    dialogs_shown_.push_back(options);
    if (dialog_answers_.empty()) return std::nullopt;
    auto a = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return a;
}

std::optional<std::filesystem::path> HeadlessShell::save_file_dialog(const FileDialogOptions& options) {
    return open_file_dialog(options);
}

void HeadlessShell::queue_dialog_answer(std::optional<std::filesystem::path> answer) {
    std::lock_guard g(mu_);
    dialog_answers_.push_back(std::move(answer));
}

std::vector<FileDialogOptions> HeadlessShell::dialogs_shown() const {
    std::lock_guard g(mu_);
    return dialogs_shown_;
}

void HeadlessShell::set_command_handler(CommandHandler handler) {
    std::lock_guard g(mu_);
    command_handler_ = std::move(handler);
}

std::expected<json, std::string> HeadlessShell::invoke(const std::string& label, const std::string& page_uri,
                                                       bool top_frame, const std::string& command, const json& args) {
    if (!bridge_call_allowed(label, page_uri, top_frame)) {
        return std::unexpected(fmt::format("{} not allowed on window \"{}\"", command, label));
    }
    CommandHandler handler;
    {
        std::lock_guard g(mu_);
        handler = command_handler_;
    }
    CommandResult r = handler ? handler(command, args) : std::nullopt;
    if (!r) return std::unexpected(fmt::format("command {} not found", command));
    return *r;
}

std::expected<void, std::string> HeadlessShell::emit_to(const std::string& label, const std::string& event,
                                                        const json& payload) {
    std::lock_guard g(mu_);
    if (!windows_.count(label)) return std::unexpected(no_window(label));
    emitted_.push_back({label, event, payload});
    return {};
}

std::expected<void, std::string> HeadlessShell::emit_all(const std::string& event, const json& payload) {
    std::lock_guard g(mu_);
    for (const auto& label : window_order_) emitted_.push_back({label, event, payload});
    return {};
}

void HeadlessShell::add_menu_listener(MenuEventHandler handler) {
    std::lock_guard g(mu_);
    listeners_.push_back(std::move(handler));
}

std::expected<std::shared_ptr<TrayIcon>, std::string> HeadlessShell::create_tray(TrayIconOptions options) {
    if (auto png = read_png_info(options.icon_png); !png) return std::unexpected(png.error());
    std::lock_guard g(mu_);
    if (trays_.count(options.id))
        return std::unexpected(fmt::format("a tray icon with id {} already exists", options.id));
    auto tray = std::make_shared<TrayIcon>(options.id);
    (void)tray->set_title(options.title);
    (void)tray->set_tooltip(options.tooltip);
    if (options.on_menu_event) listeners_.push_back(options.on_menu_event);
    std::string id = options.id;
    trays_[id] = tray;
    tray_options_[id] = std::make_shared<TrayIconOptions>(std::move(options));
    return tray;
}

bool HeadlessShell::tray_shown() const {
    std::lock_guard g(mu_);
    return tray_shown_;
}

void HeadlessShell::set_tray_shown(bool shown) {
    std::lock_guard g(mu_);
    tray_shown_ = shown;
}

std::shared_ptr<TrayIcon> HeadlessShell::tray_by_id(const std::string& id) const {
    std::lock_guard g(mu_);
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second;
}

void HeadlessShell::post(std::function<void()> task) {
    {
        std::lock_guard g(mu_);
        tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
}

void HeadlessShell::request_exit(int code) {
    post([this, code] {
        RunEvent ev(RunEventKind::ExitRequested, code);
        if (hook_ && *hook_) (*hook_)(ev);
        if (ev.exit_prevented()) return;
        RunEvent done(RunEventKind::Exit, code);
        if (hook_ && *hook_) (*hook_)(done);
        exit_code_ = code;
    });
}

bool HeadlessShell::run_task(std::function<void()>& task) {
    task();
    return exit_code_.has_value();
}

std::optional<int> HeadlessShell::run_pending(const RunEventHook& on_event) {
    hook_ = &on_event;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard g(mu_);
            if (tasks_.empty()) break;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        if (run_task(task)) break;
    }
    hook_ = nullptr;
    auto code = exit_code_;
    exit_code_.reset();
    return code;
}

std::expected<int, std::string> HeadlessShell::run(SetupHook setup, RunEventHook on_event) {
    if (setup) {
        if (auto r = setup(); !r) return std::unexpected(r.error());
    }
    hook_ = &on_event;
    RunEvent ready(RunEventKind::Ready, 0);
    if (on_event) on_event(ready);
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return !tasks_.empty(); });
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        if (run_task(task)) break;
    }
    hook_ = nullptr;
    int code = *exit_code_;
    exit_code_.reset();
    return code;
}

void HeadlessShell::click(const std::string& item_id) {
    std::vector<MenuEventHandler> listeners;
    {
        std::lock_guard g(mu_);
        listeners = listeners_;
    }
    for (auto& l : listeners) l(item_id);
}

void HeadlessShell::request_close(const std::string& label) {
    WindowEventHandler handler;
    {
        std::lock_guard g(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        handler = it->second.options.on_event;
    }
    WindowEvent ev(label, WindowEventKind::CloseRequested);
    if (handler) handler(ev);
    if (ev.close_prevented()) return;
    {
        std::lock_guard g(mu_);
        windows_.erase(label);
        window_order_.erase(std::remove(window_order_.begin(), window_order_.end(), label), window_order_.end());
    }
    WindowEvent gone(label, WindowEventKind::Destroyed);
    if (handler) handler(gone);
}

std::optional<HeadlessWindow> HeadlessShell::window(const std::string& label) const {
    std::lock_guard g(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> HeadlessShell::window_labels() const {
    std::lock_guard g(mu_);
    return window_order_;
}

std::vector<EmittedEvent> HeadlessShell::emitted() const {
    std::lock_guard g(mu_);
    return emitted_;
}

void HeadlessShell::clear_emitted() {
    std::lock_guard g(mu_);
    emitted_.clear();
}

std::size_t HeadlessShell::menu_listener_count() const {
    std::lock_guard g(mu_);
    return listeners_.size();
}

std::shared_ptr<TrayIconOptions> HeadlessShell::tray_spec(const std::string& id) const {
    std::lock_guard g(mu_);
    auto it = tray_options_.find(id);
    return it == tray_options_.end() ? nullptr : it->second;
}

}  // namespace kestan::shell
