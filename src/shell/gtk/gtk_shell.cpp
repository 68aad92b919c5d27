#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/json_util.hpp"
#include "shell/access.hpp"
#include "shell/app_icon.hpp"

namespace kestan::shell {

namespace {

constexpr const char* kMessageHandler = "kestanShell";
// The script world that alone holds the message handler. Page scripts run in the page's own
// world and cannot enter it, and only the top frame's bridge script below runs in it, so no
// frame but the top one of our own page can post to the handler.
constexpr const char* kBridgeWorld = "kestan-bridge";

// Installed before the page's own scripts in the top frame of our own pages: the one object
// through which the pages reach the shell. Calls go to the bridge world as DOM events with
// JSON text; answers come back as {ok, value} or {ok, error}, so a rejection is always a
// plain string.
constexpr const char* kShellScript = R"JS((() => {
  const own = location.protocol === "kestan:" && location.host === "localhost";
  const dev = location.protocol === "http:" && location.host === "127.0.0.1:1420";
  // Development pages reach this only in builds whose allow-list names their server.
  if ((!own && !dev) || window.top !== window) return;
  const pending = new Map();
  let next = 0;
  document.addEventListener("kestan-shell:answer", (event) => {
    let got;
    try { got = JSON.parse(event.detail); } catch (error) { return; }
    const waiting = got && pending.get(got.id);
    if (!waiting) return;
    pending.delete(got.id);
    const answer = got.answer;
    if (answer && answer.ok === true) waiting.resolve(answer.value);
    else waiting.reject((answer && typeof answer.error === "string") ? answer.error : "shell bridge failure");
  });
  const post = (message) => new Promise((resolve, reject) => {
    const id = ++next;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent("kestan-shell:call", { detail: JSON.stringify({ id, message }) }));
  });
  const listeners = new Map();
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handle of Array.from(set)) {
      try { handle({ event, payload }); } catch (error) { setTimeout(() => { throw error; }); }
    }
  };
  const shell = Object.freeze({
    invoke(command, args) {
      let copy;
      try { copy = JSON.parse(JSON.stringify(args === undefined ? {} : args)); } catch (error) {
        return Promise.reject("arguments are not JSON: " + String(error && error.message || error));
      }
      return post({ kind: "invoke", command: String(command), args: copy === undefined ? {} : copy });
    },
    listen(event, handle) {
      const name = String(event);
      if (typeof handle !== "function") return Promise.reject("listen needs a function");
      const wrapped = (e) => handle(e);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(wrapped);
      return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(wrapped); });
    },
    version() { return post({ kind: "version" }); },
  });
  Object.defineProperty(window, "__KESTAN_SHELL__", { value: shell, enumerable: true });
  Object.defineProperty(window, "__KESTAN_SHELL_DELIVER__", { value: deliver });
})();)JS";

// The bridge world's half, in the top frame only: passes each call to the handler and its
// answer back.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestanShell;
  if (!handler) return;
  document.addEventListener("kestan-shell:call", (event) => {
    let call;
    try { call = JSON.parse(event.detail); } catch (error) { return; }
    if (!call || typeof call.id !== "number") return;
    const send = (answer) => document.dispatchEvent(
      new CustomEvent("kestan-shell:answer", { detail: JSON.stringify({ id: call.id, answer }) }));
    // Answers that come later than the message arrive as text: the envelope as JSON.
    handler.postMessage(call.message).then(send, (error) => {
      const text = (error && typeof error.message === "string") ? error.message : String(error);
      let answer = null;
      if (text.startsWith("{")) {
        try { answer = JSON.parse(text); } catch (_) { answer = null; }
      }
      send(answer && typeof answer === "object" && typeof answer.ok === "boolean" ? answer : { ok: false, error: text });
    });
  });
})();)JS";

bool on_loop_thread();

// ---------------------------------------------------------------- loop hopping

struct Task {
    std::function<void()> fn;
};

gboolean run_task(gpointer data) {
    std::unique_ptr<Task> t(static_cast<Task*>(data));
    t->fn();
    return G_SOURCE_REMOVE;
}

// Always queued: g_main_context_invoke would run the task at once on the calling thread
// whenever the loop thread happens not to hold the context.
void post_to_loop(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new Task{std::move(fn)}, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

std::atomic<std::thread::id> loop_thread_id{};

bool on_loop_thread() { return loop_thread_id.load() == std::this_thread::get_id(); }

// Runs `fn` on the loop thread and waits for its result.
template <class F>
auto on_loop(F&& fn) -> decltype(fn()) {
    if (on_loop_thread() || loop_thread_id.load() == std::thread::id{}) return fn();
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

std::string no_window(const std::string& label) { return fmt::format("window not found: {}", label); }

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
        if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control" || part == "CommandOrControl") out += "<Control>";
        else if (part == "Shift") out += "<Shift>";
        else if (part == "Alt") out += "<Alt>";
        start = plus + 1;
    }
    if (key.size() == 1) key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
    return out + key;
}

std::string case_insensitive_glob(const std::string& ext) {
    std::string g = "*.";
    for (char c : ext) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            g += '[';
            g += static_cast<char>(std::tolower(u));
            g += static_cast<char>(std::toupper(u));
            g += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            g += '[';
            g += c;
            g += ']';
        } else {
            g += c;
        }
    }
    return g;
}

}  // namespace

// ---------------------------------------------------------------- state

struct NativeWindow {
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
};

struct NativeItem {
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

class GtkTray final : public TrayIcon {
public:
    GtkTray(std::string id, AppIndicator* indicator) : TrayIcon(std::move(id)), indicator_(indicator) {}
    std::expected<void, std::string> set_title(std::string title) override {
        if (title == TrayIcon::title() && shown_) return {};
        shown_ = true;
        (void)TrayIcon::set_title(title);
        post_to_loop([ind = APP_INDICATOR(g_object_ref(indicator_)), t = std::move(title)] {
            app_indicator_set_label(ind, t.c_str(), t.c_str());
            g_object_unref(ind);
        });
        return {};
    }
    std::expected<void, std::string> set_tooltip(std::string tooltip) override {
        if (tooltip == TrayIcon::tooltip() && tooltip_shown_) return {};
        tooltip_shown_ = true;
        (void)TrayIcon::set_tooltip(tooltip);
        post_to_loop([ind = APP_INDICATOR(g_object_ref(indicator_)), t = std::move(tooltip)] {
            app_indicator_set_title(ind, t.c_str());
            g_object_unref(ind);
        });
        return {};
    }
    AppIndicator* indicator() const { return indicator_; }
    // Whether a StatusNotifier watcher (a panel) has taken the item.
    bool connected() const { return connected_.load(); }
    void set_connected(bool c) { connected_.store(c); }

private:
    AppIndicator* indicator_;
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
    std::vector<std::unique_ptr<NativeItem>> items;
    std::atomic<std::size_t> dispatched{0};
    // The one foreign address a test may load past the navigation rule (loop thread only).
    std::string foreign_load_for_test;

    const RunEventHook* hook = nullptr;
    std::optional<int> exit_code;

    // The serial bridge worker.
    std::mutex job_mu;
    std::condition_variable job_cv;
    std::deque<BridgeJob> jobs;
    std::thread worker;
    bool worker_started = false;

    void ensure_context();
    void start_worker();
    void dispatch_click(const std::string& id);
    GtkWidget* build_menu_item(const MenuItemHandle& item, GtkAccelGroup* accel);
    GtkWidget* build_menu_shell(GtkWidget* shell, const std::vector<MenuItemHandle>& items, GtkAccelGroup* accel);
    NativeWindow* find(const std::string& label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    NativeWindow* find_by_view(WebKitWebView* view) {
        for (auto& [l, w] : windows)
            if (w->view == view) return w.get();
        return nullptr;
    }
    bool deliver_close_request(NativeWindow* w);
    void forget(GtkWidget* window);
    std::expected<void, std::string> emit_to_window(NativeWindow* w, const std::string& event, const json& payload);
};

namespace {

GtkShell::Impl* g_impl = nullptr;  // the scheme handler and signal callbacks reach the shell here

std::string view_uri(WebKitWebView* view) {
    const char* u = webkit_web_view_get_uri(view);
    return u ? u : "";
}

// Only while the message's handler runs: its context is the engine's current one.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::expected<json, std::string>& r) {
    json envelope = r ? json{{"ok", true}, {"value", *r}} : json{{"ok", false}, {"error", r.error()}};
    std::string text = core::dump_compact(envelope);
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// An answer given after the message's handler returned. The engine converts reply values in
// a JavaScript context of its own, which it drops after 10 s without use and makes anew; a
// value built in the message's context after the engine let that one go broke the new one,
// and the process died in JavaScriptCore when the engine dropped it. Text has no context:
// the envelope goes as JSON, which the bridge script reads.
void answer_later(WebKitScriptMessageReply* reply, const std::expected<json, std::string>& r) {
    json envelope = r ? json{{"ok", true}, {"value", *r}} : json{{"ok", false}, {"error", r.error()}};
    webkit_script_message_reply_return_error_message(reply, core::dump_compact(envelope).c_str());
}

// ---------------------------------------------------------------- scheme handler

void serve_page_request(WebKitURISchemeRequest* request, gpointer) {
    auto* impl = g_impl;
    const char* raw_uri = webkit_uri_scheme_request_get_uri(request);
    std::string uri = raw_uri ? raw_uri : "";
    if (!impl || !impl->assets || !is_page_uri(uri)) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = resolve_asset_request(*impl->assets, path ? path : "");
    if (!served) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto* bytes_copy = new std::string(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(bytes_copy->data(), bytes_copy->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, std::string(served->mime_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string policy = impl->options.content_policy ? impl->options.content_policy() : std::string();
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    // With headers given, WebKit takes the type from them: a stylesheet without it is refused.
    soup_message_headers_append(headers, "Content-Type", std::string(served->mime_type).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---------------------------------------------------------------- page policy

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
        if (uri && g_impl && !g_impl->foreign_load_for_test.empty() && g_impl->foreign_load_for_test == uri) {
            g_impl->foreign_load_for_test.clear();
            return FALSE;
        }
        if (!uri || !navigation_allowed(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer) {
    auto* impl = g_impl;
    if (!impl) return FALSE;
    NativeWindow* win = nullptr;
    for (auto& [l, w] : impl->windows) {
        if (webkit_web_view_get_user_content_manager(w->view) == manager) win = w.get();
    }
    JSCContext* context = jsc_value_get_context(value);
    if (!win) {
        answer(reply, context, std::unexpected(std::string("the calling window is unknown")));
        return TRUE;
    }
    char* text = jsc_value_to_json(value, 0);
    json message = text ? json::parse(text, nullptr, false) : json();
    g_free(text);
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
        answer(reply, context, std::unexpected(std::string("malformed shell message")));
        return TRUE;
    }
    std::string kind = message["kind"].get<std::string>();
    std::string uri = view_uri(win->view);
    std::string command = kind == "invoke" && message.contains("command") && message["command"].is_string()
                              ? message["command"].get<std::string>()
                              : kind;
    // Only the nine windows, only our own pages; checked before anything runs. The handler's
    // world is entered by the top frame's bridge script alone, so the caller is a top frame.
    constexpr bool kFromTopFrame = true;
    if (!bridge_call_allowed(win->label, uri, kFromTopFrame)) {
        answer(reply, context, std::unexpected(fmt::format("{} not allowed on window \"{}\"", command, win->label)));
        return TRUE;
    }
    if (kind == "version") {
        answer(reply, context, json(impl->options.app_version));
        return TRUE;
    }
    if (kind != "invoke") {
        answer(reply, context, std::unexpected(fmt::format("unknown shell message: {}", kind)));
        return TRUE;
    }
    BridgeJob job{win->label, command, message.value("args", json::object()), webkit_script_message_reply_ref(reply)};
    impl->start_worker();
    {
        std::lock_guard g(impl->job_mu);
        impl->jobs.push_back(std::move(job));
    }
    impl->job_cv.notify_one();
    return TRUE;
}

// ---------------------------------------------------------------- window events

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
    auto* impl = g_impl;
    if (!impl) return FALSE;
    for (auto& [l, w] : impl->windows) {
        if (w->window == widget) return impl->deliver_close_request(w.get()) ? FALSE : TRUE;
    }
    return FALSE;
}

void on_destroy(GtkWidget* widget, gpointer) {
    if (g_impl) g_impl->forget(widget);
}

void apply_restore(NativeWindow* w) {
    if (!w->restore) return;
    WindowFrame f = *w->restore;
    w->restore.reset();
    w->restore_check = f;
    GdkWindow* gdkwin = gtk_widget_get_window(w->window);
    if (!gdkwin) return;
    int scale = gdk_window_get_scale_factor(gdkwin);
    if (scale < 1) scale = 1;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdkwin, &frame);
    int cw = 0, ch = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &cw, &ch);
    // Decorations: what the frame adds to the page area.
    int extra_w = std::max(0, frame.width - cw);
    int extra_h = std::max(0, frame.height - ch);
    int width = std::max<int>(1, static_cast<int>(f.width / scale) - extra_w);
    int height = std::max<int>(1, static_cast<int>(f.height / scale) - extra_h);
    gtk_window_resize(GTK_WINDOW(w->window), width, height);
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(f.x / scale), static_cast<int>(f.y / scale));
}

gboolean on_map_event(GtkWidget* widget, GdkEvent*, gpointer) {
    if (!g_impl) return FALSE;
    for (auto& [l, w] : g_impl->windows)
        if (w->window == widget) apply_restore(w.get());
    return FALSE;
}

// Mapped, visible and not iconified: only then does the frame describe what the user sees.
bool window_shown(GtkWidget* window) {
    if (!gtk_widget_get_visible(window) || !gtk_widget_get_mapped(window)) return false;
    GdkWindow* gdkwin = gtk_widget_get_window(window);
    return gdkwin && gdk_window_is_viewable(gdkwin) &&
           !(gdk_window_get_state(gdkwin) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED));
}

// True when the restored frame is in place (or no more corrections are due); otherwise
// moves and resizes the window by what is still missing.
bool restore_matches(NativeWindow* w) {
    GdkWindow* gdkwin = gtk_widget_get_window(w->window);
    if (!gdkwin) return false;
    int scale = std::max(1, gdk_window_get_scale_factor(gdkwin));
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdkwin, &frame);
    const WindowFrame& want = *w->restore_check;
    WindowFrame now{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
    // Only a size off by the decorations is mended; a move by then is the user's.
    if ((now.width == want.width && now.height == want.height) || w->restore_corrections >= 3) {
        w->restore_check.reset();
        return true;
    }
    ++w->restore_corrections;
    int cw = 0, ch = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &cw, &ch);
    int width = std::max<int>(1, cw + static_cast<int>((want.width - now.width) / scale));
    int height = std::max<int>(1, ch + static_cast<int>((want.height - now.height) / scale));
    if (width != cw || height != ch) gtk_window_resize(GTK_WINDOW(w->window), width, height);
    if (now.x != want.x || now.y != want.y)
        gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(want.x / scale), static_cast<int>(want.y / scale));
    return false;
}

gboolean on_configure_event(GtkWidget* widget, GdkEventConfigure* ev, gpointer) {
    auto* impl = g_impl;
    if (!impl) return FALSE;
    for (auto& [l, w] : impl->windows) {
        if (w->window != widget) continue;
        // A late event of a window being hidden describes the bare client area, not the frame:
        // saving it would shrink the window at every run.
        if (!window_shown(w->window)) break;
        if (w->restore_check && !restore_matches(w.get())) break;  // not yet where it belongs: nothing saved
        GdkRectangle now{ev->x, ev->y, ev->width, ev->height};
        bool moved = !w->have_last || now.x != w->last.x || now.y != w->last.y;
        bool resized = !w->have_last || now.width != w->last.width || now.height != w->last.height;
        w->have_last = true;
        w->last = now;
        auto handler = w->on_event;
        std::string label = w->label;
        if (handler && moved) {
            WindowEvent e(label, WindowEventKind::Moved);
            handler(e);
        }
        if (handler && resized) {
            WindowEvent e(label, WindowEventKind::Resized);
            handler(e);
        }
        break;
    }
    return FALSE;
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
    if (!g_impl) return FALSE;
    for (auto& [l, w] : g_impl->windows) {
        if (w->window == widget && w->on_event) {
            WindowEvent e(w->label, WindowEventKind::Focused);
            w->on_event(e);
            break;
        }
    }
    return FALSE;
}

void on_menu_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<NativeItem*>(data);
    if (!g_impl) return;
    if (item->model->kind() == MenuItemKind::Check) {
        // The model owns the mark: a click shows it as the handlers leave it, not as GTK flipped it.
        g_signal_handler_block(item->widget, item->activate_handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item->widget), item->model->checked());
        g_signal_handler_unblock(item->widget, item->activate_handler);
    }
    if (item->model->kind() == MenuItemKind::About) {
        const auto& meta = item->model->about_metadata();
        GtkWidget* dialog = gtk_about_dialog_new();
        gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), meta.name.c_str());
        gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), meta.version.c_str());
        gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(dialog), nullptr);
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return;
    }
    if (!item->model->id().empty()) g_impl->dispatch_click(item->model->id());
}

}  // namespace

// ---------------------------------------------------------------- Impl

void GtkShell::Impl::ensure_context() {
    if (web_context) return;
    std::filesystem::path data = options.website_data_dir;
    std::error_code ec;
    WebKitWebsiteDataManager* manager = nullptr;
    if (!data.empty()) {
        std::filesystem::create_directories(data, ec);
        ::chmod(data.c_str(), 0700);
        std::string d = (data / "data").string();
        std::string c = (data / "cache").string();
        manager = webkit_website_data_manager_new("base-data-directory", d.c_str(), "base-cache-directory", c.c_str(),
                                                  nullptr);
    } else {
        manager = webkit_website_data_manager_new_ephemeral();
    }
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context);
    std::string scheme(kPageScheme);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_page_request, nullptr, nullptr);
}

void GtkShell::Impl::start_worker() {
    if (worker_started) return;
    worker_started = true;
    worker = std::thread([this] {
        for (;;) {
            BridgeJob job;
            {
                std::unique_lock lk(job_mu);
                job_cv.wait(lk, [&] { return !jobs.empty(); });
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            if (job.command.empty()) return;  // the stop marker
            CommandHandler handler;
            {
                std::lock_guard g(mu);
                handler = command_handler;
            }
            dispatched.fetch_add(1);
            CommandResult r = handler ? handler(job.command, job.args) : std::nullopt;
            std::expected<json, std::string> out =
                r ? *r : std::unexpected(fmt::format("command {} not found", job.command));
            post_to_loop([reply = job.reply, out = std::move(out)] {
                answer_later(reply, out);
                webkit_script_message_reply_unref(reply);
            });
        }
    });
}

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

bool GtkShell::Impl::deliver_close_request(NativeWindow* w) {
    WindowEvent ev(w->label, WindowEventKind::CloseRequested);
    if (w->on_event) w->on_event(ev);
    return !ev.close_prevented();
}

void GtkShell::Impl::forget(GtkWidget* window) {
    for (auto it = windows.begin(); it != windows.end(); ++it) {
        if (it->second->window != window) continue;
        auto w = std::move(it->second);
        windows.erase(it);
        order.erase(std::remove(order.begin(), order.end(), w->label), order.end());
        if (w->on_event) {
            WindowEvent e(w->label, WindowEventKind::Destroyed);
            w->on_event(e);
        }
        return;
    }
}

std::expected<void, std::string> GtkShell::Impl::emit_to_window(NativeWindow* w, const std::string& event,
                                                               const json& payload) {
    std::string script = fmt::format("window.__KESTAN_SHELL_DELIVER__ && window.__KESTAN_SHELL_DELIVER__({}, {});",
                                     core::dump_compact(json(event)), core::dump_compact(payload));
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
}

// ---------------------------------------------------------------- GtkShell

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
    loop_thread_id.store(std::this_thread::get_id());
    g_impl = impl_.get();
    auto rgba = default_window_icon_rgba();
    if (rgba.size() == 32u * 32u * 4u) {
        auto* copy = new std::vector<std::uint8_t>(rgba.begin(), rgba.end());
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(
            copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 128,
            [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
}

GtkShell::~GtkShell() {
    // Windows and tray items go with their shell (a test may start another one on the same
    // display and bus).
    std::vector<GtkWidget*> left;
    for (auto& [label, w] : impl_->windows) left.push_back(w->window);
    for (GtkWidget* window : left) gtk_widget_destroy(window);
    for (auto& [id, tray] : impl_->trays) {
        g_signal_handlers_disconnect_by_data(tray->indicator(), tray.get());
        g_object_unref(tray->indicator());
    }
    impl_->trays.clear();
    if (impl_->worker_started) {
        {
            std::lock_guard g(impl_->job_mu);
            impl_->jobs.push_back(BridgeJob{});
        }
        impl_->job_cv.notify_one();
        impl_->worker.join();
    }
    g_impl = nullptr;
}

std::expected<void, std::string> GtkShell::create_window(WindowOptions options) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto& impl = *impl_;
        if (impl.find(options.label)) return std::unexpected(fmt::format("a window labelled {} already exists", options.label));
        impl.ensure_context();
        auto w = std::make_unique<NativeWindow>();
        w->label = options.label;
        w->on_event = options.on_event;
        w->restore = options.frame;

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
#ifdef KESTAN_DEV_PAGES
        const char* allow[] = {"kestan://localhost/*", "http://127.0.0.1:1420/*", nullptr};
        const std::string own_page = "((location.protocol === \"kestan:\" && location.host === \"localhost\") || "
                                     "(location.protocol === \"http:\" && location.host === \"127.0.0.1:1420\"))";
#else
        const char* allow[] = {"kestan://localhost/*", nullptr};
        const std::string own_page = "(location.protocol === \"kestan:\" && location.host === \"localhost\")";
#endif
        WebKitUserScript* shell_script = webkit_user_script_new(kShellScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(ucm, shell_script);
        webkit_user_script_unref(shell_script);
        WebKitUserScript* bridge_script =
            webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
        webkit_user_content_manager_add_script(ucm, bridge_script);
        webkit_user_script_unref(bridge_script);
        if (!options.init_script.empty()) {
            // The start-up globals (the API token among them) only ever reach our own pages.
            std::string guarded = "if " + own_page + " { " + options.init_script + " }";
            WebKitUserScript* init = webkit_user_script_new(guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(ucm, init);
            webkit_user_script_unref(init);
        }
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, kBridgeWorld);
        g_signal_connect(ucm, "script-message-with-reply-received::kestanShell", G_CALLBACK(on_bridge_message), nullptr);

        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                               "user-content-manager", ucm, nullptr));
        g_object_unref(ucm);
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(w->view, "create", G_CALLBACK(on_create_view), nullptr);
        g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w->window), options.title.c_str());
        if (!options.parent.empty()) {
            // Left to itself a window manager may put a small window anywhere, even off-screen.
            NativeWindow* parent = impl.find(options.parent);
            if (parent && window_shown(parent->window)) {
                gtk_window_set_transient_for(GTK_WINDOW(w->window), GTK_WINDOW(parent->window));
                gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER_ON_PARENT);
            } else {
                gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
            }
        }
        gtk_window_set_resizable(GTK_WINDOW(w->window), options.resizable);
        int width = static_cast<int>(options.width);
        int height = static_cast<int>(options.height);
        if (options.frame) {
            width = static_cast<int>(std::max<std::int64_t>(1, options.frame->width));
            height = static_cast<int>(std::max<std::int64_t>(1, options.frame->height));
            gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(options.frame->x), static_cast<int>(options.frame->y));
        }
        if (options.resizable) {
            gtk_window_set_default_size(GTK_WINDOW(w->window), width, height);
        } else {
            gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
        }
        w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(w->window), w->box);
        g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), nullptr);
        g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure_event), nullptr);
        g_signal_connect(w->window, "map-event", G_CALLBACK(on_map_event), nullptr);
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);

        std::string page = options.page;
        while (!page.empty() && page.front() == '/') page.erase(page.begin());
#ifdef KESTAN_DEV_PAGES
        std::string url = "http://127.0.0.1:1420/" + page;
#else
        std::string url = std::string(kPageOrigin) + "/" + page;
#endif
        webkit_web_view_load_uri(w->view, url.c_str());
        gtk_widget_show_all(w->window);
        gtk_window_present(GTK_WINDOW(w->window));
        impl.order.push_back(w->label);
        impl.windows[w->label] = std::move(w);
        return {};
    });
}

bool GtkShell::has_window(const std::string& label) const {
    return on_loop([&] { return impl_->find(label) != nullptr; });
}

std::expected<void, std::string> GtkShell::show_window(const std::string& label) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        gtk_widget_show_all(w->window);
        return {};
    });
}

std::expected<void, std::string> GtkShell::focus_window(const std::string& label) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        // A request that comes without a user event here (a second start, the tray) carries
        // the server's time, so a window manager's focus-stealing guard lets it through.
        GdkWindow* gdkwin = gtk_widget_get_window(w->window);
        guint32 when = gdkwin && GDK_IS_X11_WINDOW(gdkwin) ? gdk_x11_get_server_time(gdkwin) : GDK_CURRENT_TIME;
        gtk_window_present_with_time(GTK_WINDOW(w->window), when);
        return {};
    });
}

std::expected<void, std::string> GtkShell::minimize_window(const std::string& label) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        gtk_window_iconify(GTK_WINDOW(w->window));
        return {};
    });
}

std::expected<void, std::string> GtkShell::hide_window(const std::string& label) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        gtk_widget_hide(w->window);
        return {};
    });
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

std::expected<void, std::string> GtkShell::close_window(const std::string& label) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        if (impl_->deliver_close_request(w)) gtk_widget_destroy(w->window);
        return {};
    });
}

std::expected<WindowFrame, std::string> GtkShell::window_frame(const std::string& label) const {
    return on_loop([&]() -> std::expected<WindowFrame, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        GdkWindow* gdkwin = gtk_widget_get_window(w->window);
        if (!gdkwin) return std::unexpected(std::string("window not realized"));
        if (!window_shown(w->window)) return std::unexpected(std::string("window not shown"));
        GdkRectangle r;
        gdk_window_get_frame_extents(gdkwin, &r);
        std::int64_t s = std::max(1, gdk_window_get_scale_factor(gdkwin));
        return WindowFrame{r.x * s, r.y * s, r.width * s, r.height * s};
    });
}

std::vector<Monitor> GtkShell::monitors() const {
    return on_loop([&] {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g, wa;
            gdk_monitor_get_geometry(m, &g);
            gdk_monitor_get_workarea(m, &wa);
            std::int64_t s = std::max(1, gdk_monitor_get_scale_factor(m));
            Monitor mon{{g.x * s, g.y * s, g.width * s, g.height * s}, {wa.x * s, wa.y * s, wa.width * s, wa.height * s}};
            if (m == primary) out.insert(out.begin(), mon);
            else out.push_back(mon);
        }
        return out;
    });
}

namespace {

std::optional<std::filesystem::path> run_file_dialog(GtkShell::Impl& impl, const FileDialogOptions& o, bool save) {
    GtkWindow* parent = nullptr;
    if (auto it = impl.windows.find("main"); it != impl.windows.end() && window_shown(it->second->window))
        parent = GTK_WINDOW(it->second->window);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        o.title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name = f.name;
        for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, case_insensitive_glob(e).c_str());
        gtk_file_filter_set_name(filter, name.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    if (!o.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, o.start_folder.c_str());
    if (save && !o.default_name.empty()) gtk_file_chooser_set_current_name(chooser, o.default_name.c_str());
    std::optional<std::filesystem::path> out;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        char* file = gtk_file_chooser_get_filename(chooser);
        if (file) {
            out = std::filesystem::path(file);
            g_free(file);
        }
    }
    gtk_widget_destroy(dialog);
    return out;
}

}  // namespace

std::optional<std::filesystem::path> GtkShell::open_file_dialog(const FileDialogOptions& options) {
    return on_loop([&] { return run_file_dialog(*impl_, options, false); });
}

std::optional<std::filesystem::path> GtkShell::save_file_dialog(const FileDialogOptions& options) {
    return on_loop([&] { return run_file_dialog(*impl_, options, true); });
}

void GtkShell::set_command_handler(CommandHandler handler) {
    std::lock_guard g(impl_->mu);
    impl_->command_handler = std::move(handler);
}

std::expected<void, std::string> GtkShell::emit_to(const std::string& label, const std::string& event,
                                                   const json& payload) {
    return on_loop([&]() -> std::expected<void, std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::unexpected(no_window(label));
        return impl_->emit_to_window(w, event, payload);
    });
}

std::expected<void, std::string> GtkShell::emit_all(const std::string& event, const json& payload) {
    return on_loop([&]() -> std::expected<void, std::string> {
        for (const auto& label : impl_->order) {
            if (auto* w = impl_->find(label)) (void)impl_->emit_to_window(w, event, payload);
        }
        return {};
    });
}

void GtkShell::add_menu_listener(MenuEventHandler handler) {
    std::lock_guard g(impl_->mu);
    impl_->listeners.push_back(std::move(handler));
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
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        GError* err = nullptr;
        bool ok = loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(options.icon_png.data()),
                                                    options.icon_png.size(), &err) &&
                  gdk_pixbuf_loader_close(loader, &err);
        std::string why = err ? err->message : "the tray icon could not be decoded";
        if (err) g_error_free(err);
        GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (!pixbuf) {
            if (loader) g_object_unref(loader);
            return std::unexpected(why);
        }
        // AppIndicator takes icons by name from a folder: a private one holds the decoded image.
        std::error_code ec;
        std::filesystem::path dir = impl.options.private_dir;
        if (dir.empty()) dir = std::filesystem::temp_directory_path() / fmt::format("kestan-tray-{}", ::getpid());
        std::filesystem::create_directories(dir, ec);
        ::chmod(dir.c_str(), 0700);
        std::string icon_name = "kestan-" + options.id;
        std::string file = (dir / (icon_name + ".png")).string();
        GError* save_err = nullptr;
        if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &save_err, nullptr)) {
            std::string m = save_err ? save_err->message : "the tray icon could not be written";
            if (save_err) g_error_free(save_err);
            g_object_unref(loader);
            return std::unexpected(m);
        }
        g_object_unref(loader);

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

std::expected<int, std::string> GtkShell::run(SetupHook setup, RunEventHook on_event) {
    loop_thread_id.store(std::this_thread::get_id());
    if (setup) {
        if (auto r = setup(); !r) return std::unexpected(r.error());
    }
    impl_->hook = &on_event;
    RunEvent ready(RunEventKind::Ready, 0);
    if (on_event) on_event(ready);
    while (!impl_->exit_code) gtk_main_iteration_do(TRUE);
    impl_->hook = nullptr;
    int code = *impl_->exit_code;
    impl_->exit_code.reset();
    return code;
}

void GtkShell::request_exit(int code) {
    post_to_loop([this, code] {
        auto* hook = impl_->hook;
        RunEvent ev(RunEventKind::ExitRequested, code);
        if (hook && *hook) (*hook)(ev);
        if (ev.exit_prevented()) return;
        RunEvent done(RunEventKind::Exit, code);
        if (hook && *hook) (*hook)(done);
        impl_->exit_code = code;
    });
    g_main_context_wakeup(nullptr);
}

void GtkShell::post(std::function<void()> task) { post_to_loop(std::move(task)); }

void GtkShell::run_page_script(const std::string& label, const std::string& body,
                               std::function<void(std::expected<json, std::string>)> done) {
    post_to_loop([this, label, body, done = std::move(done)]() mutable {
        auto* w = impl_->find(label);
        if (!w) {
            done(std::unexpected(no_window(label)));
            return;
        }
        auto* cb = new std::function<void(std::expected<json, std::string>)>(std::move(done));
        webkit_web_view_call_async_javascript_function(
            w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(std::expected<json, std::string>)>> f(
                    static_cast<std::function<void(std::expected<json, std::string>)>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    std::string m = error ? error->message : "script failed";
                    if (error) g_error_free(error);
                    (*f)(std::unexpected(m));
                    return;
                }
                json out;
                if (!jsc_value_is_undefined(value)) {
                    char* text = jsc_value_to_json(value, 0);
                    out = text ? json::parse(text, nullptr, false) : json();
                    g_free(text);
                }
                g_object_unref(value);
                (*f)(out);
            },
            cb);
    });
}

std::string GtkShell::page_uri(const std::string& label) const {
    return on_loop([&] {
        auto* w = impl_->find(label);
        return w ? view_uri(w->view) : std::string();
    });
}

void GtkShell::load_foreign_html_for_test(const std::string& label, const std::string& html,
                                          const std::string& base_uri) {
    on_loop([&] {
        if (auto* w = impl_->find(label)) {
            impl_->foreign_load_for_test = base_uri;
            webkit_web_view_load_html(w->view, html.c_str(), base_uri.c_str());
        }
    });
}

bool GtkShell::activate_menu_item(const std::string& id) {
    return on_loop([&] {
        GtkWidget* widget = nullptr;
        {
            std::lock_guard g(impl_->mu);
            for (auto& item : impl_->items)
                if (item->model->id() == id) widget = item->widget;
        }
        if (!widget) return false;
        gtk_menu_item_activate(GTK_MENU_ITEM(widget));
        return true;
    });
}

void GtkShell::close_like_user(const std::string& label) {
    on_loop([&] {
        if (auto* w = impl_->find(label)) gtk_window_close(GTK_WINDOW(w->window));
    });
}

bool GtkShell::is_iconified(const std::string& label) const {
    return on_loop([&] {
        auto* w = impl_->find(label);
        GdkWindow* gdkwin = w ? gtk_widget_get_window(w->window) : nullptr;
        return gdkwin && (gdk_window_get_state(gdkwin) & GDK_WINDOW_STATE_ICONIFIED);
    });
}

bool GtkShell::is_visible(const std::string& label) const {
    return on_loop([&] {
        auto* w = impl_->find(label);
        return w && gtk_widget_get_visible(w->window);
    });
}

unsigned long GtkShell::x11_window_id(const std::string& label) const {
    return on_loop([&]() -> unsigned long {
        auto* w = impl_->find(label);
        if (!w) return 0;
        GdkWindow* gdkwin = gtk_widget_get_window(w->window);
        if (!gdkwin || !GDK_IS_X11_WINDOW(gdkwin)) return 0;
        return gdk_x11_window_get_xid(gdkwin);
    });
}

bool GtkShell::save_screenshot(const std::string& label, const std::filesystem::path& png) const {
    return on_loop([&]() -> bool {
        auto* w = impl_->find(label);
        if (!w) return false;
        GdkWindow* gdkwin = gtk_widget_get_window(w->window);
        if (!gdkwin || !gtk_widget_get_mapped(w->window)) return false;
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdkwin, 0, 0, gdk_window_get_width(gdkwin),
                                                     gdk_window_get_height(gdkwin));
        if (!shot) return false;
        bool saved = gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
        return saved;
    });
}

std::optional<std::pair<std::string, bool>> GtkShell::menu_item_state(const std::string& id) const {
    return on_loop([&]() -> std::optional<std::pair<std::string, bool>> {
        std::lock_guard g(impl_->mu);
        for (auto& item : impl_->items) {
            if (item->model->id() != id) continue;
            const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item->widget));
            bool active = GTK_IS_CHECK_MENU_ITEM(item->widget) &&
                          gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item->widget));
            return std::pair<std::string, bool>(text ? text : "", active);
        }
        return std::nullopt;
    });
}

std::size_t GtkShell::commands_dispatched() const { return impl_->dispatched.load(); }

void GtkShell::iterate(bool block) { g_main_context_iteration(nullptr, block); }

}  // namespace kestan::shell
