#include "app/app_main.hpp"

#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/instance.hpp"
#include "app/setup.hpp"
#include "ai/ai_client.hpp"
#include "core/paths.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "shell/access.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/headless_shell.hpp"
#include "shell/quit.hpp"
#include "shell/windows.hpp"

#ifndef KESTAN_SIGN_IN_URL
#define KESTAN_SIGN_IN_URL ""
#endif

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
// A handler rather than a blocked mask: the web engine starts threads of its own (some before
// main) with every signal unblocked, and any of them may receive the signal. The handler only
// wakes a thread that asks the shell to exit.
constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<bool> exit_by_signal{false};
int exit_signal_pipe[2] = {-1, -1};

void on_exit_signal(int) {
    int saved = errno;
    char c = 1;
    (void)!::write(exit_signal_pipe[1], &c, 1);
    errno = saved;
}

void forward_exit_signals(shell::Shell& shell) {
    if (::pipe2(exit_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) fatal("unable to create the exit signal pipe");
    int flags = ::fcntl(exit_signal_pipe[0], F_GETFL);
    ::fcntl(exit_signal_pipe[0], F_SETFL, flags & ~O_NONBLOCK);
    std::thread([&shell] {
        for (;;) {
            char c;
            ssize_t n = ::read(exit_signal_pipe[0], &c, 1);
            if (n == 1) {
                exit_by_signal.store(true);
                shell.request_exit(0);
            } else if (n < 0 && errno != EINTR) {
                return;
            }
        }
    }).detach();
    struct sigaction sa{};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kExitSignals) ::sigaction(sig, &sa, nullptr);
}

// Ends the process without running destructors under the still running threads.
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// What the command line asks for: help, a start (no arguments), or nothing the program knows
// (the first such argument).
struct CommandLine {
    bool help = false;
    std::optional<std::string> unknown;
};

CommandLine read_command_line(int argc, char** argv) {
    CommandLine c;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        if (arg == "--help" || arg == "-h")
            c.help = true;
        else if (!c.unknown)
            c.unknown = std::string(arg);
    }
    return c;
}

// Damage that the look through data.db found once the program runs is told as a failed start
// tells it (standard error, and a window until it is closed), and the program ends as that
// start does (exit code 1, the file left as it is), but only once that costs nothing: a
// recording in progress goes on to its end and its fragment is closed and encoded, listening
// then stops so that no new one begins, and a running AI job is left to finish.
void end_for_damaged_database(const std::string& text, shell::Shell& shell, shell::GtkShell* windows,
                              AppRuntime& runtime) {
    std::fprintf(stderr, "[kestan] %s\n", text.c_str());
    std::fflush(stderr);
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> window_closed = closed->get_future();
    if (windows) {
        shell.post([windows, text, closed] {
            windows->show_failure("Kestan has to stop", text);
            closed->set_value();
        });
    } else {
        closed->set_value();
    }
    auto busy = [&] { return runtime.shell_ctx ? shell::busy_check(*runtime.shell_ctx) : shell::BusyState{}; };
    while (busy().recording) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (runtime.listening.stop) runtime.listening.stop();
    while (busy().ai_busy) std::this_thread::sleep_for(std::chrono::seconds(1));
    window_closed.wait();
    if (runtime.listening.drain_rows) (void)runtime.listening.drain_rows(kExitRowDrain);
    end_process(1);
}

}  // namespace

std::string usage_text() {
    auto dir = platform::app_data_dir(core::kAppIdentifier);
    const std::string data = dir ? dir->string() : "unknown (" + dir.error() + ")";
    return "Usage: kestan [--help]\n"
           "\n"
           "Kestan listens to the default microphone, records what is said and keeps it as sessions\n"
           "to play, transcribe and analyse. Started without options it opens its window (without a\n"
           "display it runs headless) and goes on in the tray.\n"
           "\n"
           "Environment:\n"
           "  KESTAN_AI_SERVER_URL  address of the AI server that transcribes and analyses\n"
           "  KESTAN_CAPTURE_FILE   a 16-bit PCM WAV file to capture from instead of the microphone\n"
           "  KESTAN_APP_ENV        the app environment: dev, local or release\n"
           "  XDG_DATA_HOME         the folder that holds the data folder (default ~/.local/share)\n"
           "\n"
           "Data folder: " +
           data + "\n";
}

shell::GtkShellOptions desktop_shell_options(const shell::AppContext& context, const core::AppDirs& dirs,
                                             const AppRuntime& runtime) {
    shell::GtkShellOptions o;
    o.assets = &shell::embedded_pages();
    o.app_version = context.version;
    o.product_name = context.product_name;
    o.content_policy = [&runtime] {
        std::uint16_t port = runtime.state ? runtime.state->port : 8000;
        return shell::content_security_policy(port, ai::ai_server_base_url(), KESTAN_SIGN_IN_URL);
    };
    if (auto dir = dirs.app_data_dir()) {
        o.website_data_dir = *dir / "webview";
        auto runtime_dir = platform::get_env("XDG_RUNTIME_DIR");
        o.private_dir = runtime_dir && !runtime_dir->empty() && std::filesystem::path(*runtime_dir).is_absolute()
                            ? std::filesystem::path(*runtime_dir) / "kestan"
                            : *dir / "tray";
    }
    return o;
}

std::expected<int, std::string> run_program(const std::string& env, shell::Shell& shell, const core::AppDirs& dirs,
                                            AppRuntime& runtime, std::function<void()> on_ready,
                                            std::function<void(const std::string&)> on_database_damage) {
    shell.set_command_handler([&runtime](const std::string& command, const shell::json& args) -> shell::CommandResult {
        // Pages exist only after setup built the context they need.
        if (!runtime.shell_ctx) return std::unexpected(std::string("the program is still starting"));
        return shell::invoke_handler(*runtime.shell_ctx, command, args);
    });
    SetupOptions options = default_setup_options();
    options.on_database_damage = std::move(on_database_damage);
    return shell.run([&]() { return setup_app(env, shell, dirs, runtime, options); },
                     [&runtime, on_ready = std::move(on_ready)](shell::RunEvent& ev) {
                         if (!runtime.shell_ctx) return;
                         if (ev.kind() == shell::RunEventKind::Ready && on_ready) on_ready();
                         // No window can ask "really quit?" here, and the signal already is the answer: a
                         // refused exit would leave the program running until it is killed.
                         if (exit_by_signal.load() && runtime.shell_ctx->state)
                             runtime.shell_ctx->state->quit_confirmed.store(true);
                         shell::handle_run_event(*runtime.shell_ctx, ev);
                     });
}

int app_main(int argc, char** argv) {
    // Asked for help, the program says how it is used and touches nothing: no lock, no data.
    // An argument it does not know (a mistyped option) is said the same way, as an error:
    // starting as if it were not there would run a second copy nobody asked for.
    const CommandLine command = read_command_line(argc, argv);
    if (command.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (command.unknown) {
        std::fprintf(stderr, "kestan: unknown argument '%s'\n\n%s", command.unknown->c_str(), usage_text().c_str());
        return 2;
    }
    // Before anything is created: recordings, transcripts, the database and the logs are the
    // user's alone, whatever umask the program was started with.
    platform::keep_new_files_private();
    platform::keep_freed_memory_for_reuse();
    platform::raise_open_file_limit();
    std::string env = read_app_env();
    InstanceLock lock = acquire_instance_lock(env);
    if (lock.guard == InstanceGuard::AlreadyRunning) {
        // Without a tray the window the user closed has no other way back.
        (void)ask_running_copy_to_show(env);
        std::fprintf(stderr, "[kestan] another instance is already running\n");
        return 0;
    }

    shell::AppContext context = build_context_on_thread();

    static core::XdgAppDirs dirs;
    static AppRuntime runtime;
    // Windows when a display can be opened, else the headless shell (menu, tray and exit
    // requests still work inside the program; nothing is shown).
    shell::Shell* shell = nullptr;
    shell::GtkShell* windows = nullptr;
    if (shell::GtkShell::display_available()) {
        static shell::GtkShell gtk(desktop_shell_options(context, dirs, runtime));
        shell = windows = &gtk;
    } else {
        static shell::HeadlessShell headless;
        shell = &headless;
        std::fprintf(stderr, "[kestan] no display: running without windows (the recorder and the local API run)\n");
    }
    forward_exit_signals(*shell);

    // A second start asks for the main window; the shell's loop shows it once setup built it.
    std::optional<InstanceListener> listener;
    if (lock.guard == InstanceGuard::Held) {
        auto opened = InstanceListener::open(env, [shell] {
            shell->post([] {
                if (runtime.shell_ctx) (void)shell::open_main_window(*runtime.shell_ctx);
            });
        });
        if (opened)
            listener.emplace(std::move(*opened));
        else
            std::fprintf(stderr, "[kestan] a second start cannot reach this copy: %s\n", opened.error().c_str());
    }

    auto code = run_program(env, *shell, dirs, runtime, {}, [shell, windows](const std::string& text) {
        end_for_damaged_database(text, *shell, windows, runtime);
    });
    // The level rows queued while data.db was locked are stored before the end, within a
    // bound: a session manager waits only so long.
    if (runtime.listening.drain_rows) (void)runtime.listening.drain_rows(kExitRowDrain);
    if (!code) {
        std::fprintf(stderr, "[kestan] %s\n", code.error().c_str());
        std::fflush(stderr);
        // Started from a menu or at log-in nobody sees the terminal: say it in a window too.
        if (windows) windows->show_start_failure(code.error());
        end_process(1);
    }
    end_process(*code);
}

}  // namespace kestan::app
