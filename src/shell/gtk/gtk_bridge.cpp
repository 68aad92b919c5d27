// The pages' bridge: the scripts that give our own pages their one shell object, the message
// handler that checks and queues their calls, the serial worker that runs them, and the events
// sent back to the pages.
#include "core/json_util.hpp"
#include "shell/access.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace kestan::shell {

using gtk::no_window;
using gtk::on_loop;
using gtk::post_to_loop;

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
// (Its first line, the check that the page is our own and a top frame, is added per build.)
constexpr const char* kShellScript = R"JS(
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

// Only while the message's handler runs: its context is the engine's current one.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::expected<json, std::string>& r) {
    json envelope = r ? json{{"ok", true}, {"value", *r}} : json{{"ok", false}, {"error", r.error()}};
    std::string text = core::dump_compact(envelope);
    g_autoptr(JSCValue) value = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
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

std::string view_uri(WebKitWebView* view) {
    const char* u = webkit_web_view_get_uri(view);
    return u ? u : "";
}

gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    NativeWindow* win = nullptr;
    for (auto& [l, w] : impl->windows) {
        if (webkit_web_view_get_user_content_manager(w->view) == manager) win = w.get();
    }
    JSCContext* context = jsc_value_get_context(value);
    if (!win) {
        answer(reply, context, std::unexpected(std::string("the calling window is unknown")));
        return TRUE;
    }
    g_autofree char* text = jsc_value_to_json(value, 0);
    json message = text ? json::parse(text, nullptr, false) : json();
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

}  // namespace

WebKitUserContentManager* GtkShell::Impl::new_content_manager(const std::string& init_script) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // WebKit injects the scripts into our own pages only; each checks that again itself.
    std::vector<std::string> patterns;
    std::string own_page;
    for (std::string_view origin : page_origins()) {
        patterns.push_back(std::string(origin) + "/*");
        auto sep = origin.find("://");
        own_page += fmt::format("{}(location.protocol === \"{}:\" && location.host === \"{}\")",
                                own_page.empty() ? "" : " || ", origin.substr(0, sep), origin.substr(sep + 3));
    }
    own_page = "(" + own_page + ")";
    std::vector<const char*> allow;
    for (const auto& p : patterns) allow.push_back(p.c_str());
    allow.push_back(nullptr);
    std::string shell_text = "(() => {\n  if (!" + own_page + " || window.top !== window) return;" + kShellScript;
    g_autoptr(WebKitUserScript) shell_script =
        webkit_user_script_new(shell_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(ucm, shell_script);
    g_autoptr(WebKitUserScript) bridge_script = webkit_user_script_new_for_world(
        kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
        allow.data(), nullptr);
    webkit_user_content_manager_add_script(ucm, bridge_script);
    if (!init_script.empty()) {
        // The start-up globals (the API token among them) only ever reach our own pages.
        std::string guarded = "if " + own_page + " { " + init_script + " }";
        g_autoptr(WebKitUserScript) init =
            webkit_user_script_new(guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
        webkit_user_content_manager_add_script(ucm, init);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, kBridgeWorld);
    g_signal_connect(ucm, "script-message-with-reply-received::kestanShell", G_CALLBACK(on_bridge_message), this);
    return ucm;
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

void GtkShell::Impl::stop_worker() {
    if (!worker_started) return;
    {
        std::lock_guard g(job_mu);
        jobs.push_back(BridgeJob{});
    }
    job_cv.notify_one();
    worker.join();
}

std::expected<void, std::string> GtkShell::Impl::emit_to_window(NativeWindow* w, const std::string& event,
                                                                const json& payload) {
    std::string script = fmt::format("window.__KESTAN_SHELL_DELIVER__ && window.__KESTAN_SHELL_DELIVER__({}, {});",
                                     core::dump_compact(json(event)), core::dump_compact(payload));
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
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

}  // namespace kestan::shell
