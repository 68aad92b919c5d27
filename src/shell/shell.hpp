#pragma once
// The desktop shell as the program sees it: windows by label, window events with a refusable
// close, menus and a tray icon with item ids, events with JSON payloads to the pages, and a run
// loop whose exit requests can be prevented. Backends: headless (tests, no display) and GTK.
#include <expected>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.hpp"

namespace kestan::shell {

using core::json;

// ---------------------------------------------------------------- menus

enum class MenuItemKind { Item, Check, Separator, About, Submenu };

struct AboutMetadata {
    std::string name;
    std::string version;
};

class MenuItem;
using MenuItemHandle = std::shared_ptr<MenuItem>;

// One live menu entry. Handles are shared; text and check state may be changed from any
// thread, and a backend that owns native widgets is told through the observer.
class MenuItem {
public:
    static MenuItemHandle item(std::string id, std::string text, std::string accelerator = {});
    static MenuItemHandle check(std::string id, std::string text, bool checked);
    static MenuItemHandle separator();
    static MenuItemHandle about(std::string text, AboutMetadata meta);
    static MenuItemHandle submenu(std::string text, std::vector<MenuItemHandle> children);

    MenuItemKind kind() const { return kind_; }
    const std::string& id() const { return id_; }
    const std::string& accelerator() const { return accelerator_; }
    const AboutMetadata& about_metadata() const { return about_; }
    const std::vector<MenuItemHandle>& children() const { return children_; }
    bool enabled() const { return true; }

    std::string text() const;
    bool checked() const;
    void set_text(std::string text);
    void set_checked(bool checked);
    void set_observer(std::function<void(const MenuItem&)> observer);

private:
    MenuItem(MenuItemKind kind, std::string id, std::string text, std::string accel);
    void notify();

    MenuItemKind kind_;
    std::string id_;
    std::string accelerator_;
    AboutMetadata about_;
    std::vector<MenuItemHandle> children_;
    mutable std::mutex mu_;
    std::string text_;
    bool checked_ = false;
    std::function<void(const MenuItem&)> observer_;
};

// A menu bar or a context menu: its top-level entries in display order.
struct Menu {
    std::vector<MenuItemHandle> items;
};

using MenuEventHandler = std::function<void(const std::string& item_id)>;

// ---------------------------------------------------------------- tray

struct TrayIconOptions {
    std::string id;
    std::string icon_png;  // the encoded image; the backend decodes it
    std::string title;
    std::string tooltip;
    std::shared_ptr<Menu> menu;
    bool menu_on_left_click = false;
    MenuEventHandler on_menu_event;  // joins the global menu listeners
};

class TrayIcon {
public:
    explicit TrayIcon(std::string id) : id_(std::move(id)) {}
    virtual ~TrayIcon() = default;
    const std::string& id() const { return id_; }
    virtual std::expected<void, std::string> set_title(std::string title);
    virtual std::expected<void, std::string> set_tooltip(std::string tooltip);
    std::string title() const;
    std::string tooltip() const;

private:
    std::string id_;
    mutable std::mutex mu_;
    std::string title_;
    std::string tooltip_;
};

// ---------------------------------------------------------------- windows

enum class WindowEventKind { CloseRequested, Moved, Resized, Focused, Destroyed };

// A window's outer frame (decorations included), in physical pixels.
struct WindowFrame {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const WindowFrame&) const = default;
};

class WindowEvent {
public:
    WindowEvent(std::string label, WindowEventKind kind) : label_(std::move(label)), kind_(kind) {}
    const std::string& label() const { return label_; }
    WindowEventKind kind() const { return kind_; }
    // Only meaningful for CloseRequested: the window stays.
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    std::string label_;
    WindowEventKind kind_;
    bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(WindowEvent&)>;

struct WindowOptions {
    std::string label;
    std::string title;
    std::string page;  // a path inside the embedded assets
    double width = 0;
    double height = 0;
    bool resizable = true;
    std::string init_script;  // runs before the page's own scripts on every load
    WindowEventHandler on_event;
    // When set, the window opens with this outer frame instead of width x height.
    std::optional<WindowFrame> frame;
    // The label of the window this one belongs to: it opens centred on that window while
    // that one is shown (else centred on the screen) and stays above it.
    std::string parent;
};

// ---------------------------------------------------------------- run loop

enum class RunEventKind { Ready, ExitRequested, Exit };

class RunEvent {
public:
    RunEvent(RunEventKind kind, int code) : kind_(kind), code_(code) {}
    RunEventKind kind() const { return kind_; }
    int code() const { return code_; }
    void prevent_exit() { prevented_ = true; }
    bool exit_prevented() const { return prevented_; }

private:
    RunEventKind kind_;
    int code_;
    bool prevented_ = false;
};

// A screen: its whole area and the part windows may use (panels left out), physical pixels.
struct Monitor {
    WindowFrame geometry;
    WindowFrame work_area;
};

// ---------------------------------------------------------------- file dialogs

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct FileDialogOptions {
    std::string title;
    std::vector<FileFilter> filters;
    std::string default_name;            // save dialogs: the proposed file name
    std::filesystem::path start_folder;  // empty: the toolkit's choice
};

// ---------------------------------------------------------------- bridge

// A page's command with its named arguments. None: the command is not the program's (the
// shell answers it as unknown); otherwise the value the page's call resolves with, or the
// text it is rejected with.
using CommandResult = std::optional<std::expected<json, std::string>>;
using CommandHandler = std::function<CommandResult(const std::string& command, const json& args)>;

using SetupHook = std::function<std::expected<void, std::string>()>;
using RunEventHook = std::function<void(RunEvent&)>;

// ---------------------------------------------------------------- the shell

class Shell {
public:
    virtual ~Shell() = default;

    // Windows. Operations on a missing label fail with an error text.
    virtual std::expected<void, std::string> create_window(WindowOptions options) = 0;
    virtual bool has_window(const std::string& label) const = 0;
    virtual std::expected<void, std::string> show_window(const std::string& label) = 0;
    virtual std::expected<void, std::string> focus_window(const std::string& label) = 0;
    virtual std::expected<void, std::string> hide_window(const std::string& label) = 0;
    // Iconifies a window (a window manager may decline); focusing it brings it back.
    virtual std::expected<void, std::string> minimize_window(const std::string& label) = 0;
    virtual std::expected<void, std::string> set_window_menu(const std::string& label, std::shared_ptr<Menu> menu) = 0;
    // A close request: the window's own event handler may refuse it.
    virtual std::expected<void, std::string> close_window(const std::string& label) = 0;
    virtual std::expected<WindowFrame, std::string> window_frame(const std::string& label) const = 0;

    // The screens, the primary first.
    virtual std::vector<Monitor> monitors() const = 0;

    // Native file dialogs; none when the user cancelled. Safe from any thread (the dialog runs
    // on the loop thread and the caller waits).
    virtual std::optional<std::filesystem::path> open_file_dialog(const FileDialogOptions& options) = 0;
    virtual std::optional<std::filesystem::path> save_file_dialog(const FileDialogOptions& options) = 0;

    // The handler of the pages' commands; calls the access rules refuse never reach it.
    virtual void set_command_handler(CommandHandler handler) = 0;

    // Events to the pages.
    virtual std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                                     const json& payload) = 0;
    virtual std::expected<void, std::string> emit_all(const std::string& event, const json& payload) = 0;

    // Menus and tray: every listener receives every click of every menu.
    virtual void add_menu_listener(MenuEventHandler handler) = 0;
    virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayIconOptions options) = 0;
    virtual std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) const = 0;
    // True while a panel shows one of the program's tray items: only then is a hidden window
    // still within the user's reach.
    virtual bool tray_shown() const = 0;

    // Runs the loop on the calling thread: the setup hook once when ready, then every run event
    // to the hook. Returns the exit code; a setup error ends the loop at once with it.
    virtual std::expected<int, std::string> run(SetupHook setup, RunEventHook on_event) = 0;
    // Asks the loop to exit; the request reaches the run-event hook, which may prevent it.
    // Safe from any thread.
    virtual void request_exit(int code) = 0;
    // Runs `task` on the loop thread.
    virtual void post(std::function<void()> task) = 0;

    // A window's title, for a language change after the window was made.
    virtual std::expected<void, std::string> set_window_title(const std::string& label, const std::string& title) = 0;
    // The native widgets' reading direction (menus mirror for Arabic).
    virtual void set_right_to_left(bool right_to_left) = 0;
};

}  // namespace kestan::shell
