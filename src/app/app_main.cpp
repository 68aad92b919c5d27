#include "app/app_main.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/instance.hpp"
#include "app/setup.hpp"
#include "shell/app_context.hpp"
#include "shell/headless_shell.hpp"
#include "shell/quit.hpp"

namespace kestan::app {

namespace {

constexpr std::size_t kContextStack = 8u * 1024 * 1024;

[[noreturn]] void fatal(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::fflush(nullptr);
    std::abort();
}

// The shell's context is built on a thread of its own with a large stack.
shell::AppContext build_context_on_thread() {
    struct Job {
        std::optional<shell::AppContext> result;
    } job;
    pthread_attr_t attr;
    pthread_t tid;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
        pthread_create(
            &tid, &attr,
            [](void* p) -> void* {
                static_cast<Job*>(p)->result = shell::build_app_context();
                return nullptr;
            },
            &job) != 0) {
        fatal("unable to create thread with 8MiB stack");
    }
    pthread_attr_destroy(&attr);
    pthread_join(tid, nullptr);
    return std::move(*job.result);
}

// Termination signals become the shell's exit requests, so an orderly stop marks the record.
sigset_t exit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

std::atomic<bool> exit_by_signal{false};

void forward_exit_signals(shell::Shell& shell) {
    std::thread([&shell] {
        sigset_t set = exit_signals();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) {
                exit_by_signal.store(true);
                shell.request_exit(0);
            }
        }
    }).detach();
}

// Ends the process without running destructors under the still running threads.
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

int app_main(int, char**) {
    std::string env = read_app_env();
    InstanceLock lock = acquire_instance_lock(env);
    if (lock.guard == InstanceGuard::AlreadyRunning) {
        std::fprintf(stderr, "[kestan] another instance is already running\n");
        return 0;
    }

    // Blocked before any thread exists, so every later thread inherits the mask.
    sigset_t signals = exit_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    shell::AppContext context = build_context_on_thread();
    (void)context;

    // No display backend is built yet: the program runs on the headless shell.
    static shell::HeadlessShell shell;
    static core::XdgAppDirs dirs;
    static AppRuntime runtime;
    forward_exit_signals(shell);

    auto code = shell.run(
        [&]() { return setup_app(env, shell, dirs, runtime, default_setup_options()); },
        [&](shell::RunEvent& ev) {
            if (!runtime.shell_ctx) return;
            // No window can ask "really quit?" here, and the signal already is the answer: a
            // refused exit would leave the program running until it is killed.
            if (exit_by_signal.load() && runtime.shell_ctx->state) runtime.shell_ctx->state->quit_confirmed.store(true);
            shell::handle_run_event(*runtime.shell_ctx, ev);
        });
    if (!code) {
        std::fprintf(stderr, "[kestan] %s\n", code.error().c_str());
        end_process(1);
    }
    end_process(*code);
}

}  // namespace kestan::app
