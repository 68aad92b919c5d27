// The GTK loop: where every operation runs, and the program's run until exit.
#include "shell/gtk/gtk_shell_impl.hpp"

namespace kestan::shell {

namespace gtk {

namespace {

struct Task {
    std::function<void()> fn;
};

gboolean run_task(gpointer data) {
    std::unique_ptr<Task> t(static_cast<Task*>(data));
    t->fn();
    return G_SOURCE_REMOVE;
}

std::atomic<std::thread::id> loop_thread_id{};

}  // namespace

// Always queued: g_main_context_invoke would run the task at once on the calling thread
// whenever the loop thread happens not to hold the context.
void post_to_loop(std::function<void()> fn) {
    g_autoptr(GSource) source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new Task{std::move(fn)}, nullptr);
    g_source_attach(source, g_main_context_default());
}

void set_loop_thread() { loop_thread_id.store(std::this_thread::get_id()); }

bool loop_thread_known() { return loop_thread_id.load() != std::thread::id{}; }

bool on_loop_thread() { return loop_thread_id.load() == std::this_thread::get_id(); }

std::string no_window(const std::string& label) { return fmt::format("window not found: {}", label); }

}  // namespace gtk

std::expected<int, std::string> GtkShell::run(SetupHook setup, RunEventHook on_event) {
    gtk::set_loop_thread();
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
    gtk::post_to_loop([this, code] {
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

void GtkShell::post(std::function<void()> task) { gtk::post_to_loop(std::move(task)); }

void GtkShell::iterate(bool block) { g_main_context_iteration(nullptr, block); }

}  // namespace kestan::shell
