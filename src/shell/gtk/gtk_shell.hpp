#pragma once
// The desktop shell on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator: windows with the
// embedded pages, the native menu bar, the tray, file dialogs and the pages' bridge.
//
// GTK lives on the thread that calls run(); every operation may be called from any thread
// and hops to that thread (window operations wait for it, menu relabels do not). Page commands
// run on one serial worker so a long command never freezes a window.
#include <filesystem>
#include <memory>

#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace kestan::shell {

struct GtkShellOptions {
    const AssetTable* assets = nullptr;
    // The content-security policy of every page, asked per response (it names the API port,
    // which is bound after the shell exists). Empty: no policy header.
    std::function<std::string()> content_policy;
    // Where WebKit keeps local storage and caches (created 0700).
    std::filesystem::path website_data_dir;
    // Where the tray's icon file is written (a private folder).
    std::filesystem::path private_dir;
    std::string app_version;
    std::string product_name = "Kestan";
};

class GtkShell final : public Shell {
public:
    // False when no display can be opened (the caller then runs headless).
    static bool display_available();

    explicit GtkShell(GtkShellOptions options);
    ~GtkShell() override;

    std::expected<void, std::string> create_window(WindowOptions options) override;
    bool has_window(const std::string& label) const override;
    std::expected<void, std::string> show_window(const std::string& label) override;
    std::expected<void, std::string> focus_window(const std::string& label) override;
    std::expected<void, std::string> hide_window(const std::string& label) override;
    std::expected<void, std::string> minimize_window(const std::string& label) override;
    std::expected<void, std::string> set_window_menu(const std::string& label, std::shared_ptr<Menu> menu) override;
    std::expected<void, std::string> set_window_title(const std::string& label, const std::string& title) override;
    void set_right_to_left(bool right_to_left) override;
    std::expected<void, std::string> close_window(const std::string& label) override;
    std::expected<WindowFrame, std::string> window_frame(const std::string& label) const override;
    std::vector<Monitor> monitors() const override;
    std::optional<std::filesystem::path> open_file_dialog(const FileDialogOptions& options) override;
    std::optional<std::filesystem::path> save_file_dialog(const FileDialogOptions& options) override;
    void set_command_handler(CommandHandler handler) override;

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

    // Why the program cannot start, in a message window on the loop's thread, until the user
    // closes it or an exit is requested (a termination signal).
    void show_start_failure(const std::string& text);
    // The same window for a fault that ends the program once it runs, under its own heading.
    void show_failure(const std::string& heading, const std::string& text);

    // One pass of the GTK loop; waits for an event when `block` (tests drive the loop with it).
    static void iterate(bool block);

    struct Impl;

private:
    friend class GtkShellProbe;  // the tests' view of the windows (gtk_shell_probe.hpp)
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestan::shell
