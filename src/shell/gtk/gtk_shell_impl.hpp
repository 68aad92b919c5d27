#pragma once
// The GTK backend's shared state and the hooks between its files. Private to the backend (and
// its test probe): nothing outside src/shell/gtk includes it.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "shell/gtk/gtk_shell.hpp"

namespace kestan::shell {

namespace gtk {

// ---------------------------------------------------------------- run loop (gtk_run_loop.cpp)

// Queues `fn` on the loop thread, from any thread.
void post_to_loop(std::function<void()> fn);
// The thread that drives GTK: the one that made the shell, then the one in run().
void set_loop_thread();
bool loop_thread_known();
bool on_loop_thread();

// Runs `fn` on the loop thread and waits for its result.
template <class F>
auto on_loop(F&& fn) -> decltype(fn()) {
    if (on_loop_thread() || !loop_thread_known()) return fn();
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post_to_loop([promise, f = std::forward<F>(fn)]() mutable {
        if constexpr (std::is_void_v<R>) {
            f();
            promise->set_value();
        } else {
            promise->set_value(f());
        }
    });
    return future.get();
}

std::string no_window(const std::string& label);

}  // namespace gtk

// ---------------------------------------------------------------- state

struct NativeWindow {
    GtkShell::Impl* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    WebKitWebView* view = nullptr;
    GtkAccelGroup* accel = nullptr;
    WindowEventHandler on_event;
    std::optional<WindowFrame> restore;  // applied once the window is mapped
    // The frame asked for at the restore, checked again once the window manager has framed
    // the window (its decorations may be unknown at the map); a few corrections at most.
    std::optional<WindowFrame> restore_check;
    int restore_corrections = 0;
    bool have_last = false;
    GdkRectangle last{};
    // Until its page first paints, the window's content lives in an offscreen window (the engine
    // draws only what is mapped) and the window itself stays unmapped: shown at once, it was a
    // blank white window for most of a second at every start.
    GtkWidget* offscreen = nullptr;
    GCancellable* paint_wait = nullptr;
    guint reveal_timeout = 0;
    bool show_when_painted = true;
};

struct NativeItem {
    GtkShell::Impl* owner = nullptr;
    MenuItemHandle model;
    GtkWidget* widget = nullptr;
    gulong activate_handler = 0;
};

struct BridgeJob {
    std::string label;
    std::string command;
    json args;
    WebKitScriptMessageReply* reply = nullptr;  // referenced
};

class GtkTray final : public TrayIcon, public std::enable_shared_from_this<GtkTray> {
public:
    GtkTray(std::string id, std::string icon_name, std::string icon_dir)
        : TrayIcon(std::move(id)), icon_name_(std::move(icon_name)), icon_dir_(std::move(icon_dir)) {}
    std::expected<void, std::string> set_title(std::string title) override;
    std::expected<void, std::string> set_tooltip(std::string tooltip) override;
    // Loop thread only; none once the shell has dropped its trays.
    AppIndicator* indicator() const { return indicator_; }
    // Whether a StatusNotifier watcher (a panel) has taken the item.
    bool connected() const { return connected_.load(); }
    void set_connected(bool c) { connected_.store(c); }

    // Loop thread only; the tray holds it, so a new indicator can take it.
    GtkWidget* menu() const { return menu_; }
    // Loop thread: makes the indicator around `menu` (a new one in place of the current).
    void make_indicator(GtkWidget* menu);
    // Loop thread: checks a while after start that a panel present has taken the item.
    void watch_registration(GDBusConnection* bus);
    // Loop thread: the indicator and its checks go.
    void drop();

private:
    static gboolean recheck(gpointer data);

    std::string icon_name_;
    std::string icon_dir_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint recheck_source_ = 0;
    int rechecks_ = 0;
    std::atomic<bool> connected_{false};
    // Unchanged texts are not sent again: each change is a D-Bus signal to the panel.
    std::atomic<bool> shown_{false};
    std::atomic<bool> tooltip_shown_{false};
};

struct GtkShell::Impl {
    GtkShellOptions options;
    std::optional<AssetProvider> assets;
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::unique_ptr<NativeWindow>> windows;  // loop thread only
    std::vector<std::string> order;
    mutable std::mutex mu;  // guards listeners, handler, trays, items
    std::vector<MenuEventHandler> listeners;
    CommandHandler command_handler;
    std::map<std::string, std::shared_ptr<GtkTray>> trays;
    // The session bus, connected before the first tray item is made (see create_tray).
    GDBusConnection* session_bus = nullptr;
    std::vector<std::unique_ptr<NativeItem>> items;
    std::atomic<std::size_t> dispatched{0};

    const RunEventHook* hook = nullptr;
    std::optional<int> exit_code;

    // The serial bridge worker.
    std::mutex job_mu;
    std::condition_variable job_cv;
    std::deque<BridgeJob> jobs;
    std::thread worker;
    bool worker_started = false;

    NativeWindow* find(const std::string& label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    // gtk_page_scheme.cpp: the web context, with the pages' scheme served from the asset table.
    void ensure_context();

    // gtk_bridge.cpp
    // The window's scripts and message handler: the bridge in the top frame of our own pages,
    // and the start-up globals (`init_script`) there only.
    WebKitUserContentManager* new_content_manager(const std::string& init_script);
    void start_worker();
    void stop_worker();
    std::expected<void, std::string> emit_to_window(NativeWindow* w, const std::string& event, const json& payload);

    // gtk_menus.cpp
    void dispatch_click(const std::string& id);
    GtkWidget* build_menu_item(const MenuItemHandle& item, GtkAccelGroup* accel);
    GtkWidget* build_menu_shell(GtkWidget* shell, const std::vector<MenuItemHandle>& items, GtkAccelGroup* accel);
    // Leaves the items of a menu that may outlive the shell (the tray's) without a way back to it.
    void detach_menu(GtkWidget* menu);

    // gtk_tray.cpp
    void drop_trays();

    // gtk_windows.cpp
    bool deliver_close_request(NativeWindow* w);
    void forget(NativeWindow* w);
    // Moves the content into the window and shows it (unless it was hidden meanwhile).
    void reveal(NativeWindow* w);
    // Still waiting for its page: the window shows (and takes the focus) once that has painted.
    bool show_once_painted(NativeWindow* w);
};

namespace gtk {

// gtk_page_policy.cpp: a page stays on our own pages, opens no windows and is granted nothing.
void connect_page_policies(WebKitWebView* view);

// gtk_window_state.cpp
// Mapped, visible and not iconified: only then does the frame describe what the user sees.
bool window_shown(GtkWidget* window);
// Saves moves and resizes and puts a restored frame in place once the window is mapped.
void connect_window_state(NativeWindow* w);
// Asks the window manager, before the first map, what decorations it will add; with its answer
// `place_saved_frame` puts a saved frame in place before the map (else the map does).
void ask_frame_extents(GtkWidget* window);
void place_saved_frame(NativeWindow* w);

// gtk_dialogs.cpp
// Runs a dialog modally until it is answered or the program is told to exit (a termination
// signal, Quit from the tray); a dialog left open never holds the exit. The answer, or
// GTK_RESPONSE_NONE when the exit closed it.
gint run_modal(GtkShell::Impl& impl, GtkDialog* dialog);
void run_about_dialog(GtkShell::Impl& impl, const AboutMetadata& meta);

}  // namespace gtk

}  // namespace kestan::shell
