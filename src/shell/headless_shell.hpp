#pragma once
// A shell without a display: windows, menus and the tray are plain models, events are kept in
// a log, and the loop runs posted tasks. Tests drive it; the program uses it when no display
// backend is available.
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "shell/shell.hpp"

namespace kestan::shell {

struct EmittedEvent {
    std::string label;  // the window it reached
    std::string event;
    json payload;
};

struct HeadlessWindow {
    WindowOptions options;
    bool visible = true;
    bool focused = false;
    bool minimized = false;
    std::shared_ptr<Menu> menu;
    WindowFrame frame;
};

class HeadlessShell final : public Shell {
public:
    std::expected<void, std::string> create_window(WindowOptions options) override;
    bool has_window(const std::string& label) const override;
    std::expected<void, std::string> show_window(const std::string& label) override;
    std::expected<void, std::string> focus_window(const std::string& label) override;
    std::expected<void, std::string> hide_window(const std::string& label) override;
    std::expected<void, std::string> minimize_window(const std::string& label) override;
    std::expected<void, std::string> set_window_menu(const std::string& label, std::shared_ptr<Menu> menu) override;
    std::expected<void, std::string> set_window_title(const std::string& label, const std::string& title) override;
    void set_right_to_left(bool right_to_left) override;
    bool right_to_left() const;
    std::expected<void, std::string> close_window(const std::string& label) override;
    std::expected<WindowFrame, std::string> window_frame(const std::string& label) const override;
    void set_command_handler(CommandHandler handler) override;
    std::vector<Monitor> monitors() const override;
    std::optional<std::filesystem::path> open_file_dialog(const FileDialogOptions& options) override;
    std::optional<std::filesystem::path> save_file_dialog(const FileDialogOptions& options) override;

    std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                             const json& payload) override;
    std::expected<void, std::string> emit_all(const std::string& event, const json& payload) override;

    void add_menu_listener(MenuEventHandler handler) override;
    std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayIconOptions options) override;
    std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) const override;
    bool tray_shown() const override;

    std::expected<int, std::string> run(SetupHook setup, RunEventHook on_event) override;
    void request_exit(int code) override;
    void post(std::function<void()> task) override;

    // --- driving it (tests, or the loop thread) ---

    // Delivers a click on the item with this id to every menu listener, as the platform would.
    void click(const std::string& item_id);
    // The user closes a window: its handler may refuse; otherwise the window is gone.
    void request_close(const std::string& label);
    // A page's command as the platform would deliver it: refused before the handler unless the
    // access rules let the caller through; "command not found" when the handler declines it.
    std::expected<json, std::string> invoke(const std::string& label, const std::string& page_uri, bool top_frame,
                                            const std::string& command, const json& args);
    // Whether a panel shows the tray; shown unless a test says otherwise.
    void set_tray_shown(bool shown);
    // Screens the frame rules see; one 1920 x 1080 screen until set.
    void set_monitors(std::vector<Monitor> monitors);
    // The answers the next file dialogs give, in order (none = cancelled); a dialog with no
    // answer queued is cancelled. Every dialog's options are kept.
    void queue_dialog_answer(std::optional<std::filesystem::path> answer);
    std::vector<FileDialogOptions> dialogs_shown() const;
    // Moves a window's frame, as the user would (the frame query answers it).
    void move_window(const std::string& label, WindowFrame frame);
    // Runs the tasks queued so far on the calling thread, with `on_event` as the run-event hook.
    // Returns the exit code when an exit request went through.
    std::optional<int> run_pending(const RunEventHook& on_event);

    std::optional<HeadlessWindow> window(const std::string& label) const;
    std::vector<std::string> window_labels() const;
    std::vector<EmittedEvent> emitted() const;
    void clear_emitted();
    std::size_t menu_listener_count() const;
    std::shared_ptr<TrayIconOptions> tray_spec(const std::string& id) const;

private:
    // Runs one task; true when it was an exit request that went through.
    bool run_task(std::function<void()>& task);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, HeadlessWindow> windows_;
    bool right_to_left_ = false;
    std::vector<std::string> window_order_;
    std::vector<EmittedEvent> emitted_;
    std::vector<MenuEventHandler> listeners_;
    CommandHandler command_handler_;
    std::vector<Monitor> monitors_{{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}};
    std::deque<std::optional<std::filesystem::path>> dialog_answers_;
    std::vector<FileDialogOptions> dialogs_shown_;
    std::map<std::string, std::shared_ptr<TrayIcon>> trays_;
    std::map<std::string, std::shared_ptr<TrayIconOptions>> tray_options_;
    bool tray_shown_ = true;
    std::deque<std::function<void()>> tasks_;
    const RunEventHook* hook_ = nullptr;  // the hook of the loop running now
    std::optional<int> exit_code_;
};

}  // namespace kestan::shell
